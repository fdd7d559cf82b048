/*
 * Gives the end-to-end tests their shared tools: it runs external programs with captured output,
 * records a tree's state, makes a throwaway backup account whose key install.sh authorizes, and
 * starts a private sshd on a random loopback port. BackupUser::SetUp creates the account and key;
 * SshServer::SetUp builds on it by writing the sshd and client ssh configurations and waiting
 * until sshd listens. onServer and rsyncToServer log in with loginOptions, which share one control
 * socket at root/login when shareLogins is set. TearDown undoes this in reverse: shared login,
 * then sshd, then the account.
 */
#include "e2e/sshd_fixture.h"

#include <algorithm>
#include <csignal>
#include <chrono>
#include <random>
#include <sstream>

#include "platform/platform.h"

namespace e2e {

namespace {

constexpr const char* kInstall = SERVER_DIR "/install.sh";

// A failed ASSERT here returns only from this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE or check HasFatalFailure; the message repeats the command, joined with
// blanks, and its output.
void mustRun(const std::vector<std::string>& argv, const std::string& input = "") {
    ToolResult r = runTool(argv, input);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ASSERT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
}

bool userExists(const std::string& name) { return runTool({"getent", "passwd", name}).status == 0; }

}  // namespace

// Standard input is fed only for a non-empty input. When the child never started, err carries the
// launch error instead of stderr, so a missing program still shows up as a message.
ToolResult runTool(const std::vector<std::string>& argv, const std::string& input) {
    platform::ChildSpec proc;
    proc.argv = argv;
    if (!input.empty()) {
        proc.in = platform::Input::Feed;
        proc.input = input;
    }
    proc.out = platform::Output::Capture;
    proc.err = platform::ErrOutput::Capture;
    platform::ChildResult r = platform::runChild(proc);
    return {r.status, r.out, r.started ? r.err : r.error};
}

// Unlike stateOf, symlinks are not followed: they record their target. Other entries record their
// last write time, and regular files also their content; the type is stored as its integer value.
// Directories count too, so a file added below one also changes its parent's entry.
std::map<std::string, std::string> treeState(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        auto st = e.symlink_status();
        std::string what = std::to_string(int(st.type()));
        if (fs::is_symlink(st)) {
            what += " -> " + fs::read_symlink(e.path()).string();
        } else {
            what += " " + std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
            if (fs::is_regular_file(st)) what += " " + readFile(e.path());
        }
        seen[fs::relative(e.path(), dir).string()] = what;
    }
    return seen;
}

// ---- the backup user -------------------------------------------------------

void BackupUser::SetUp() {
    Sandbox::SetUp();
    // The backup user must reach its home below the test directory.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Named after the unique test directory: tests may run side by side.
    user = "qmb" + std::to_string(std::hash<std::string>{}(root.string()) % 100000000);
    home = root / "server-home";
    backup = home / "backup";
    // An account already holding this name is removed first, so useradd starts from nothing.
    if (userExists(user)) runTool({"userdel", "-f", user});
    // useradd fails while another test holds the password files' lock.
    ToolResult made;
    // Up to 50 tries, 0.1 s apart, about 5 s in all; an account that exists counts as made even if
    // useradd reported a failure.
    for (int attempt = 0; attempt < 50; ++attempt) {
        made = runTool({"useradd", "--create-home", "--home-dir", home.string(), "--shell", "/bin/sh", "--password",
                        "*", user});
        if (made.status == 0 || userExists(user)) break;
        platform::sleepSeconds(0.1);
    }
    ASSERT_TRUE(userExists(user)) << made.out << made.err;
    // The client key is authorized without -c, so it is not confined to one client; the checks
    // after it need the server scripts and the backup directory to be in place by now.
    clientKey = makeKey("client");
    ASSERT_NO_FATAL_FAILURE(authorize(clientKey));
    ASSERT_TRUE(fs::is_regular_file("/usr/sbin/dunfeld_prepare"));
    ASSERT_TRUE(fs::is_directory(backup));
}

void BackupUser::TearDown() {
    // -f: a session that is still closing must not keep the account alive.
    if (!user.empty()) runTool({"userdel", "-f", user});
    Sandbox::TearDown();
}

ToolResult BackupUser::asUser(const std::string& command) {
    return runTool({"runuser", "-u", user, "--", "/bin/sh", "-c", "cd '" + home.string() + "' && " + command});
}

fs::path BackupUser::makeKey(const std::string& name) {
    fs::path key = root / "keys" / name;
    fs::create_directories(key.parent_path());
    // Empty passphrase, so no prompt; the private half lies at root/keys/name and the public half
    // beside it with .pub.
    mustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", key.string()});
    return key;
}

