// Backups as a user runs them: the program in its install tree, real ssh to a
// real sshd on 127.0.0.1, real rsync on both ends, and the server scripts in
// /usr/sbin.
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

    void expectOk(const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(onlyLog().filename().string().ends_with("_ok.log"));
        EXPECT_FALSE(fs::exists(clientDir() / "current"));
        EXPECT_FALSE(fs::exists(clientDir() / "lock"));
    }
};

TEST_F(SshBackup, FirstBackupOfSeveralRoots) {
    fs::path docs = root / "data" / "docs", photos = root / "data" / "photos";
    writeFile(docs / "a.txt", "alpha\n");
    writeFile(docs / "sub" / "b.txt", "beta\n");
    writeFile(photos / "p.raw", std::string(50000, 'p'));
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
    // Each root's file index lies beside its files; the run's byte count with the snapshot.
    EXPECT_TRUE(contains(readFile(snap / lnprefix(docs) / "backupfileindex"), "/sub/b.txt\n"));
    EXPECT_TRUE(contains(readFile(snap / lnprefix(photos) / "backupfileindex"), "/p.raw\n"));
    EXPECT_GT(recordedSent(snap), 0);
    EXPECT_FALSE(fs::exists(home / "rsync.stat"));
}

}  // namespace
}  // namespace e2e
