// Databases backed up as the README's recipes say: dump.NAME runs the database's
// own dump tool against a real server, the dump goes to the backup server as
// :dumps, comes back with "quelmere restore :dumps/NAME" and is loaded into a
// fresh server, which then holds the same rows, table by table. A write
// while the dump runs does not tear it.
#include <sys/stat.h>

#include <future>
#include <sstream>

#include "e2e/db_support.h"
#include "platform/platform.h"

namespace e2e {
namespace {

// One client backing up a small data directory and its dumps over ssh.
class DumpRun : public SshServer {
protected:
    // The directory backed up as the plain root, and the directory handed to the client as
    // dumpdir, where each dump.NAME writes its file.
    fs::path data, dumps;

    void SetUp() override {
        SshServer::SetUp();
        data = root / "data";
        dumps = root / "dumps";
        // Gives the plain root one file, so a run sends it alongside the dumps; the failure test
        // checks that it still arrives.
        writeFile(data / "a.txt", "alpha\n");
    }
    void installWith(const std::string& conf) {
        // Every configuration names data as root and dumps as dumpdir; the test's own lines
        // (dump.NAME, before, after, steptimeout…) follow them.
        installClient("root=" + data.string() + "\ndumpdir=" + dumps.string() + "\n" + conf);
    }
    // The client pc1's directory on the backup server, which holds its snapshots and the latest
    // and lastgood links.
    fs::path clientDir() const { return backup / "pc1"; }
    std::string target(const std::string& ref) const {
        // The error_code form turns a missing link into an empty string instead of an exception,
        // so comparing targets still works before any good run exists.
        std::error_code ec;
        return fs::read_symlink(clientDir() / ref, ec).string();
    }
    // The dump NAME as "quelmere restore :dumps/NAME" brings it back.
    std::string restored(const std::string& name) {
        // Each dump gets its own destination, so two restores in one test do not land in the same
        // place.
        const fs::path dest = root / ("restore-" + name);
        RunResult r = run({"restore", ":dumps/" + name, dest.string()});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return readFile(dest / name);
    }
};

// ---- PostgreSQL -------------------------------------------------------------

class PostgresDumps : public DumpRun {
protected:
    // Started once for the whole suite and shared by its tests: source holds the data, fresh
    // receives the restored dumps. Fresh is never reset, so each test restores into a database
    // name of its own (shop, shop2, ledger_then).
    static inline PgCluster source, fresh;
    static inline std::string skip, broken;  // skipped where the packages are missing; else a failure
    static inline fs::path dir;

