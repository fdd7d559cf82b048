// A run that reports success has every file of every root in its snapshot;
// a setting with which it could not is refused before the server is touched.
#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

// Each test backs up the single root data under the fixture's root directory, and lastgood() gives
// the snapshot that a successful run leaves behind.
class Faithful : public SshServer {
protected:
    fs::path data;

    // The base SetUp runs first because root is used right after it, and a.txt means the root is
    // never empty.
    void SetUp() override {
        SshServer::SetUp();
        data = root / "data";
        writeFile(data / "a.txt", "alpha\n");
    }

    // fs::canonical follows the lastgood link to the snapshot it names and throws if that snapshot
    // does not exist, so comparing two results compares snapshots rather than link text.
    fs::path lastgood() const { return fs::canonical(backup / "pc1" / "lastgood"); }
};

TEST_F(Faithful, ARootKeepsItsOwnDirectoriesNamedLikeTheSystemsOnes) {
    // Each name matches a directory that systems commonly exclude, such as proc or tmp, and each
    // gets its own file, so a run that skipped any of them shows up in the diff.
    for (const char* dir : {"tmp", "mnt/photos", "proc", "sys", "var/tmp", "export/tmp"})
        writeFile(data / dir / "kept.txt", std::string(dir) + "\n");
    installClient("root=" + data.string() + "\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    // diff -r exits 0 only when both trees hold the same files with the same contents.
    ToolResult diff = runTool({"diff", "-r", data.string(), (lastgood() / lnprefix(data)).string()});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

TEST_F(Faithful, SettingsThatWouldFakeABackupStartNothing) {
    installClient("root=" + data.string() + "\n");
    // This first good run gives the snapshot that every refused case below must leave in place as
    // lastgood.
    ASSERT_EQ(run({}).status, 0);
    const fs::path before = lastgood();
    // The user case hands ssh a ProxyCommand that would create this file, so its absence at the
    // end shows ssh never received the option.
    const fs::path marker = root / "proxy-ran";
    struct Case { std::string line, said; };
    const std::vector<Case> cases = {
        {"extraargs=-n", "refusing -n in extraargs"},
        {"extraargs=-v --dry-run", "refusing --dry-run in extraargs"},
        {"extraargs=--list-only", "refusing --list-only in extraargs"},
        {"extraargs=--only-write-batch=b", "refusing --only-write-batch=b in extraargs"},
        {"extraargs=--read-batch=b", "refusing --read-batch=b in extraargs"},
        {"extraargs=--remove-source-files", "refusing --remove-source-files in extraargs"},
        {"extraargs=--compare-dest=/x", "refusing --compare-dest=/x in extraargs"},
        {"extraargs=--copy-dest=/x", "refusing --copy-dest=/x in extraargs"},
        {"extraargs=--link-dest=/x", "refusing --link-dest=/x in extraargs"},
        {"extraargs=-e ssh", "refusing -e in extraargs"},
        {"extraargs=--rsh=ssh", "refusing --rsh=ssh in extraargs"},
        {"extraargs=--rsync-path=x", "refusing --rsync-path=x in extraargs"},
        {"extraargs=--temp-dir=/t", "refusing --temp-dir=/t in extraargs"},
        {"extraargs=--partial-dir=p", "refusing --partial-dir=p in extraargs"},
        {"extraargs=--backup-dir=/b", "refusing --backup-dir=/b in extraargs"},
        {"extraargs=-M--dry-run", "refusing -M--dry-run in extraargs"},
        {"root=" + data.string() + " .", "refusing the root .: "},
        {"root=/..", "refusing the root /..: "},
        {"user=-oProxyCommand=touch " + marker.string(), "refusing the setting user: it begins with \"-\""},
        {"bwlimit=fast", "refusing bwlimit \"fast\""},
        {"owners=yes", "refusing owners \"yes\""},
        {"logdir=" + (root / "no" / "such").string(), "log directory " + (root / "no" / "such").string() + " cannot be used: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case writes the config anew: the valid root plus the one line under test.
        installClient("root=" + data.string() + "\n" + c.line + "\n");
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, c.said)) << r.out;
        // Without this text the run stopped before any step on the server began.
        EXPECT_FALSE(contains(r.out, "server-side preparing")) << r.out;
        // No current/ directory means no transfer was even begun for pc1.
        EXPECT_FALSE(fs::exists(backup / "pc1" / "current"));
        EXPECT_EQ(lastgood(), before);
    }
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Faithful, NoticesAboutTheSettingsReachTheSuccessMail) {
    fake("Mail");
    // notifyok asks for mail on success, steptimeout 5m is not a whole number, and colour is not a
    // known key, so the last two must each produce a notice.
    installClient("root=" + data.string() + "\nnotifyok=ops@example.org\nsteptimeout=5m\ncolour=blue\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string notice = "steptimeout \"5m\" is not a whole number of seconds from 1 to 999999: using 300\n";
    EXPECT_TRUE(contains(r.out, notice)) << r.out;
    auto mail = calls("Mail");
    // One run sends exactly one success mail, and its body must carry both notices.
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_TRUE(contains(mail[0].stdinText, notice)) << mail[0].stdinText;
    EXPECT_TRUE(contains(mail[0].stdinText, "unknown key \"colour\" has no effect\n")) << mail[0].stdinText;
}

}  // namespace
}  // namespace e2e