// The -c and -f options are passed only when their argument is non-empty.
void BackupUser::authorize(const fs::path& key, const std::string& client, const std::string& pullHost) {
    std::vector<std::string> argv = {"sh", kInstall, "-u", user, "-k", key.string() + ".pub"};
    if (!client.empty()) argv.insert(argv.end(), {"-c", client});
    if (!pullHost.empty()) argv.insert(argv.end(), {"-f", pullHost});
    mustRun(argv);
}

void BackupUser::age(const std::vector<fs::path>& paths, int hoursAgo) {
    // Every path gets the same time, e.g. hoursAgo 48 makes them two days old.
    auto then = fs::file_time_type::clock::now() - std::chrono::hours(hoursAgo);
    for (const auto& p : paths) fs::last_write_time(p, then);
}

// ---- sshd ----------------------------------------------------------------

namespace {

// Name and parent of a process, from /proc; false when it is gone.
bool processInfo(long long pid, std::string* name, long long* parent) {
    // A vanished process yields an empty status text, so found stays false; found depends only on
    // the Name line.
    std::istringstream status(readFile(fs::path("/proc") / std::to_string(pid) / "status"));
    bool found = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Name:\t", 0) == 0) *name = line.substr(6), found = true;
        if (line.rfind("PPid:\t", 0) == 0) *parent = std::stoll(line.substr(6));
    }
    return found;
}

}  // namespace

// Checks every numeric /proc entry named program and climbs its parents, at most 64 levels, until
// it reaches the pid in pidFile. It stops at pid 1 or at an ancestor that is gone. Example: with
// master 100, a process with parent 300, whose parent is 100, matches on the second step.
std::vector<long long> SshServer::sshdDescendants(const std::string& program) const {
    std::vector<long long> pids;
    if (!fs::exists(pidFile)) return pids;
    const long long master = std::stoll(readFile(pidFile));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string id = e.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string name;
        long long parent = 0;
        if (!processInfo(std::stoll(id), &name, &parent) || name != program) continue;
        for (int depth = 0; depth < 64 && parent > 1; ++depth) {
            if (parent == master) {
                pids.push_back(std::stoll(id));
                break;
            }
            std::string up;
            if (!processInfo(parent, &up, &parent)) break;
        }
    }
    return pids;
}

void SshServer::SetUp() {
    BackupUser::SetUp();
    // Without the account there is nothing for sshd to serve.
    if (HasFatalFailure()) return;
    fs::path dir = root / "sshd";
    fs::create_directories(dir);
    fs::create_directories("/run/sshd");  // sshd refuses to start without it
    fs::path hostKey = dir / "host_ed25519";
    mustRun({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostKey.string()});
    pidFile = dir / "sshd.pid";
    // Up to five random ports in 20000..32000; a port already taken makes sshd exit, and the next
    // try picks another.
    std::mt19937 pick(std::random_device{}());
    bool started = false;
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        port = std::uniform_int_distribution<int>(20000, 32000)(pick);
        fs::path config = dir / "sshd_config";
        writeFile(config, "Port " + std::to_string(port) +
                              "\n"
                              "ListenAddress 127.0.0.1\n"
                              "HostKey " + hostKey.string() + "\n"
                              "PidFile " + pidFile.string() + "\n"
                              "AuthorizedKeysFile .ssh/authorized_keys\n"
                              // The second account is the off-site copy's, in the tests of it.
                              "AllowUsers " + user + " " + user + "r\n"
                              "PermitRootLogin no\n"
                              "UsePAM no\n"
                              "StrictModes no\n"
                              "PasswordAuthentication no\n"
                              "KbdInteractiveAuthentication no\n"
                              "PubkeyAuthentication yes\n"
                              "AllowAgentForwarding yes\n"
                              "X11Forwarding no\n"
                              "PrintMotd no\n"
                              // One "Starting session" line for each step a client sends.
                              "LogLevel VERBOSE\n");
        started = startSshd(config);
    }
    ASSERT_TRUE(started) << "sshd did not start:\n" << sshdLog;
    knownHosts = root / "client" / "known_hosts";
    sshConfig = root / "client" / "ssh_config";
    writeSshConfig({clientKey});
    // The server's own ssh, used by rsync there in pull mode, finds this sshd
    // through its user's configuration.
    writeFile(home / ".ssh" / "config", "Host 127.0.0.1\n  Port " + std::to_string(port) + "\n  LogLevel ERROR\n",
              fs::perms::owner_read | fs::perms::owner_write);
    // writeFile creates the file as the test's user, and the account's own ssh reads it.
    mustRun({"chown", user, (home / ".ssh" / "config").string()});
}

void SshServer::TearDown() {
    // The shared login is closed before sshd is killed; the log is printed only for a failed test.
    closeSharedLogin();
    stopSshd();
    if (HasFailure() && !sshdLog.empty()) std::cerr << "sshd said:\n" << sshdLog;
    BackupUser::TearDown();
}