    static void SetUpTestSuite() {
        skip = PgCluster::unavailable();
        if (!skip.empty()) return;
        std::string made;
        // On failure made stays empty, so dir is empty and TearDownTestSuite removes nothing.
        if (!platform::makeTempDir(&made, nullptr)) skip = "no temporary directory";
        dir = made;
        // Adds search permission for group and others, so servers started as another account can
        // reach their directories below this one.
        if (skip.empty()) fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        // start returns an empty string on success; the first non-empty reason stops every later
        // step.
        if (skip.empty()) skip = source.start(dir / "source");
        if (skip.empty()) skip = fresh.start(dir / "fresh");
        // The packages are present here, so a server that will not start becomes a failure of each
        // test rather than a skip; the comma operator sets broken and then clears skip.
        if (!skip.empty()) broken = "PostgreSQL could not start: " + skip, skip.clear();
    }
    static void TearDownTestSuite() {
        // Both servers are stopped before their directory is removed below.
        source.stop();
        fresh.stop();
        std::error_code ec;
        // Removal errors are ignored rather than thrown out of the suite's teardown.
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    void SetUp() override {
        // Skips before DumpRun::SetUp, so no sandbox is built for a test that cannot run.
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_TRUE(broken.empty()) << broken;
        DumpRun::SetUp();
    }
    void TearDown() override {
        // gtest calls TearDown even after a skip or a failed assertion in SetUp; this guard tears
        // down only what DumpRun::SetUp built.
        if (skip.empty() && broken.empty()) DumpRun::TearDown();
    }
};

TEST_F(PostgresDumps, DumpedRestoredIntoAFreshServerAndComparedTableByTable) {
    ASSERT_EQ(source.sql("postgres", "CREATE DATABASE shop").status, 0);
    // Data that tests the dump's quoting: embedded newlines, doubled quotes, binary bytea, a
    // unique column and a foreign key. customer = 1 + g % 300 always lies in 1..300, so every
    // order references an existing customer.
    ToolResult made = source.sql("shop",
        "CREATE TABLE customers (id serial PRIMARY KEY, name text NOT NULL, email text UNIQUE);"
        "CREATE TABLE orders (id serial PRIMARY KEY, customer int REFERENCES customers, total numeric(10,2),"
        " note text, tag bytea);"
        "INSERT INTO customers (name, email) SELECT 'customer ' || g, 'c' || g || '@example.org'"
        " FROM generate_series(1, 300) g;"
        "INSERT INTO orders (customer, total, note, tag) SELECT 1 + g % 300, g * 1.25,"
        " E'line\\nbreak ''quoted'' ' || g, decode(md5(g::text), 'hex') FROM generate_series(1, 2000) g;");
    ASSERT_EQ(made.status, 0) << made.err;
    // Taken before any dump: every comparison against a restored database is made with this map.
    const TableSums want = source.sums("shop");
    ASSERT_EQ(want.size(), 2u);
    // Here a table's sum begins with its row count and a space, so "2000 " confirms that all
    // orders were inserted.
    ASSERT_TRUE(want.at("orders").starts_with("2000 ")) << want.at("orders");

    // The two recipes of the README: the whole cluster as SQL, one database
    // in the custom format.
    installWith("dump.all.sql=pg_dumpall " + source.connection() + "\n" +
                "dump.shop.pgdump=pg_dump -Fc " + source.connection() + " shop\n");
    // No arguments: an ordinary backup run, which runs both dump commands first.
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "dump all.sql: ")) << r.out;
    // latest equal to lastgood shows that this run's snapshot was the one marked good.
    EXPECT_EQ(target("latest"), target("lastgood"));
    const fs::path snap = clientDir() / target("latest");
    EXPECT_TRUE(fs::is_regular_file(snap / ":dumps" / "all.sql"));
    // The custom-format dump must be listed in the snapshot's file index for the :dumps root.
    EXPECT_TRUE(contains(readIndexFile(snap / "fileindex::dumps"), "shop.pgdump")) << readIndexFile(snap / "fileindex::dumps");
    // The run record maps the :dumps root to the real dump directory.
    EXPECT_TRUE(contains(readFile(snap / "run.record"), "root=:dumps/" + dumps.string() + "\n"));
    // Only the run's account may read them, here and in the snapshot.
    struct stat st {};
    ASSERT_EQ(::stat(dumps.c_str(), &st), 0);
    // The dump directory must be 0700 and each dump 0600. In the snapshot only the group and other
    // bits (mask 077) are checked, whatever the owner bits are.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dumps / "all.sql").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((snap / ":dumps" / "all.sql").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    // Restored from the snapshot into the fresh server: every table the same.
    const std::string all = restored("all.sql");
    // pg_dumpall output recreates the databases itself, so it is fed to psql connected to the
    // postgres database; on failure the first 500 characters are shown.
    ASSERT_TRUE(contains(all, "CREATE DATABASE shop")) << all.substr(0, 500);
    // -X skips any psqlrc. Its exit status is not asserted: the table sums decide, and its errors
    // are printed only when they differ.
    ToolResult loaded = runTool({"psql", "-X", "-q", "-h", fresh.socketDir.string(), "-U", "postgres", "-d", "postgres"},
                                all);
    EXPECT_EQ(fresh.sums("shop"), want) << loaded.err;

