// A run that reports success has every file of every root in its snapshot,
// and a run that does not leaves the last good snapshot as it was: real ssh,
// rsync and server scripts, unconfined and through the gate.
#include <set>

#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

const fs::perms kExec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;

class Integrity : public SshServer, public ::testing::WithParamInterface<bool> {
protected:
    fs::path src;  // stands for the client's "/" through rootprefix

    fs::path clientDir() const { return backup / "pc1"; }
    fs::path snapshot(const std::string& ref) const { return fs::canonical(clientDir() / ref); }

    void SetUp() override {
        SshServer::SetUp();
        // Through the gate, this tree's own copy: tests elsewhere may replace
        // the one in /usr/sbin meanwhile.
        if (GetParam()) {
            fs::create_directories(root / "sbin");
            ToolResult r = runTool({"sh", SERVER_DIR "/install.sh", "-p", (root / "sbin").string(), "-u", user,
                                    "-k", clientKey.string() + ".pub", "-c", "pc1"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        src = root / "src";
        writeFile(src / "etc" / "hosts", "127.0.0.1 localhost\n");
        writeFile(src / "home" / "anna" / "letter.txt", "dear\n");
        writeFile(src / "mnt" / "data" / "big.bin", std::string(3000, 'b'));
        // The user's files named like the run's own, at the top of "/".
        for (const char* name : {"completed-without-errors", "rsync.stat", "run.record", "fileindex:home_anna",
                                 "fileindex:", "lock"})
            writeFile(src / name, std::string("the user's ") + name + "\n");
    }

    RunResult backupOf(const std::string& roots, const std::string& extra = "") {
        installClient("rootprefix=" + src.string() + "\nroot=" + roots + "\ncompress=0\n" + extra);
        return run({});
    }

    // "diff -r" of a source tree and its copy in a snapshot: empty when equal.
    static std::string differences(const fs::path& a, const fs::path& b) {
        ToolResult d = runTool({"diff", "-r", a.string(), b.string()});
        return d.status == 0 ? "" : d.out + d.err + " (status " + std::to_string(d.status) + ")";
    }

    // A fake rsync first on the client's PATH that fails every file-index copy.
    void failIndexCopies() {
        writeFile(app / "bin" / "rsync",
                  "#!/bin/sh\ncase \"$*\" in *fileindex:*) echo 'connection lost' >&2; exit 12 ;; esac\n"
                  "exec /usr/bin/rsync \"$@\"\n",
                  kExec);
    }
};

// "/" beside other roots, in both orders: each root whole in its own
// directory, the user's files named like the run's own kept as files of "/".
TEST_P(Integrity, SlashBesideOtherRootsKeepsEveryRootWhole) {
    for (const char* roots : {"/ /home/anna /mnt/data", "/home/anna /mnt/data /"}) {
        RunResult r = backupOf(roots);
        ASSERT_EQ(r.status, 0) << roots << "\n" << r.out << r.err;
        fs::path snap = snapshot("latest");
        // "/" leaves out the system's own /tmp, /mnt, ... as it always did.
        EXPECT_EQ(differences(src, snap / ":root"), "Only in " + (src / "mnt").string() + ": data\n (status 1)")
            << roots;
        EXPECT_EQ(differences(src / "home" / "anna", snap / "home_anna"), "") << roots;
        EXPECT_EQ(differences(src / "mnt" / "data", snap / "mnt_data"), "") << roots;
        for (const char* index : {"fileindex::root", "fileindex:home_anna", "fileindex:mnt_data"})
            EXPECT_TRUE(fs::is_regular_file(snap / index)) << roots << " " << index;
        EXPECT_TRUE(contains(readFile(snap / "rsync.stat"), "sent ")) << roots;
        EXPECT_TRUE(contains(readFile(snap / "run.record"), "root=:root//\n")) << roots << "\n" << r.out;
        // Only the run's own files and the roots' directories at the top.
        std::set<std::string> top;
        for (const auto& e : fs::directory_iterator(snap)) top.insert(e.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{":root", "home_anna", "mnt_data", "fileindex::root",
                                              "fileindex:home_anna", "fileindex:mnt_data",
                                              "completed-without-errors", "rsync.stat", "run.record"}))
            << roots;
    }
}

// A root named in any language backs up, is recorded under its own name,
// and restores from there.
TEST_P(Integrity, ARootWithANameInAnyLanguageIsRecordedAndRestores) {
    const std::string name = "/home/j\xc3\xbcrgen";
    writeFile(src / "home" / "j\xc3\xbcrgen" / "brief.txt", "liebe Anna\n");
    RunResult r = backupOf(name);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "keeps no record")) << r.out;
    fs::path snap = snapshot("latest");
    EXPECT_TRUE(contains(readFile(snap / "run.record"), "root=home_j\xc3\xbcrgen/" + name + "\n"))
        << readFile(snap / "run.record");
    EXPECT_EQ(readFile(snap / "home_j\xc3\xbcrgen" / "brief.txt"), "liebe Anna\n");
    fs::path to = root / "restored";
    RunResult back = run({"restore", name + "/brief.txt", to.string()});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(readFile(to / "brief.txt"), "liebe Anna\n") << back.out;
}

