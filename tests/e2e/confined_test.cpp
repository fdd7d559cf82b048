// Backups through a confined key: the client's key in authorized_keys runs
// only dunfeld_gate for its client, over the real sshd, with real rsync.
#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

// Test fixture that replaces the client's unrestricted authorized_keys line with one confined to
// pc1, so every test connects through the gate. Its helpers resolve the client's snapshot links
// and check that a run ended cleanly.
class Confined : public SshServer {
protected:
    void SetUp() override {
        SshServer::SetUp();
        // If the base server setup already failed, authorizing the key would act on a half-built
        // server, so the fixture stops here.
        if (HasFatalFailure()) return;
        // The unrestricted line of the same key gives way to the confined one.
        ASSERT_NO_FATAL_FAILURE(authorize(clientKey, "pc1"));
    }

    fs::path clientDir() const { return backup / "pc1"; }
    // canonical follows the link, such as latest, to the real snapshot directory, so snapshots
    // from different runs can be compared by path.
    fs::path snapshot(const std::string& ref) const { return fs::canonical(clientDir() / ref); }
    // Returns the link text unresolved, so two links compare equal only when they name the same
    // snapshot.
    std::string target(const std::string& ref) const { return fs::read_symlink(clientDir() / ref).string(); }
    std::string remote(const std::string& path) const { return user + "@127.0.0.1:" + path; }

    // The file index of the root `dir` in a snapshot, under either name it has had.
    static std::string index(const fs::path& snap, const fs::path& dir) {
        // Prefers the index file beside the root directories at the snapshot top, named with the
        // fileindex: prefix, and falls back to backupfileindex inside the root's own directory.
        fs::path beside = snap / lnprefix(dir) / "backupfileindex", above = snap / ("fileindex:" + lnprefix(dir));
        return readIndexFile(fs::exists(above) ? above : beside);
    }

    // A clean run exits 0 and reports backup done, and leaves neither the current work directory
    // nor the lock behind.
    void expectOk(const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "backup done\n")) << r.out;
        EXPECT_FALSE(fs::exists(clientDir() / "current"));
        EXPECT_FALSE(fs::exists(clientDir() / "lock"));
    }
};

TEST_F(Confined, InstallConfinesTheKeyAndWarnsAboutAnUnrestrictedOne) {
    std::string keyBlob = readFile(clientKey.string() + ".pub");
    std::string confined = "restrict,command=\"/usr/sbin/dunfeld_gate pc1\" " + keyBlob;
    // Exact equality shows the unrestricted line that the fixture first installed is gone, not
    // just shadowed.
    EXPECT_EQ(readFile(home / ".ssh" / "authorized_keys"), confined);
    ToolResult again = runTool({"sh", SERVER_DIR "/install.sh", "-u", user, "-k", clientKey.string() + ".pub", "-c", "pc1"});
    EXPECT_EQ(again.status, 0) << again.err;
    // Installing the same key again adds nothing and prints no warning.
    EXPECT_TRUE(contains(again.out, "added 0 key(s)")) << again.out;
    EXPECT_EQ(again.err, "");

    fs::path pull = makeKey("pull");
    ToolResult pulling = runTool({"sh", SERVER_DIR "/install.sh", "-u", user, "-k", pull.string() + ".pub", "-c",
                                  "pc2", "-f", "host.example"});
    EXPECT_EQ(pulling.status, 0) << pulling.err;
    // A key installed with -f gets agent-forwarding and passes -f host to the gate, appended after
    // the existing confined line.
    EXPECT_EQ(readFile(home / ".ssh" / "authorized_keys"),
              confined + "restrict,agent-forwarding,command=\"/usr/sbin/dunfeld_gate pc2 -f host.example\" " +
                  readFile(pull.string() + ".pub"));

    fs::path open = makeKey("open");
    ToolResult unrestricted = runTool({"sh", SERVER_DIR "/install.sh", "-u", user, "-k", open.string() + ".pub"});
    EXPECT_EQ(unrestricted.status, 0) << unrestricted.err;
    EXPECT_TRUE(contains(unrestricted.err, "warning: these keys may run any command as " + user)) << unrestricted.err;
    // Without -c the key is appended as is, on its own line, and the tool warns about it on
    // stderr.
    EXPECT_TRUE(readFile(home / ".ssh" / "authorized_keys").ends_with("\n" + readFile(open.string() + ".pub")));

    // The rejected names cover an option look-alike, a space, a quote, path traversal, leading and
    // trailing dots, and a newline.
    for (const char* bad : {"-x", "a b", "a\"b", "../x", "a..b", ".x", "x.", "a\nb"}) {
        ToolResult r = runTool({"sh", SERVER_DIR "/install.sh", "-u", user, "-k", open.string() + ".pub", "-c", bad});
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_TRUE(contains(r.err, "invalid client name")) << bad << r.err;
    }
    // Masking with perms::all drops the file type bits, so only the mode is compared with 0755.
    EXPECT_EQ(fs::status("/usr/sbin/dunfeld_gate").permissions() & fs::perms::all, fs::perms(0755));
}

