// Backups as a user runs them: the program in its install tree, real ssh to a
// real sshd on 127.0.0.1, real rsync on both ends, and the server scripts in
// /usr/sbin.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <regex>

#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

class SshBackup : public SshServer {
protected:
    fs::path clientDir() const { return backup / "pc1"; }
    fs::path snapshot(const std::string& ref) const { return fs::canonical(clientDir() / ref); }
    std::string target(const std::string& ref) const { return fs::read_symlink(clientDir() / ref).string(); }

    // The sent count the server recorded with a snapshot.
    static long long recordedSent(const fs::path& snap) {
        std::smatch m;
        std::string text = readFile(snap / "rsync.stat");
        if (!std::regex_match(text, m, std::regex("sent ([0-9]+) bytes\n"))) return -1;
        return std::stoll(m[1]);
    }

    // The log file of the newest run: the last written, since two runs in
    // one second have names that do not sort in the order of the runs.
    fs::path lastLog() const {
        auto logs = filesEndingWith(app / "logs", ".log");
        auto newest = std::max_element(logs.begin(), logs.end(), [](const fs::path& a, const fs::path& b) {
            return fs::last_write_time(a) < fs::last_write_time(b);
        });
        return newest == logs.end() ? fs::path() : *newest;
    }

    void expectOk(const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(lastLog().filename().string().ends_with("_ok.log")) << lastLog();
        EXPECT_FALSE(fs::exists(clientDir() / "current"));
        EXPECT_FALSE(fs::exists(clientDir() / "lock"));
    }
};

TEST_F(SshBackup, FirstBackupOfSeveralRoots) {
    fs::path docs = root / "data" / "docs", photos = root / "data" / "photos";
    writeFile(docs / "a.txt", "alpha\n");
    writeFile(docs / "sub" / "b.txt", "beta\n");
    writeFile(photos / "p.raw", std::string(50000, 'p'));
    writeFile(docs / "backupfileindex", "the user's own\n");
    installClient("root=" + docs.string() + " " + photos.string() + "\n");

    RunResult r = run({});
    expectOk(r);
    EXPECT_TRUE(contains(r.out, "backup done\n")) << r.out;
    EXPECT_EQ(target("latest"), target("lastgood"));
    EXPECT_FALSE(fs::exists(clientDir() / "previous"));
    fs::path snap = snapshot("latest");
    EXPECT_TRUE(snap.filename().string().ends_with(".daily")) << snap;
    EXPECT_TRUE(fs::exists(snap / "completed-without-errors"));
    EXPECT_EQ(readFile(snap / lnprefix(docs) / "a.txt"), "alpha\n");
    EXPECT_EQ(readFile(snap / lnprefix(docs) / "sub" / "b.txt"), "beta\n");
    EXPECT_EQ(readFile(snap / lnprefix(photos) / "p.raw"), std::string(50000, 'p'));
    // Each root's file index lies beside its directory, never among the
    // user's files; the run's byte count with the snapshot.
    EXPECT_TRUE(contains(readIndexFile(snap / ("fileindex:" + lnprefix(docs))), "/sub/b.txt\n"));
    EXPECT_TRUE(contains(readIndexFile(snap / ("fileindex:" + lnprefix(photos))), "/p.raw\n"));
    EXPECT_EQ(readFile(snap / lnprefix(docs) / "backupfileindex"), "the user's own\n");
    EXPECT_GT(recordedSent(snap), 0);
    EXPECT_FALSE(fs::exists(home / "rsync.stat"));
}

