/*
 * Starts, queries and stops throwaway PostgreSQL and MariaDB servers for the end-to-end tests,
 * each reached only through a Unix socket under a test directory. unavailable() names the first
 * missing program or returns an empty string. start() builds directories owned by the database
 * account, initialises the data, launches the server and returns an error text or an empty string.
 * stop() acts only after a successful start. sql() runs one statement through the command-line
 * client, and sums() turns each table into a row count and a checksum so contents can be compared
 * across a backup and restore.
 */
#include "e2e/db_support.h"

#include <pwd.h>
#include <unistd.h>

#include <sstream>

#include "platform/platform.h"

namespace e2e {

namespace {

// The account that runs initdb, pg_ctl and mariadbd, and that owns their data, socket and log
// directories.
constexpr const char* kDbAccount = "nobody";

// `command -v` succeeds for builtins as well as programs on PATH.
bool onPath(const std::string& program) { return runTool({"sh", "-c", "command -v " + program}).status == 0; }

// A directory that the database account owns; its parents must let it in.
fs::path ownedDir(const fs::path& p) {
    fs::create_directories(p);
    // The chown result is ignored; if the account does not exist, the directory keeps the test's
    // owner.
    if (passwd* pw = ::getpwnam(kDbAccount)) (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
    return p;
}

// Mode 0755, so the database account can pass through a top directory it does not own.
void openToOthers(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

ToolResult asDbAccount(std::vector<std::string> argv) {
    // runuser switches user only when the test runs as root.
    argv.insert(argv.begin(), {"runuser", "-u", kDbAccount, "--"});
    return runTool(argv);
}

std::string failure(const std::string& what, const ToolResult& r) {
    return what + " failed (" + std::to_string(r.status) + "): " + r.out + r.err;
}

// Blank lines are dropped, so a query that returns nothing gives no table names.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// The newest PostgreSQL whose server programs are installed.
fs::path postgresBin() {
    fs::path newest;
    int best = -1;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string v = e.path().filename().string();
        // Only all-digit names count. With "15" and "16" both holding bin/initdb, 16 wins. Without
        // /usr/lib/postgresql, ec is set, the loop never runs and the result is empty.
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::exists(e.path() / "bin" / "initdb") && std::stoi(v) > best) best = std::stoi(v), newest = e.path() / "bin";
    }
    return newest;
}

}  // namespace

bool waitUntil(const std::function<bool()>& ready, double seconds) {
    // Polls every 0.05 s: with seconds=60 that is up to 1200 tries, plus one last try after the
    // deadline.
    for (double waited = 0; waited < seconds; waited += 0.05) {
        if (ready()) return true;
        platform::sleepSeconds(0.05);
    }
    return ready();
}

// pipe_ stays null if popen fails; send() then does nothing and close() returns -1.
Session::Session(const std::string& shellCommand) { pipe_ = ::popen(shellCommand.c_str(), "w"); }

Session::~Session() { close(); }

void Session::send(const std::string& text) {
    if (!pipe_) return;
    std::fputs(text.c_str(), pipe_);
    // Flushing hands each piece of text to the command at once, rather than when the buffer fills
    // or the pipe closes.
    std::fflush(pipe_);
}

int Session::close() {
    if (!pipe_) return -1;
    // pclose waits for the command to end. Clearing pipe_ makes the destructor's later close() a
    // no-op.
    int status = ::pclose(pipe_);
    pipe_ = nullptr;
    return status;
}

// ---- PostgreSQL -----------------------------------------------------------

std::string PgCluster::unavailable() {
    if (postgresBin().empty()) return "no PostgreSQL server (Debian: postgresql)";
    for (const char* tool : {"pg_dump", "pg_dumpall", "pg_restore", "psql", "createdb", "runuser"})
        if (!onPath(tool)) return std::string("no ") + tool + " (Debian: postgresql-client)";
    return "";
}

std::string PgCluster::start(const fs::path& dir) {
    bin = postgresBin();
    fs::create_directories(dir);
    openToOthers(dir);
    data = ownedDir(dir / "data");
    socketDir = ownedDir(dir / "socket");
    ownedDir(dir / "log");
    // Trust authentication for user postgres lets the test's psql connect later without a
    // password.
    ToolResult r = asDbAccount({(bin / "initdb").string(), "-D", data.string(), "-U", "postgres", "--auth=trust",
                                "-E", "UTF8", "--no-sync"});
    if (r.status != 0) return failure("initdb", r);
    r = asDbAccount({(bin / "pg_ctl").string(), "-D", data.string(), "-l", (dir / "log" / "server.log").string(), "-w",
                     "-o", "-k " + socketDir.string() + " -c listen_addresses= -c fsync=off", "start"});
    if (r.status != 0) return failure("pg_ctl start", r) + readFile(dir / "log" / "server.log");
    // Set only after a successful start, so stop() never targets a cluster that never came up.
    running = true;
    return "";
}

void PgCluster::stop() {
    if (!running) return;
    asDbAccount({(bin / "pg_ctl").string(), "-D", data.string(), "-m", "fast", "-w", "stop"});
    running = false;
}

std::string PgCluster::connection() const { return "-h " + socketDir.string() + " -U postgres"; }

ToolResult PgCluster::sql(const std::string& db, const std::string& sql) const {
    // -X skips any psqlrc, -A -t print bare values, and ON_ERROR_STOP makes a failed statement
    // give a nonzero status.
    return runTool({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", socketDir.string(), "-U", "postgres",
                    "-d", db, "-c", sql});
}

TableSums PgCluster::sums(const std::string& db) const {
    TableSums sums;
    ToolResult tables = sql(db, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1");
    for (const auto& table : lines(tables.out)) {
        // Every row as text, in one order: the same rows give the same sum.
        ToolResult r = sql(db, "SELECT count(*) || ' ' || md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), '')) "
                               "FROM \"" + table + "\" t");
        // coalesce makes an empty table hash the empty string, so it still gets a "0 <md5>" value.
        // A failure is stored as its error text rather than skipped.
        sums[table] = r.status == 0 ? r.out : "error: " + r.err;
    }
    return sums;
}

// ---- MariaDB --------------------------------------------------------------

std::string MariaServer::unavailable() {
    for (const char* tool : {"mariadbd", "mariadb-install-db", "mariadb", "mariadb-dump", "mariadb-admin", "runuser"})
        if (!onPath(tool)) return std::string("no ") + tool + " (Debian: mariadb-server, mariadb-client)";
    return "";
}

std::string MariaServer::start(const fs::path& dir) {
    fs::create_directories(dir);
    openToOthers(dir);
    data = ownedDir(dir / "data");
    const fs::path run = ownedDir(dir / "run");
    socket = run / "mariadb.sock";
    // A temporary directory of its own: with /tmp shared, another test's clean-up
    // can take the server's temporary tables from under its bootstrap.
    const fs::path tmp = ownedDir(dir / "tmp");
    // Socket authentication for root lets the test, running as root, connect without a password.
    ToolResult r = runTool({"mariadb-install-db", "--no-defaults", "--user=" + std::string(kDbAccount),
                            "--datadir=" + data.string(), "--auth-root-authentication-method=socket",
                            "--skip-test-db", "--tmpdir=" + tmp.string()});
    if (r.status != 0) return failure("mariadb-install-db", r);
    // mariadbd stays in the foreground: the shell leaves it running on its own,
    // its output in its log, and the test ends it through its socket.
    const std::string daemon = "mariadbd --no-defaults --user=" + std::string(kDbAccount) + " --datadir=" +
                               data.string() + " --socket=" + socket.string() + " --skip-networking --tmpdir=" + tmp.string() + " --pid-file=" +
                               (run / "mariadb.pid").string() + " --log-error=" + (run / "error.log").string() +
                               " --innodb-buffer-pool-size=16M --innodb-flush-log-at-trx-commit=0";
    // The trailing & makes sh return at once, so its status shows only that the shell ran;
    // readiness is checked by ping below.
    r = runTool({"sh", "-c", daemon + " </dev/null >/dev/null 2>&1 &"});
    if (r.status != 0) return failure("mariadbd", r);
    running = true;
    auto up = [&] {
        return runTool({"mariadb-admin", "--no-defaults", "--socket=" + socket.string(), "-u", "root", "ping"}).status ==
               0;
    };
    if (!waitUntil(up, 60)) return "mariadbd did not answer within 60 s: " + readFile(run / "error.log");
    return "";
}

void MariaServer::stop() {
    if (!running) return;
    runTool({"mariadb-admin", "--no-defaults", "--socket=" + socket.string(), "-u", "root", "shutdown"});
    running = false;
}

std::string MariaServer::connection() const { return "--socket=" + socket.string() + " -u root"; }

ToolResult MariaServer::sql(const std::string& db, const std::string& sql) const {
    std::vector<std::string> argv = {"mariadb", "--no-defaults", "--socket=" + socket.string(), "-u", "root",
                                     "-N", "-B", "-e", sql};
    // An empty db selects no database, e.g. for CREATE DATABASE.
    if (!db.empty()) argv.push_back(db);
    return runTool(argv);
}

ToolResult MariaServer::load(const std::string& script) const {
    // The script goes on standard input with no database chosen, so the script itself must pick
    // one.
    return runTool({"mariadb", "--no-defaults", "--socket=" + socket.string(), "-u", "root"}, script);
}

TableSums MariaServer::sums(const std::string& db) const {
    TableSums sums;
    for (const auto& table : lines(sql(db, "SHOW TABLES").out)) {
        ToolResult count = sql(db, "SELECT COUNT(*) FROM `" + table + "`");
        ToolResult check = sql(db, "CHECKSUM TABLE `" + table + "` EXTENDED");
        // CHECKSUM TABLE prints the table name, a tab, then the checksum; only the part after the
        // tab is kept. With no tab, npos+1 wraps to 0 and the whole output is kept. Error text is
        // appended so failures also differ.
        sums[table] = count.out + check.out.substr(check.out.find('\t') + 1) + count.err + check.err;
    }
    return sums;
}

}  // namespace e2e