TEST_F(Confined, BackupsAndRestoresWorkAsBefore) {
    fs::path docs = root / "docs", missing = root / "missing";
    const int files = 200;
    // 200 files of 1000 bytes; the letter is chosen by i % 26, so f1 holds 'b' repeated, which the
    // restore check below relies on.
    for (int i = 0; i < files; ++i) writeFile(docs / "d" / ("f" + std::to_string(i)), std::string(1000, 'a' + i % 26));
    writeFile(docs / "sub" / "b.txt", "beta\n");
    installClient("root=" + docs.string() + "\ncompress=0\n");
    expectOk(run({}));
    fs::path first = snapshot("latest");
    // After a successful run, latest and lastgood name the same snapshot.
    EXPECT_EQ(target("latest"), target("lastgood"));
    EXPECT_EQ(readFile(first / lnprefix(docs) / "sub" / "b.txt"), "beta\n");
    EXPECT_TRUE(contains(index(first, docs), "sub/b.txt\n"));
    // The byte count went to the client's own directory and from there into the snapshot.
    EXPECT_TRUE(readFile(first / "rsync.stat").starts_with("sent ")) << readFile(first / "rsync.stat");
    EXPECT_FALSE(fs::exists(home / "rsync.stat"));
    EXPECT_FALSE(fs::exists(clientDir() / "rsync.stat"));

    // The second run links every unchanged file to the first.
    writeFile(docs / "sub" / "b.txt", "beta 2\n");
    expectOk(run({}));
    fs::path second = snapshot("latest");
    // The link checks below compare these two paths, and they would prove nothing if both runs had
    // produced the same snapshot.
    ASSERT_NE(first, second);
    int linked = 0;
    for (int i = 0; i < files; ++i) {
        fs::path rel = fs::path(lnprefix(docs)) / "d" / ("f" + std::to_string(i));
        // equivalent is true only when both paths are the same inode, that is, hard links; the
        // bool adds 1 for each linked file.
        linked += fs::equivalent(first / rel, second / rel);
    }
    EXPECT_EQ(linked, files);
    // The changed file must be a fresh copy, not a link into the first snapshot.
    EXPECT_FALSE(fs::equivalent(first / lnprefix(docs) / "sub" / "b.txt", second / lnprefix(docs) / "sub" / "b.txt"));

    // A failing root fails the run; the good snapshot stays lastgood.
    installClient("root=" + docs.string() + " " + missing.string() + "\n");
    RunResult failed = run({});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(contains(failed.out, "backup failed for volume " + missing.string() + "\n")) << failed.out;
    // latest now names the failed snapshot, which lacks the success marker.
    EXPECT_FALSE(fs::exists(snapshot("latest") / "completed-without-errors"));
    EXPECT_EQ(snapshot("lastgood"), second);
    EXPECT_FALSE(fs::exists(clientDir() / "lock"));

    // Restores read the snapshots through the same key.
    fs::path back = root / "restored";
    // Remote paths are relative to the server user's home, and they still resolve under the
    // confined key.
    ToolResult one = rsyncToServer({"-a", remote("backup/pc1/lastgood/" + lnprefix(docs) + "/sub/b.txt"), back.string() + "/"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(readFile(back / "b.txt"), "beta 2\n");
    // first was canonicalized, so its last component is the snapshot's own directory name under
    // snapshots.
    std::string stamp = first.filename().string();
    ToolResult tree = rsyncToServer({"-a", remote("backup/pc1/snapshots/" + stamp + "/" + lnprefix(docs) + "/"),
                                     (back / "old").string()});
    EXPECT_EQ(tree.status, 0) << tree.err;
    EXPECT_EQ(readFile(back / "old" / "sub" / "b.txt"), "beta\n");
    EXPECT_EQ(readFile(back / "old" / "d" / "f1"), std::string(1000, 'b'));
}

// Backs up / under a rootprefix, storing it as :root. --fake-super, passed to the remote rsync
// through -M, keeps owners in extended attributes, and the second run must still hard-link
// unchanged files.
TEST_F(Confined, TheRootSlashWithOwnersKeptInExtendedAttributes) {
    fs::path data = root / "data";
    writeFile(data / "etc" / "hosts", "127.0.0.1 localhost\n");
    installClient("root=/\nrootprefix=" + data.string() + "\nextraargs=-pog --numeric-ids -M--fake-super\n");
    expectOk(run({}));
    expectOk(run({}));
    EXPECT_TRUE(
        fs::equivalent(snapshot("previous") / ":root" / "etc" / "hosts", snapshot("latest") / ":root" / "etc" / "hosts"));
}

TEST_F(Confined, RefusedAttemptsChangeNothing) {
    fs::path docs = root / "docs";
    writeFile(docs / "a.txt", "alpha\n");
    installClient("root=" + docs.string() + "\n");
    expectOk(run({}));
    std::string snap = target("latest");
    // Another client's area, and a run of this client in progress.
    ASSERT_EQ(asUser("mkdir -p backup/pc2/snapshots/T1/data backup/pc2/current && echo secret > "
                     "backup/pc2/snapshots/T1/data/secret && ln -s snapshots/T1 backup/pc2/latest").status, 0);
    // Leaves a pc1 run prepared but unfinished while every refused attempt below is tried.
    ToolResult prepared = onServer("/usr/sbin/dunfeld_prepare daily pc1 backup && echo OK");
    ASSERT_EQ(prepared.out, "OK\n") << prepared.err;

    // BatchMode keeps ssh from prompting, so a refused rsync fails instead of waiting for input.
    const std::string ssh = "/usr/bin/ssh -F " + sshConfig.string() + " -o BatchMode=yes ";
    const std::string at = user + "@127.0.0.1";
    fs::path stolen = root / "stolen";
    // Each case holds a label for failure messages, the command line, and text fed to stdin.
    struct Case {
        std::string what;
        std::vector<std::string> argv;
        std::string input;
    } cases[] = {
        {"a shell", {"/usr/bin/ssh", "-F", sshConfig.string(), "-T", at}, "rm -rf backup\n"},
        {"cat /etc/passwd", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "cat /etc/passwd"}, ""},
        {"ls", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "ls"}, ""},
        {"rm -rf", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "rm -rf backup/pc1/snapshots"}, ""},
        {"prepare for pc2", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "/usr/sbin/dunfeld_prepare daily pc2 backup && echo OK"}, ""},
        {"finish for pc2", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "/usr/sbin/dunfeld_finished pc2 backup && echo OK"}, ""},
        {";", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "true; rm -rf backup"}, ""},
        {"&&", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "true && rm -rf backup"}, ""},
        {"$(...)", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "touch $(rm -rf backup)"}, ""},
        {"a newline", {"/usr/bin/ssh", "-F", sshConfig.string(), at, "true\nrm -rf backup"}, ""},
        {"a quote", {"/usr/bin/ssh", "-F", sshConfig.string(), at,
                     "/usr/sbin/dunfeld_finished pc1 backup' && rm -rf backup && echo 'OK"}, ""},
        {"rsync into pc2", {"rsync", "-e", ssh, "-r", docs.string() + "/", at + ":backup/pc2/current/"}, ""},
        {"rsync into snapshots", {"rsync", "-e", ssh, "-r", docs.string() + "/", at + ":backup/pc1/" + snap + "/"}, ""},
        {"rsync into latest", {"rsync", "-e", ssh, "-r", docs.string() + "/", at + ":backup/pc1/latest/"}, ""},
        {"rsync reading pc2", {"rsync", "-e", ssh, "-r", at + ":backup/pc2/latest/data/", stolen.string()}, ""},
        {"rsync reading the login directory", {"rsync", "-e", ssh, "-r", at + ":.ssh/", stolen.string()}, ""},
        {"--link-dest outside", {"rsync", "-e", ssh, "-r", "--link-dest=../../../pc2/latest/data/", docs.string() + "/",
                                 at + ":backup/pc1/current/x/"}, ""},
        {"--remove-source-files", {"rsync", "-e", ssh, "-r", "--remove-source-files", at + ":backup/pc1/latest/",
                                   stolen.string()}, ""},
        {"a remote port forward", {"timeout", "30", "/usr/bin/ssh", "-F", sshConfig.string(), "-N", "-o",
                                   "ExitOnForwardFailure=yes", "-R", "0:127.0.0.1:" + std::to_string(port), at}, ""},
        {"a local port forward", {"timeout", "30", "/usr/bin/ssh", "-F", sshConfig.string(), "-W",
                                  "127.0.0.1:" + std::to_string(port), at}, ""},
    };
    // Every case is compared against this one state of the home tree, so a change made by any
    // attempt is caught at that attempt.
    const auto before = treeState(home);
    for (const auto& c : cases) {
        ToolResult r = runTool(c.argv, c.input);
        EXPECT_NE(r.status, 0) << c.what << "\n" << r.out << r.err;
        // The port forward cases run under timeout 30 because ssh -N would otherwise wait forever;
        // status 124 means the forward was allowed.
        EXPECT_NE(r.status, 124) << c.what << ": still running after 30 seconds";
        // root: would appear only if /etc/passwd had been read.
        EXPECT_FALSE(contains(r.out, "root:")) << c.what;
        EXPECT_EQ(treeState(home), before) << c.what;
    }
    EXPECT_FALSE(fs::exists(stolen / "secret"));
    // The run in progress can still finish.
    EXPECT_EQ(onServer("/usr/sbin/dunfeld_finished pc1 backup && echo OK").out, "OK\n");
    // snap was read before the prepare, so the first snapshot must still hold its file unchanged.
    EXPECT_EQ(readFile(clientDir() / snap / lnprefix(docs) / "a.txt"), "alpha\n");
}

}  // namespace
}  // namespace e2e