// A user's file named like the marker never makes a failed run complete.
TEST_P(Integrity, FailedRunStaysIncompleteWhateverTheUsersFilesAreCalled) {
    ASSERT_EQ(backupOf("/home/anna").status, 0);
    const fs::path good = snapshot("lastgood");
    RunResult r = backupOf("/ /no/such/root");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(snapshot("lastgood"), good);
    EXPECT_FALSE(fs::exists(snapshot("latest") / "completed-without-errors"));
}

// A root whose file index did not reach the server has failed: the run
// says so, and no later run loses that root's data.
TEST_P(Integrity, FailedIndexCopyFailsTheRunAndLosesNothing) {
    ASSERT_EQ(backupOf("/home/anna /mnt/data").status, 0);
    const fs::path good = snapshot("lastgood");
    failIndexCopies();
    RunResult failedRun = run({});
    EXPECT_EQ(failedRun.status, 1) << failedRun.out;
    EXPECT_TRUE(contains(failedRun.out, "copying the file index of ")) << failedRun.out;
    EXPECT_EQ(snapshot("lastgood"), good);
    EXPECT_EQ(differences(src / "mnt" / "data", good / "mnt_data"), "");
    fs::remove(app / "bin" / "rsync");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(differences(src / "home" / "anna", snapshot("lastgood") / "home_anna"), "");
    EXPECT_EQ(differences(src / "mnt" / "data", snapshot("lastgood") / "mnt_data"), "");
}

// What a killed run left in current/ is not part of the next complete
// snapshot: that holds exactly the roots of the run that completed it.
TEST_P(Integrity, LeftoversOfAKilledRunStayOutOfTheNextSnapshot) {
    ToolResult p = onServer("/usr/sbin/dunfeld_prepare daily pc1 backup && echo OK");
    ASSERT_TRUE(contains(p.out, "OK")) << p.err;
    writeFile(root / "half" / "part.txt", "half done\n");
    ToolResult t = rsyncToServer({"-r", (root / "half").string() + "/", user + "@127.0.0.1:backup/pc1/current/other/"});
    ASSERT_EQ(t.status, 0) << t.err;
    ASSERT_EQ(onServer("/usr/sbin/dunfeld_release pc1 backup && echo OK").status, 0);

    RunResult r = backupOf("/home/anna");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::path snap = snapshot("lastgood");
    EXPECT_FALSE(fs::exists(snap / "other"));
    EXPECT_EQ(differences(src / "home" / "anna", snap / "home_anna"), "");
}

INSTANTIATE_TEST_SUITE_P(Logins, Integrity, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Confined" : "Unconfined"; });

}  // namespace
}  // namespace e2e