TEST_F(SshBackup, UnchangedFilesAreHardLinkedAndNotSentAgain) {
    fs::path data = root / "data";
    const int files = 10000;
    for (int i = 0; i < files; ++i) {
        std::string name = "f" + std::to_string(i);
        writeFile(data / ("d" + std::to_string(i % 100)) / name, name + std::string(1000, 'x') + "\n");
    }
    // Without compression the byte counts tell data from bookkeeping.
    installClient("root=" + data.string() + "\ncompress=0\n");
    expectOk(run({}));
    fs::path first = snapshot("latest");
    expectOk(run({}));
    fs::path second = snapshot("latest");
    ASSERT_NE(first, second);
    EXPECT_EQ(fs::canonical(clientDir() / "previous"), first);
    EXPECT_EQ(fs::canonical(clientDir() / "lastgood"), second);

    int linked = 0, seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (!e.is_regular_file()) continue;
        ++seen;
        fs::path rel = fs::path(lnprefix(data)) / fs::relative(e.path(), data);
        if (fs::equivalent(first / rel, second / rel)) ++linked;
    }
    EXPECT_EQ(seen, files);
    EXPECT_EQ(linked, files);
    long long sentFirst = recordedSent(first), sentSecond = recordedSent(second);
    EXPECT_GT(sentFirst, files * 1000LL);
    // The second run sends the file list and nothing of the files' data.
    EXPECT_LT(sentSecond, sentFirst / 20) << sentFirst << " then " << sentSecond;
}

TEST_F(SshBackup, ChangedAddedAndDeletedFiles) {
    fs::path docs = root / "docs";
    writeFile(docs / "changed.txt", "first\n");
    writeFile(docs / "same.txt", "same\n");
    writeFile(docs / "deleted.txt", "gone soon\n");
    installClient("root=" + docs.string() + "\n");
    expectOk(run({}));
    fs::path first = snapshot("latest") / lnprefix(docs);

    writeFile(docs / "changed.txt", "second version\n");
    writeFile(docs / "sub" / "added.txt", "new\n");
    fs::remove(docs / "deleted.txt");
    expectOk(run({}));
    fs::path second = snapshot("latest") / lnprefix(docs);

    EXPECT_EQ(readFile(second / "changed.txt"), "second version\n");
    EXPECT_FALSE(fs::equivalent(first / "changed.txt", second / "changed.txt"));
    EXPECT_TRUE(fs::equivalent(first / "same.txt", second / "same.txt"));
    EXPECT_EQ(readFile(second / "sub" / "added.txt"), "new\n");
    EXPECT_FALSE(fs::exists(second / "deleted.txt"));
    // The first snapshot is untouched.
    EXPECT_EQ(readFile(first / "changed.txt"), "first\n");
    EXPECT_EQ(readFile(first / "deleted.txt"), "gone soon\n");
}

TEST_F(SshBackup, RootOfSlashesHasADirectoryOfItsOwn) {
    // The root "/" names no subdirectory of its own: it gets ":root", which
    // no other root's name and none of the run's own files can take.
    fs::path data = root / "data";
    writeFile(data / "etc" / "hosts", "127.0.0.1 localhost\n");
    installClient("root=/\nrootprefix=" + data.string() + "\n");
    expectOk(run({}));
    fs::path first = snapshot("latest");
    expectOk(run({}));
    fs::path second = snapshot("latest");
    EXPECT_EQ(readFile(second / ":root" / "etc" / "hosts"), "127.0.0.1 localhost\n");
    EXPECT_TRUE(fs::equivalent(first / ":root" / "etc" / "hosts", second / ":root" / "etc" / "hosts"));
    EXPECT_TRUE(contains(readIndexFile(second / "fileindex::root"), "/etc/hosts\n"));
    EXPECT_TRUE(fs::exists(second / "completed-without-errors"));
    EXPECT_GT(recordedSent(second), 0);
}

TEST_F(SshBackup, MissingRootFailsTheRunAndNeverBecomesLastgood) {
    fs::path docs = root / "docs", missing = root / "missing";
    writeFile(docs / "a.txt", "alpha\n");
    installClient("root=" + docs.string() + "\n");
    expectOk(run({}));
    std::string good = target("lastgood");

    installClient("root=" + docs.string() + " " + missing.string() + "\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "rsync returned exit code 23\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "backup failed for volume " + missing.string() + "\n"));
    EXPECT_TRUE(r.out.ends_with("backup failed\nlocal cleanup\n")) << r.out;
    EXPECT_TRUE(lastLog().filename().string().ends_with("_err.log")) << lastLog();
    EXPECT_EQ(filesEndingWith(app / "logs", ".log").size(), 2u);

    // The incomplete snapshot is the newest reference, without the marker;
    // the good one stays lastgood.
    fs::path failed = snapshot("latest");
    EXPECT_FALSE(fs::exists(failed / "completed-without-errors"));
    EXPECT_TRUE(fs::equivalent(failed / lnprefix(docs) / "a.txt", clientDir() / good / lnprefix(docs) / "a.txt"));
    EXPECT_EQ(target("lastgood"), good);
    EXPECT_EQ(target("previous"), good);
    EXPECT_TRUE(fs::exists(clientDir() / good / "completed-without-errors"));
    EXPECT_FALSE(fs::exists(clientDir() / "lock"));
}