// sshd runs in the foreground (-D), logging to stderr (-e), in a thread whose runChild returns
// only when sshd exits. Readiness is polled up to 200 × 0.05 s = 10 s and needs a non-empty pid
// file and a successful TCP connect; the loop ends early once the thread reports an exit.
bool SshServer::startSshd(const fs::path& config) {
    std::error_code ec;
    fs::remove(pidFile, ec);
    sshdExited = false;
    sshd = std::thread([this, config] {
        platform::ChildSpec proc;
        proc.argv = {"/usr/sbin/sshd", "-f", config.string(), "-D", "-e"};
        proc.err = platform::ErrOutput::Capture;
        platform::ChildResult r = platform::runChild(proc);
        sshdLog = r.started ? r.err : r.error;
        sshdExited = true;
    });
    // sshd writes its pid file once it listens; then the port answers.
    for (int i = 0; i < 200 && !sshdExited; ++i) {
        if (fs::exists(pidFile) && !readFile(pidFile).empty()) {
            platform::Socket s = platform::kNoSocket;
            if (platform::connectTcp("127.0.0.1", std::to_string(port), 1, &s, nullptr)) {
                platform::closeSocket(s);
                return true;
            }
        }
        platform::sleepSeconds(0.05);
    }
    // Joining here matters: assigning to a std::thread that is still joinable, as the next try
    // would, calls std::terminate.
    stopSshd();
    return false;
}

// The log is complete only after stopSshd has joined the thread that fills it.
std::string SshServer::stopServer() {
    closeSharedLogin();
    stopSshd();
    return sshdLog;
}

// SIGKILL goes to the pid in pidFile, and join then waits for runChild to return; with no pid
// file, join relies on sshd having ended already.
void SshServer::stopSshd() {
    if (!sshd.joinable()) return;
    // An sshd that has ended already is what this wants.
    if (fs::exists(pidFile)) (void)::kill(pid_t(std::stoll(readFile(pidFile))), SIGKILL);
    sshd.join();
}

void SshServer::writeSshConfig(const std::vector<fs::path>& identities) {
    std::string offered;
    for (const auto& id : identities) offered += "  IdentityFile " + id.string() + "\n";
    // IdentitiesOnly makes ssh offer only the listed files, and host keys are kept in the test's
    // own known_hosts.
    writeFile(sshConfig, "Host *\n"
                         "  Port " + std::to_string(port) + "\n" + offered +
                         "  IdentitiesOnly yes\n"
                         "  UserKnownHostsFile " + knownHosts.string() + "\n"
                         "  GlobalKnownHostsFile /dev/null\n"
                         "  PasswordAuthentication no\n"
                         "  KbdInteractiveAuthentication no\n"
                         "  LogLevel ERROR\n");
}

std::string SshServer::serverLines() const {
    return "server=127.0.0.1\nuser=" + user + "\nclient=pc1\nbwlimit=0\nsyslog=0\n";
}

// The ssh wrapper in app/bin makes the program's own ssh calls use the test's client
// configuration.
void SshServer::installClient(const std::string& conf) {
    install(serverLines() + conf);
    writeFile(app / "bin" / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + sshConfig.string() + " \"$@\"\n",
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
}

// BatchMode rules out prompts and accept-new trusts the fresh host key. With shareLogins, later
// logins reuse the first one for up to 120 s.
std::vector<std::string> SshServer::loginOptions() const {
    std::vector<std::string> o = {"-F", sshConfig.string(), "-o", "BatchMode=yes", "-o",
                                  "StrictHostKeyChecking=accept-new"};
    if (shareLogins)
        o.insert(o.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + (root / "login").string(), "-o",
                           "ControlPersist=120"});
    return o;
}

void SshServer::closeSharedLogin() {
    // No control socket means no shared login is open.
    if (!fs::exists(root / "login")) return;
    std::vector<std::string> argv = {"/usr/bin/ssh"};
    for (const auto& o : loginOptions()) argv.push_back(o);
    argv.insert(argv.end(), {"-o", "ControlPath=" + (root / "login").string(), "-O", "exit", user + "@127.0.0.1"});
    runTool(argv);
}

ToolResult SshServer::onServer(const std::string& command) {
    std::vector<std::string> argv = {"/usr/bin/ssh"};
    for (const auto& o : loginOptions()) argv.push_back(o);
    argv.insert(argv.end(), {user + "@127.0.0.1", command});
    return runTool(argv);
}

ToolResult SshServer::rsyncToServer(const std::vector<std::string>& args) {
    std::string ssh = "/usr/bin/ssh";
    for (const auto& o : loginOptions()) ssh += " " + o;  // the test's paths hold no blanks
    std::vector<std::string> argv = {"rsync", "-e", ssh};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
}

}  // namespace e2e