    const std::string custom = restored("shop.pgdump");
    // Custom-format output starts with this signature, which tells it apart from a plain SQL dump.
    ASSERT_TRUE(custom.starts_with("PGDMP"));
    // shop already exists in fresh from the pg_dumpall load, so the custom dump goes into a new
    // database.
    ASSERT_EQ(fresh.sql("postgres", "CREATE DATABASE shop2").status, 0);
    ToolResult back = runTool({"pg_restore", "-h", fresh.socketDir.string(), "-U", "postgres", "-d", "shop2"}, custom);
    EXPECT_EQ(back.status, 0) << back.err;
    // The sums of shop2 equal those of shop: the map is keyed by table, not by database.
    EXPECT_EQ(fresh.sums("shop2"), want);
}

// pg_dump reads every table in one snapshot taken at its start: while it
// waits for a lock, both tables change and commit; the dump holds neither
// change, so it shows the database as it was at one moment.
TEST_F(PostgresDumps, AWriteDuringTheDumpDoesNotTearIt) {
    ASSERT_EQ(source.sql("postgres", "CREATE DATABASE ledger").status, 0);
    ASSERT_EQ(source.sql("ledger", "CREATE TABLE a (id int PRIMARY KEY, v int); CREATE TABLE b (id int PRIMARY KEY, v int);"
                                   "INSERT INTO a SELECT g, 100 FROM generate_series(1, 100) g;"
                                   "INSERT INTO b SELECT g, 100 FROM generate_series(1, 100) g;")
                  .status,
              0);
    const TableSums before = source.sums("ledger");
    // A failed query counts as -1, which never satisfies the waits below.
    auto count = [](const ToolResult& r) { return r.status == 0 ? std::atoi(r.out.c_str()) : -1; };
    // Counts the entries in pg_locks for table a that meet the extra condition `granted`.
    auto locks = [&](const char* granted) {
        return count(source.sql("ledger", std::string("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
                                                      " WHERE c.relname = 'a' AND ") + granted));
    };

    // One open connection, so the transaction begun below and its lock survive between sends.
    Session holder("psql -X -q " + source.connection() + " -d ledger >/dev/null 2>&1");
    // No COMMIT yet: a stays locked until the transaction ends.
    holder.send("BEGIN; LOCK TABLE a IN ACCESS EXCLUSIVE MODE;\n");
    // The lock must be granted before the dump starts, so pg_dump surely runs into it.
    ASSERT_TRUE(waitUntil([&] { return locks("l.mode = 'AccessExclusiveLock' AND l.granted") == 1; }, 60));

    installWith("dump.ledger.pgdump=pg_dump -Fc " + source.connection() + " ledger\n");
    // run blocks while pg_dump waits on the lock, so it goes to another thread while this one
    // makes the writes.
    auto running = std::async(std::launch::async, [this] { return run({}); });
    // A lock on a that is not granted means pg_dump is running and has begun waiting.
    const bool waiting = waitUntil([&] { return locks("NOT l.granted") >= 1; }, 60);
    // EXPECT rather than ASSERT: returning here would leave the lock held, while the future's
    // destructor waits for a run that is stuck behind that lock.
    EXPECT_TRUE(waiting) << "pg_dump never waited for the lock";
    // b is not locked; this update commits at once while the dump is still waiting.
    ASSERT_EQ(source.sql("ledger", "UPDATE b SET v = v + 7").status, 0);
    // Changes a inside the locking transaction and then commits it, which releases the lock and
    // lets pg_dump go on.
    holder.send("UPDATE a SET v = v - 7; COMMIT;\n");
    EXPECT_EQ(holder.close(), 0);
    RunResult r = running.get();
    ASSERT_EQ(r.status, 0) << r.out;
    // The source has changed, so finding `before` in the restored dump shows that it predates both
    // writes.
    ASSERT_NE(source.sums("ledger"), before);  // both writes went through

    const std::string dump = restored("ledger.pgdump");
    ASSERT_FALSE(dump.empty());
    ASSERT_EQ(fresh.sql("postgres", "CREATE DATABASE ledger_then").status, 0);
    ToolResult back = runTool({"pg_restore", "-h", fresh.socketDir.string(), "-U", "postgres", "-d", "ledger_then"}, dump);
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(fresh.sums("ledger_then"), before);
}

// ---- MariaDB ----------------------------------------------------------------

class MariadbDumps : public DumpRun {
protected:
    // As in PostgresDumps: shared across the suite, with fresh never reset between tests.
    static inline MariaServer source, fresh;
    static inline std::string skip, broken;  // skipped where the packages are missing; else a failure
    static inline fs::path dir;