TEST_F(SshBackup, FailedPreparationStopsTheRunBeforeAnyTransfer) {
    fs::path docs = root / "docs";
    writeFile(docs / "a.txt", "alpha\n");

    installClient("root=" + docs.string() + "\nbackupdir=nosuchdir\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "exitcode 1: dunfeld_prepare: backup directory nosuchdir does not exist")) << r.out;
    EXPECT_TRUE(r.out.ends_with("server-side preparation failed\nlocal cleanup\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "starting backup of"));

    // Another run of the same client holds the lock.
    ToolResult other = onServer("/usr/sbin/dunfeld_prepare weekly pc1 backup");
    ASSERT_EQ(other.out, "OK\n") << other.err;
    std::string lock = readFile(clientDir() / "lock");
    installClient("root=" + docs.string() + "\n");
    r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "exitcode 1: dunfeld_prepare: pc1 is locked by a running backup (tag weekly")) << r.out;
    EXPECT_TRUE(r.out.ends_with("server-side preparation failed\nlocal cleanup\n")) << r.out;
    EXPECT_EQ(readFile(clientDir() / "lock"), lock);
    EXPECT_TRUE(fs::is_empty(clientDir() / "current"));
    EXPECT_TRUE(lastLog().filename().string().ends_with("_err.log"));
}

TEST_F(SshBackup, DeadRunIsTakenOverAndItsFilesAreNotSentAgain) {
    fs::path docs = root / "docs";
    std::string big;
    for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i * 7919 % 100003) + "\n";
    writeFile(docs / "big.dat", big);
    writeFile(docs / "small.txt", "small\n");
    age({docs / "big.dat", docs / "small.txt", docs}, 48);

    // A run that prepared and copied, then died before finishing.
    ASSERT_EQ(onServer("/usr/sbin/dunfeld_prepare daily pc1 backup").out, "OK\n");
    std::string dest = user + "@127.0.0.1:backup/pc1/current/" + lnprefix(docs) + "/";
    ToolResult copied = rsyncToServer({"-rlt", docs.string() + "/", dest});
    ASSERT_EQ(copied.status, 0) << copied.err;
    fs::path partial = clientDir() / "current" / lnprefix(docs);
    fs::create_hard_link(partial / "big.dat", root / "witness");
    // Hours later nothing has moved.
    age({clientDir() / "lock", clientDir() / "current", partial}, 7);

    installClient("root=" + docs.string() + "\ncompress=0\n");
    expectOk(run({}));
    fs::path snap = snapshot("latest") / lnprefix(docs);
    EXPECT_TRUE(fs::equivalent(root / "witness", snap / "big.dat"));
    EXPECT_EQ(readFile(snap / "small.txt"), "small\n");
    EXPECT_LT(recordedSent(snapshot("latest")), 20000);
}