    static void SetUpTestSuite() {
        skip = MariaServer::unavailable();
        if (!skip.empty()) return;
        std::string made;
        if (!platform::makeTempDir(&made, nullptr)) skip = "no temporary directory";
        dir = made;
        if (skip.empty()) fs::permissions(dir, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
        if (skip.empty()) skip = source.start(dir / "source");
        if (skip.empty()) skip = fresh.start(dir / "fresh");
        // Present packages that fail to start are a failure, not a skip.
        if (!skip.empty()) broken = "MariaDB could not start: " + skip, skip.clear();
    }
    static void TearDownTestSuite() {
        source.stop();
        fresh.stop();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_TRUE(broken.empty()) << broken;
        DumpRun::SetUp();
    }
    void TearDown() override {
        if (skip.empty() && broken.empty()) DumpRun::TearDown();
    }
};

TEST_F(MariadbDumps, DumpedRestoredIntoAFreshServerAndComparedTableByTable) {
    // No database is given: the script creates shop and selects it with USE itself. seq_1_to_N are
    // MariaDB's sequence tables.
    ToolResult made = source.sql("",
        "CREATE DATABASE shop; USE shop;"
        "CREATE TABLE customers (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(100) NOT NULL,"
        " email VARCHAR(100) UNIQUE) ENGINE=InnoDB;"
        "CREATE TABLE orders (id INT PRIMARY KEY AUTO_INCREMENT, customer INT, total DECIMAL(10,2), note TEXT,"
        " tag VARBINARY(16), FOREIGN KEY (customer) REFERENCES customers(id)) ENGINE=InnoDB;"
        "INSERT INTO customers (name, email) SELECT CONCAT('customer ', seq), CONCAT('c', seq, '@example.org')"
        " FROM seq_1_to_300;"
        "INSERT INTO orders (customer, total, note, tag) SELECT 1 + seq % 300, seq * 1.25,"
        " CONCAT('line\\nbreak ''quoted'' ', seq), UNHEX(MD5(seq)) FROM seq_1_to_2000;");
    ASSERT_EQ(made.status, 0) << made.err;
    const TableSums want = source.sums("shop");
    ASSERT_EQ(want.size(), 2u);
    // Here the row count is followed by a newline, not a space.
    ASSERT_TRUE(want.at("orders").starts_with("2000\n")) << want.at("orders");

    // --all-databases writes CREATE DATABASE statements; --single-transaction reads InnoDB tables
    // in one snapshot.
    installWith("dump.all.sql=mariadb-dump " + source.connection() + " --single-transaction --all-databases\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(target("latest"), target("lastgood"));

    const std::string all = restored("all.sql");
    ASSERT_TRUE(contains(all, "CREATE DATABASE")) << all.substr(0, 500);
    // load runs the dump script the way the mariadb client would, rather than through sql().
    ToolResult loaded = fresh.load(all);
    EXPECT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(fresh.sums("shop"), want);
}

// --single-transaction reads every table in one consistent snapshot: the
// dump waits for a lock on b after it began, meanwhile a and b change and
// commit, and the dump holds b as it was, not as it became.
TEST_F(MariadbDumps, AWriteDuringTheDumpDoesNotTearIt) {
    ASSERT_EQ(source.sql("", "CREATE DATABASE ledger; USE ledger;"
                             "CREATE TABLE a (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;"
                             "CREATE TABLE b (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;"
                             "INSERT INTO a SELECT seq, 100 FROM seq_1_to_100;"
                             "INSERT INTO b SELECT seq, 100 FROM seq_1_to_100;")
                  .status,
              0);
    const TableSums before = source.sums("ledger");
    auto count = [&](const std::string& sql) {
        ToolResult r = source.sql("", sql);
        return r.status == 0 ? std::atoi(r.out.c_str()) : -1;
    };

    // --no-defaults ignores option files; the open session keeps its LOCK TABLES in force.
    Session holder("mariadb --no-defaults " + source.connection() + " ledger >/dev/null 2>&1");
    holder.send("LOCK TABLES b WRITE;\n");
    // A table in use in ledger means the write lock on b is in place.
    ASSERT_TRUE(waitUntil([&] { return !source.sql("", "SHOW OPEN TABLES FROM ledger WHERE In_use > 0").out.empty(); }, 60));

    installWith("dump.ledger.sql=mariadb-dump " + source.connection() + " --single-transaction --databases ledger\n");
    auto running = std::async(std::launch::async, [this] { return run({}); });
    // A process waiting for a metadata lock is mariadb-dump, which has already begun its
    // transaction and is blocked on b.
    const bool waiting = waitUntil(
        [&] {
            return count("SELECT COUNT(*) FROM information_schema.PROCESSLIST"
                         " WHERE STATE = 'Waiting for table metadata lock'") >= 1;
        },
        60);
    // EXPECT, not ASSERT, for the same reason as in the PostgreSQL test: the lock must still be
    // released and the run joined.
    EXPECT_TRUE(waiting) << "mariadb-dump never waited for the lock";
    // a is not locked, so this write commits while the dump waits.
    ASSERT_EQ(source.sql("ledger", "UPDATE a SET v = v - 7").status, 0);
    // Changes b under the lock, then releases it, letting the dump read b.
    holder.send("UPDATE b SET v = v + 7; UNLOCK TABLES;\n");
    EXPECT_EQ(holder.close(), 0);
    RunResult r = running.get();
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_NE(source.sums("ledger"), before);

    const std::string dump = restored("ledger.sql");
    ASSERT_TRUE(contains(dump, "CREATE DATABASE")) << dump.substr(0, 500);
    ASSERT_EQ(fresh.load(dump).status, 0);
    // Both a and b arrive as they were before either write.
    EXPECT_EQ(fresh.sums("ledger"), before);
}

// ---- SQLite -------------------------------------------------------------------

TEST_F(DumpRun, SqliteDumpRestoredIntoANewFile) {
    // Skips where there is no sqlite3 binary.
    if (runTool({"sh", "-c", "command -v sqlite3"}).status != 0) GTEST_SKIP() << "no sqlite3 (Debian: sqlite3)";
    const fs::path db = root / "app.db";
    // 500 rows, each with an embedded newline (char(10)), a doubled quote and 16 random bytes.
    ToolResult made = runTool({"sqlite3", db.string()},
                              "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, blob BLOB);"
                              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)"
                              " INSERT INTO notes SELECT i, 'note ' || i || char(10) || 'it''s', randomblob(16) FROM n;");
    ASSERT_EQ(made.status, 0) << made.err;
    // Folds every row, with its blob as hex, into one line, so a single string comparison covers
    // all the contents.
    const std::string query = "SELECT count(*), group_concat(id || body || hex(blob), '|') FROM notes;";
    const std::string want = runTool({"sqlite3", db.string(), query}).out;

    // sqlite3's .dump prints the whole database as SQL on stdout, which becomes app.sql.
    installWith("dump.app.sql=sqlite3 " + db.string() + " .dump\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string sql = restored("app.sql");
    const fs::path copy = root / "copy.db";
    ASSERT_EQ(runTool({"sqlite3", copy.string()}, sql).status, 0);
    EXPECT_EQ(runTool({"sqlite3", copy.string(), query}).out, want);
    // The count leads the output, so "500|" shows that every row was there.
    EXPECT_TRUE(want.starts_with("500|"));
}

// ---- failures -----------------------------------------------------------------

// A dump that fails, hangs or writes nothing fails the run and says which and
// why; the files are still sent, lastgood stays, and the dump's earlier file
// is not sent as tonight's.
TEST_F(DumpRun, AFailedDumpFailsTheRunAndLeavesNoOlderDumpInItsPlace) {
    fake("Mail");
    // A dump that succeeds in every case, with a password-like argument that must not reach the
    // logs in clear and is shown as (hidden).
    const std::string good = "dump.other.txt=echo other; : --password=hunter22\n";
    installWith(good + "dump.db.sql=echo last night\n");
    RunResult first = run({"-D", "1"});
    ASSERT_EQ(first.status, 0) << first.out;
    const std::string lastgood = target("lastgood");
    // The first run's db.sql is in the good snapshot, so it would be easy to send again by
    // mistake.
    ASSERT_EQ(readFile(clientDir() / lastgood / ":dumps" / "db.sql"), "last night\n");
    for (const auto& log : filesEndingWith(app / "logs", ".log")) EXPECT_FALSE(contains(readFile(log), "hunter22"));
    EXPECT_TRUE(contains(first.out, "--password=(hidden)")) << first.out;

    struct Case {
        const char* name;
        const char* conf;
        const char* line;
    };
    const Case cases[] = {
        {"fails", "dump.db.sql=echo partial; echo 'database \"db\" does not exist' >&2; exit 3\n",
         "dump db.sql failed: exit code 3: database \"db\" does not exist\n"},
        {"hangs", "steptimeout=5\ndump.db.sql=echo partial; exec sleep 600\n",
         "dump db.sql failed: no end within 5 seconds (steptimeout)\n"},
        {"writes nothing", "dump.db.sql=true\n", "dump db.sql failed: it wrote nothing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Plants an earlier night's dump, mode 0600, before each case; the checks below show it is
        // neither sent nor left behind.
        writeFile(dumps / "db.sql", "last night\n", fs::perms::owner_read | fs::perms::owner_write);
        installWith(good + c.conf);
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, c.line)) << r.out;
        EXPECT_TRUE(r.out.ends_with("backup failed\nlocal cleanup\n")) << r.out;
        EXPECT_EQ(target("lastgood"), lastgood);
        const fs::path latest = clientDir() / target("latest");
        // Each failing run still makes a new snapshot, but not one marked complete.
        EXPECT_NE(target("latest"), lastgood);
        EXPECT_FALSE(fs::exists(latest / "completed-without-errors"));
        EXPECT_FALSE(fs::exists(latest / ":dumps" / "db.sql"));
        // The other dump and the plain root are still sent despite the failed dump.
        EXPECT_EQ(readFile(latest / ":dumps" / "other.txt"), "other\n");
        EXPECT_EQ(readFile(latest / lnprefix(data) / "a.txt"), "alpha\n");
        EXPECT_FALSE(fs::exists(dumps / "db.sql"));
        // Neither the finished name nor the .partial name remains after the failure.
        EXPECT_FALSE(fs::exists(dumps / ".db.sql.partial"));
    }
}

TEST_F(DumpRun, NamesThatAreNoPlainFileNameAreRefusedAtStartUp) {
    // Cases: a path that climbs out, a name that looks like an option, a reserved device name, and
    // an empty name.
    for (const char* key : {"dump.../x", "dump.-rf", "dump.nul", "dump."}) {
        SCOPED_TRACE(key);
        installWith(std::string(key) + "=echo x\n");
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "refusing " + std::string(key) + ": ")) << r.out;
        // Refused before any server-side step begins.
        EXPECT_FALSE(contains(r.out, "server-side preparing")) << r.out;
    }
}