TEST_F(SshBackup, FailedFinishShowsTheServersReason) {
    fs::path docs = root / "docs";
    writeFile(docs / "a.txt", "alpha\n");
    // Something on the server drops the run's lock after the preparation.
    installClient("root=" + docs.string() + "\nprepare=rm " + (clientDir() / "lock").string() + "\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "exitcode 1: dunfeld_finished: no backup of pc1 is in progress")) << r.out;
    EXPECT_TRUE(contains(r.out, "server-side backup finish failed\nbackup failed\n")) << r.out;
}

using Standalone = Sandbox;

TEST_F(Standalone, BacksUpToALocalDirectoryWithoutTheServer) {
    fs::path docs = root / "docs", mail = root / "mail", dest = root / "dest";
    writeFile(docs / "a.txt", "alpha\n");
    writeFile(docs / "old.txt", "old\n");
    writeFile(mail / "inbox", "mail\n");
    fake("ssh");
    install("standalone=1\nbwlimit=0\nsyslog=0\nroot=" + docs.string() + " " + mail.string() + "\nbackupdir=" +
            dest.string() + "\n");
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "standalone mode - skipping server preparation\n"));
    EXPECT_TRUE(contains(r.out, "no server-side finishing\n"));
    EXPECT_EQ(readFile(dest / lnprefix(docs) / "a.txt"), "alpha\n");
    EXPECT_EQ(readFile(dest / lnprefix(mail) / "inbox"), "mail\n");

    // Standalone copies never delete.
    writeFile(docs / "a.txt", "alpha 2\n");
    fs::remove(docs / "old.txt");
    r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readFile(dest / lnprefix(docs) / "a.txt"), "alpha 2\n");
    EXPECT_EQ(readFile(dest / lnprefix(docs) / "old.txt"), "old\n");
    EXPECT_TRUE(calls("ssh").empty());
}

// Whether a Unix socket has a live listener.
bool answers(const fs::path& sock) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

TEST_F(SshBackup, AgentHoldsTheOnlyKeyForEveryLogin) {
    fs::path docs = root / "docs";
    writeFile(docs / "a.txt", "alpha\n");
    fs::path agentKey = makeKey("agent");
    ASSERT_NO_FATAL_FAILURE(authorize(agentKey));
    // ssh has only the public half of the agent's key: every login, the
    // preparation's included, needs the agent. A csh user's SHELL must not
    // change what the agent prints.
    fs::path agentPub = agentKey.string() + ".pub";
    fs::permissions(agentPub, fs::perms::owner_read | fs::perms::owner_write);
    writeSshConfig({agentPub});
    env["SHELL"] = "/bin/csh";

    installClient("root=" + docs.string() + "\nsshagent=" + agentKey.string() + "\n");
    auto agentDirs = [] {
        std::set<std::string> dirs;
        for (const auto& e : fs::directory_iterator("/tmp"))
            if (e.path().filename().string().starts_with("ssh-")) dirs.insert(e.path().string());
        return dirs;
    };
    const std::set<std::string> before = agentDirs();
    RunResult r = run({});
    expectOk(r);
    // Other tests' agents may come and go meanwhile: only a directory whose
    // agent no longer answers is one this run left behind.
    for (const auto& dir : agentDirs()) {
        if (before.count(dir)) continue;
        for (const auto& sock : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied))
            EXPECT_TRUE(answers(sock.path())) << "the agent's socket is left behind: " << sock.path();
    }
    EXPECT_TRUE(contains(r.out, "starting ssh-agent\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "failed to add ssh key")) << r.out;
    EXPECT_EQ(readFile(snapshot("latest") / lnprefix(docs) / "a.txt"), "alpha\n");

    auto fingerprint = [](const fs::path& key) {
        std::string line = runTool({"ssh-keygen", "-l", "-f", key.string()}).out;  // "256 SHA256:... comment (ED25519)"
        size_t from = line.find(' ') + 1;
        return line.substr(from, line.find(' ', from) - from);
    };
    std::string log = stopServer();
    EXPECT_TRUE(contains(log, "ssh2: ED25519 " + fingerprint(agentKey))) << log;
    EXPECT_FALSE(contains(log, "ssh2: ED25519 " + fingerprint(clientKey))) << log;

    // No agent of this run is left: each would carry the run's environment.
    for (const auto& proc : fs::directory_iterator("/proc")) {
        if (readFile(proc.path() / "comm") != "ssh-agent\n") continue;
        std::string environ = readFile(proc.path() / "environ");
        EXPECT_FALSE(contains(environ, std::string("FAKE_DIR=") + fakes.string() + '\0')) << proc.path();
    }
}

}  // namespace
}  // namespace e2e