// ---- before and after -----------------------------------------------------------

TEST_F(DumpRun, BeforeFailingStopsTheRunBeforeAnyTransfer) {
    // before exits with 4, so the dump never runs.
    installWith("before=echo 'the service would not stop' >&2; exit 4\n"
                "dump.db.sql=echo never\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "before failed: exit code 4: the service would not stop\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "starting backup of")) << r.out;
    EXPECT_FALSE(contains(r.out, "dump db.sql")) << r.out;
    EXPECT_FALSE(fs::exists(dumps / "db.sql"));
    EXPECT_FALSE(fs::exists(clientDir() / "lastgood"));
    // The run lock is gone after the failure, so the next run is not blocked.
    EXPECT_FALSE(fs::exists(clientDir() / "lock"));  // released for the next run
}

// `after` runs once at every end: a success, a failed root, a run the server
// refused, and one that failed at start-up; its own failure changes nothing.
TEST_F(DumpRun, AfterRunsOnceAtEveryEndWithTheOutcome) {
    fake("Mail");
    const fs::path seen = root / "after.seen";
    // Each run of after appends one line of four words (result, client, snapshot, log) to seen.
    const std::string after = "after=echo \"$QUELMERE_RESULT $QUELMERE_CLIENT $QUELMERE_SNAPSHOT $QUELMERE_LOG\" >> " +
                              seen.string() + "\nnotifyok=ops@example.org\nnotifyerr=ops@example.org\n";
    struct Case {
        const char* name;
        const char* conf;
        int status;
        const char* result;
        bool snapshot;
    };
    const Case cases[] = {
        {"success", "", 0, "ok", true},
        {"a failed root", "root=/nonexistent/root\n", 1, "failed", true},
        {"a fatal at preparation", "backupdir=nosuchdir\n", 1, "failed", false},
        {"a fatal at start-up", "bwlimit=fast\n", 1, "failed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before each case, so seen holds only this case's line.
        fs::remove(seen);
        fs::remove_all(app / "logs");
        installWith(after + c.conf);
        RunResult r = run({});
        EXPECT_EQ(r.status, c.status) << r.out;
        std::istringstream lines(readFile(seen));
        std::string result, client, rest;
        lines >> result >> client;
        // rest keeps what follows the client, beginning with a space: " SNAPSHOT LOG".
        std::getline(lines, rest);
        EXPECT_EQ(result, c.result) << readFile(seen);
        EXPECT_EQ(client, "pc1");
        // EOF right after the first line means after ran exactly once.
        EXPECT_TRUE(lines.peek() == EOF) << "more than once: " << readFile(seen);
        // Takes the word between the leading space and the next one. With no snapshot, rest is "
        // LOG": find(' ', 1) is 1, so the result is empty.
        const std::string snapshot = rest.substr(1, rest.find(' ', 1) - 1);
        if (c.snapshot) {
            // latest points at snapshots/NAME, so the name that after received is the run's own
            // snapshot.
            EXPECT_EQ("snapshots/" + snapshot, target("latest")) << rest;
        } else {
            EXPECT_TRUE(rest.starts_with("  ")) << rest;  // none known
        }
        // The log as it is named while the run lasts; it ends under its final name.
        const std::string log = rest.substr(rest.rfind(' ') + 1);
        // A start-up fatal is left out of these log-name checks.
        if (!contains(c.name, "start-up")) {
            EXPECT_TRUE(log.ends_with("_running.log")) << rest;
            // 12 is the length of "_running.log": "X_running.log" becomes "X", plus "_ok.log" or
            // "_err.log" according to the status.
            EXPECT_TRUE(fs::exists(log.substr(0, log.size() - 12) + (c.status ? "_err.log" : "_ok.log"))) << log;
        }
        // It runs before the mail, which tells what it did.
        EXPECT_LT(r.out.find("running the command after the backup"), r.out.find("local cleanup")) << r.out;
    }

    fs::remove(seen);
    // after fails, yet the run still counts as a success.
    installWith("after=echo 'monitoring unreachable' >&2; exit 7\nnotifyok=ops@example.org\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "after failed: exit code 7: monitoring unreachable\n")) << r.out;
    EXPECT_TRUE(filesEndingWith(app / "logs", "_ok.log").size() >= 1);
    // The success mail reports the failure of after in its text.
    auto mails = calls("Mail");
    ASSERT_FALSE(mails.empty());
    EXPECT_TRUE(contains(mails.back().argv[1], "Backup successful")) << mails.back().argv[1];
    EXPECT_TRUE(contains(mails.back().stdinText, "after failed: exit code 7")) << mails.back().stdinText;
}

// ---- prepare ------------------------------------------------------------------

// prepare's outcome is not examined, but a failure is told, with the way to a
// command whose failure fails the run.
class Prepare : public Sandbox {};

TEST_F(Prepare, AFailureIsToldAndTheRunGoesOn) {
    const fs::path data = root / "data";
    writeFile(data / "a.txt", "alpha\n");
    // prepare exits with 5, but the run still succeeds.
    install(standaloneConf(data, root / "dest") + "prepare=echo 'no space for the export' >&2; exit 5\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "prepare ended with exit code 5: no space for the export\n"
                                "the run goes on: the outcome of prepare is not examined; a command whose failure "
                                "must fail the run belongs in before=\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "backup done\n"));

    // A prepare that succeeds leaves no line about itself in the output.
    install(standaloneConf(data, root / "dest") + "prepare=true\n");
    r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(r.out, "prepare ended")) << r.out;
}

}  // namespace
}  // namespace e2e
