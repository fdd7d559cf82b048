// Snapshots on a copy-on-write file system: the backup directory is a btrfs
// made by the test on a loop device, the client's key goes through the gate,
// and current/ starts as a snapshot of latest. Beside it, the hard-link
// layout's answer to the same question: does a later run ever change an
// earlier snapshot?
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>

#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

// What a snapshot shows of a tree: every entry's kind, mode, time and
// content. Equal results: nothing there changed.
std::map<std::string, std::string> stateOf(const fs::path& dir) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (lstat(e.path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
        if (S_ISREG(st.st_mode)) what += " " + readFile(e.path());
        seen[fs::relative(e.path(), dir).string()] = what;
    }
    return seen;
}

// The physical extents of a file's data, as FIEMAP reports them.
std::string extentsOf(const fs::path& file) {
    ToolResult r = runTool({"filefrag", "-s", "-v", file.string()});
    std::string ranges;
    std::regex row(R"(^\s*\d+:\s*\d+\.\.\s*\d+:\s*(\d+)\.\.\s*(\d+):)");
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) ranges += m[1].str() + ".." + m[2].str() + " ";
    }
    return ranges;
}

ino_t inodeOf(const fs::path& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class Snapshots : public SshServer {
protected:
    fs::path data;  // the client's root
    std::string fsWarning;  // what install.sh said about the file system

    fs::path clientDir() const { return backup / "pc1"; }
    fs::path snapshot(const std::string& ref) const { return fs::canonical(clientDir() / ref); }
    static bool isSubvolume(const fs::path& p) { return inodeOf(p) == 256; }

    void SetUp() override {
        SshServer::SetUp();
        data = root / "data";
    }

    void TearDown() override {
        if (mounted) runTool({"umount", "-l", backup.string()});
        SshServer::TearDown();
    }

    // Puts the backup directory on a fresh btrfs. Skips the test where the
    // kernel or the machine cannot.
    void mountBtrfs(const std::string& options = "user_subvol_rm_allowed") {
        if (!contains(readFile("/proc/filesystems"), "\tbtrfs\n"))
            GTEST_SKIP() << "the kernel has no btrfs: the copy-on-write back end is not tested here";
        if (runTool({"sh", "-c", "command -v mkfs.btrfs"}).status != 0)
            GTEST_SKIP() << "mkfs.btrfs is missing (apt-get install btrfs-progs): the copy-on-write back end is not tested";
        fs::path image = root / "btrfs.img";
        if (!fs::exists(image)) {
            ASSERT_EQ(runTool({"truncate", "-s", "400M", image.string()}).status, 0);
            ToolResult made = runTool({"mkfs.btrfs", "-q", image.string()});
            ASSERT_EQ(made.status, 0) << made.err;
        }
        ToolResult m = runTool({"mount", "-o", "loop," + options, image.string(), backup.string()});
        if (m.status != 0) GTEST_SKIP() << "no loop device to mount a btrfs on: " << m.err;
        mounted = true;
        ASSERT_EQ(runTool({"chown", user + ":", backup.string()}).status, 0);
        fs::permissions(backup, fs::perms::owner_all);
    }

    void unmount() {
        ASSERT_EQ(runTool({"umount", backup.string()}).status, 0);
        mounted = false;
    }

    // The client's key goes through the gate, confined to pc1. The gate and
    // the scripts it runs are this tree's own copies: tests elsewhere may
    // replace those in /usr/sbin meanwhile.
    void confine() {
        fs::create_directories(root / "sbin");
        ToolResult r = runTool({"sh", SERVER_SCRIPTS "/install.sh", "-p", (root / "sbin").string(), "-u", user, "-k",
                                clientKey.string() + ".pub", "-c", "pc1"});
        ASSERT_EQ(r.status, 0) << r.err;
        fsWarning = r.out + r.err;
    }

    void backupOk(const std::string& conf = "") {
        installClient("root=" + data.string() + "\ncompress=0\nextraargs=-p\n" + conf);
        RunResult r = run({});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_FALSE(fs::exists(clientDir() / "current"));
    }

    // The steps a run sends, taken by hand: every root in `roots` (a
    // directory below root/src, "" for the root "/", which lands in :root/
    // and comes from root/slash) is copied with the client's references and
    // gets its file index beside it; a complete run marks the snapshot and
    // records the roots it wrote (unless `record` is false, as an older
    // client would).
    static std::string dirOf(const std::string& name) { return name.empty() ? ":root" : name; }
    void prepareByHand() {
        ToolResult p = onServer("/usr/sbin/dunfeld_prepare daily pc1 backup && echo OK");
        ASSERT_TRUE(contains(p.out, "OK")) << p.err;
        lastPrepare = p.err;
    }
    void transferByHand(const std::vector<std::string>& roots) {
        std::string remote = user + "@127.0.0.1:backup/pc1/current/";
        for (const auto& name : roots) {
            std::string dir = dirOf(name) + "/";
            fs::path source = name.empty() ? root / "slash" : root / "src" / name;
            ToolResult t = rsyncToServer({"-rliitv", "-H", "--link-dest=../../latest/" + dir,
                                          "--link-dest=../../previous/" + dir, "--link-dest=../../lastgood/" + dir,
                                          "--delete", source.string() + "/", remote + dir});
            ASSERT_EQ(t.status, 0) << t.err;
            writeFile(root / "index", "/" + name + "\n");
            ToolResult i = rsyncToServer({(root / "index").string(), remote + "fileindex:" + dirOf(name)});
            ASSERT_EQ(i.status, 0) << i.err;
        }
    }
    void finishByHand(bool complete, const std::vector<std::string>& roots = {}, bool record = true) {
        if (complete) {
            ASSERT_EQ(onServer("touch backup/pc1/current/completed-without-errors").status, 0);
        }
        if (record) {
            std::string fields = complete ? " result=complete" : " result=incomplete";
            for (const auto& name : roots) fields += " root=" + dirOf(name) + "//" + name;
            ToolResult rec = onServer("/usr/sbin/dunfeld_record pc1 backup format=1" + fields + " && echo OK");
            ASSERT_TRUE(contains(rec.out, "OK")) << rec.err;
        }
        ToolResult f = onServer("/usr/sbin/dunfeld_finished pc1 backup && echo OK");
        ASSERT_TRUE(contains(f.out, "OK")) << f.err;
        lastFinish = f.err;
    }
    void runByHand(const std::vector<std::string>& roots, bool complete, bool record = true) {
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        ASSERT_NO_FATAL_FAILURE(transferByHand(roots));
        ASSERT_NO_FATAL_FAILURE(finishByHand(complete, roots, record));
    }

    std::set<std::string> topOf(const fs::path& dir) const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    }

    std::string lastPrepare, lastFinish;

    // An unfinished run linked or copied every file into current/; then a
    // file's mode changes, and the next run goes on with that current/.
    void modeChangeAfterAnUnfinishedRun() {
        writeFile(data / "f", std::string(20000, 'f'));
        writeFile(data / "g", "g\n");
        fs::permissions(data / "f", fs::perms(0644));
        ASSERT_NO_FATAL_FAILURE(backupOk());
        fs::path first = snapshot("latest");
        ASSERT_NO_FATAL_FAILURE(prepareByHand());
        std::string remote = user + "@127.0.0.1:backup/pc1/current/" + lnprefix(data) + "/";
        ToolResult t = rsyncToServer({"-rliitv", "-p", "-H", "--link-dest=../../latest/" + lnprefix(data) + "/",
                                      data.string() + "/", remote});
        ASSERT_EQ(t.status, 0) << t.err;
        auto before = stateOf(first);
        // Dead; its lock is removed by hand.
        fs::remove(clientDir() / "lock");

        fs::permissions(data / "f", fs::perms(0600));
        ASSERT_NO_FATAL_FAILURE(backupOk());
        fs::path second = snapshot("latest");
        ASSERT_NE(first, second);
        EXPECT_EQ(stateOf(first), before);
        EXPECT_EQ(fs::status(first / lnprefix(data) / "f").permissions() & fs::perms::all, fs::perms(0644));
        EXPECT_EQ(fs::status(second / lnprefix(data) / "f").permissions() & fs::perms::all, fs::perms(0600));
        EXPECT_EQ(readFile(second / lnprefix(data) / "f"), std::string(20000, 'f'));

        // And in an ordinary run.
        before = stateOf(second);
        fs::permissions(data / "f", fs::perms(0640));
        ASSERT_NO_FATAL_FAILURE(backupOk());
        EXPECT_EQ(stateOf(second), before);
        EXPECT_EQ(fs::status(snapshot("latest") / lnprefix(data) / "f").permissions() & fs::perms::all, fs::perms(0640));
    }

private:
    bool mounted = false;
};

TEST_F(Snapshots, UnchangedFilesShareTheirDataAndChangesLeaveTheLastSnapshotAlone) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    EXPECT_TRUE(contains(fsWarning, "snapshots of clients confined with -c are btrfs subvolumes")) << fsWarning;
    for (int i = 0; i < 200; ++i) writeFile(data / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)),
                                           std::string(9000, char('a' + i % 26)));
    writeFile(data / "changed", std::string(9000, 'c'));
    writeFile(data / "mode", std::string(9000, 'm'));
    fs::permissions(data / "mode", fs::perms(0644));
    ASSERT_NO_FATAL_FAILURE(backupOk());
    fs::path first = snapshot("latest");
    const fs::path rel = lnprefix(data);
    EXPECT_TRUE(isSubvolume(first)) << first;
    auto before = stateOf(first);
    std::string changedExtents = extentsOf(first / rel / "changed");
    ASSERT_NE(changedExtents, "");

    writeFile(data / "changed", std::string(9000, 'C'));
    fs::permissions(data / "mode", fs::perms(0600));
    ASSERT_NO_FATAL_FAILURE(backupOk());
    fs::path second = snapshot("latest");
    ASSERT_NE(first, second);
    EXPECT_TRUE(isSubvolume(second));

    // Unchanged files were not written again: their data is the first snapshot's.
    int shared = 0, files = 0;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        if (!e.is_regular_file() || e.path().filename() == "changed") continue;
        ++files;
        fs::path r = rel / fs::relative(e.path(), data);
        std::string a = extentsOf(first / r);
        if (!a.empty() && a == extentsOf(second / r)) ++shared;
    }
    EXPECT_EQ(shared, files);
    // The changed file and the mode change live in the new snapshot only.
    EXPECT_EQ(stateOf(first), before);
    EXPECT_EQ(extentsOf(first / rel / "changed"), changedExtents);
    EXPECT_EQ(readFile(second / rel / "changed"), std::string(9000, 'C'));
    EXPECT_NE(extentsOf(second / rel / "changed"), changedExtents);
    EXPECT_EQ(fs::status(second / rel / "mode").permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(extentsOf(second / rel / "mode"), extentsOf(first / rel / "mode"));
    // The last run's records do not travel into the next snapshot.
    EXPECT_NE(readFile(first / "rsync.stat"), "");
    EXPECT_NE(readFile(second / "rsync.stat"), readFile(first / "rsync.stat"));

    // Finished snapshots are read-only, for the backup user and for root.
    for (const auto& dir : {first, second}) {
        ToolResult asOwner = asUser("touch " + (dir / rel / "new").string());
        EXPECT_NE(asOwner.status, 0);
        EXPECT_TRUE(contains(asOwner.err, "Read-only file system")) << asOwner.err;
        EXPECT_NE(runTool({"chmod", "777", (dir / rel / "mode").string()}).status, 0);
    }
    EXPECT_EQ(stateOf(first), before);
}

// A finish keeps current/ as .next.NAME beside the read-only snapshot NAME;
// the next run goes on there, where the files' inodes are still cached. A
// kept copy whose snapshot is no longer latest is of no use and goes.
TEST_F(Snapshots, TheNextRunGoesOnInTheCopyTheLastRunKeptOfLatest) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    auto kept = [&] {
        std::set<std::string> names;
        for (const auto& name : topOf(clientDir()))
            if (name.starts_with(".next.")) names.insert(name);
        return names;
    };
    auto deviceOf = [](const fs::path& p) {
        struct stat st {};
        return lstat(p.c_str(), &st) == 0 ? st.st_dev : dev_t(0);
    };
    writeFile(root / "src" / "a" / "f", "1\n");
    ASSERT_NO_FATAL_FAILURE(runByHand({"a"}, true));
    const std::string first = snapshot("latest").filename().string();
    ASSERT_EQ(kept(), (std::set<std::string>{".next." + first}));
    const fs::path copy = clientDir() / (".next." + first);
    EXPECT_TRUE(isSubvolume(copy));
    EXPECT_EQ(readFile(copy / "a" / "f"), "1\n");
    EXPECT_FALSE(fs::exists(copy / "completed-without-errors"));
    const dev_t copyDevice = deviceOf(copy);

    ASSERT_NO_FATAL_FAILURE(prepareByHand());
    EXPECT_EQ(deviceOf(clientDir() / "current"), copyDevice);
    EXPECT_TRUE(kept().empty());
    writeFile(root / "src" / "a" / "f", "2\n");
    ASSERT_NO_FATAL_FAILURE(transferByHand({"a"}));
    ASSERT_NO_FATAL_FAILURE(finishByHand(true, {"a"}));
    const std::string second = snapshot("latest").filename().string();
    EXPECT_EQ(kept(), (std::set<std::string>{".next." + second}));
    EXPECT_EQ(readFile(clientDir() / "snapshots" / first / "a" / "f"), "1\n");
    EXPECT_EQ(readFile(clientDir() / "snapshots" / second / "a" / "f"), "2\n");

    // latest is set back by hand: the copy of the newer snapshot is not used.
    ASSERT_EQ(asUser("ln -sfn snapshots/" + first + " " + (clientDir() / "latest").string()).status, 0);
    ASSERT_NO_FATAL_FAILURE(prepareByHand());
    EXPECT_TRUE(kept().empty());
    EXPECT_EQ(readFile(clientDir() / "current" / "a" / "f"), "1\n");
    ASSERT_NO_FATAL_FAILURE(finishByHand(false));

    // Nor when the server switches to hard links.
    ASSERT_NO_FATAL_FAILURE(runByHand({"a"}, true));
    ASSERT_EQ(kept().size(), 1u);
    writeFile(backup / "dunfeld.conf", "subvolumes=0\n");
    ASSERT_NO_FATAL_FAILURE(prepareByHand());
    EXPECT_TRUE(kept().empty());
    EXPECT_FALSE(isSubvolume(clientDir() / "current"));
}

TEST_F(Snapshots, ModeChangeAfterAnUnfinishedRunLeavesTheSnapshotAloneWithSubvolumes) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    modeChangeAfterAnUnfinishedRun();
    EXPECT_TRUE(isSubvolume(snapshot("latest")));
}

// Hard links: the unfinished run's current/ holds links into latest, and
// rsync would change the mode of latest's copy through them.
TEST_F(Snapshots, ModeChangeAfterAnUnfinishedRunLeavesTheSnapshotAloneWithHardLinks) {
    ASSERT_NO_FATAL_FAILURE(confine());
    modeChangeAfterAnUnfinishedRun();
    EXPECT_FALSE(isSubvolume(snapshot("latest")));
}

TEST_F(Snapshots, AKeyWithoutTheGateKeepsHardLinksOnBtrfs) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    writeFile(data / "f", std::string(9000, 'f'));
    ASSERT_NO_FATAL_FAILURE(backupOk());
    ASSERT_NO_FATAL_FAILURE(backupOk());
    fs::path rel = lnprefix(data);
    EXPECT_FALSE(isSubvolume(snapshot("latest")));
    EXPECT_TRUE(fs::equivalent(snapshot("latest") / rel / "f", snapshot("previous") / rel / "f"));
}

TEST_F(Snapshots, RetentionDeletesSubvolumesWithOrWithoutTheMountOption) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    writeFile(backup / "dunfeld.conf", "keep=1\n");
    writeFile(data / "ro" / "f", "f\n");
    fs::permissions(data / "ro", fs::perms(0555));
    std::vector<fs::path> made;
    for (int i = 0; i < 3; ++i) {
        writeFile(data / "n", std::to_string(i));
        ASSERT_NO_FATAL_FAILURE(backupOk());
        made.push_back(snapshot("latest"));
    }
    // keep=1, and previous is kept for the references.
    EXPECT_FALSE(fs::exists(made[0]));
    EXPECT_EQ(topOf(clientDir() / "snapshots"), (std::set<std::string>{made[1].filename(), made[2].filename()}));

    // Without user_subvol_rm_allowed the owner may not delete a subvolume:
    // its files go one by one, then the empty subvolume.
    ASSERT_NO_FATAL_FAILURE(unmount());
    ASSERT_NO_FATAL_FAILURE(mountBtrfs("defaults"));
    ASSERT_NO_FATAL_FAILURE(confine());
    EXPECT_TRUE(contains(fsWarning, "not mounted with user_subvol_rm_allowed")) << fsWarning;
    writeFile(data / "n", "3");
    ASSERT_NO_FATAL_FAILURE(backupOk());
    EXPECT_FALSE(fs::exists(made[1]));
    EXPECT_EQ(topOf(clientDir() / "snapshots"), (std::set<std::string>{made[2].filename(), snapshot("latest").filename()}));
    EXPECT_TRUE(isSubvolume(snapshot("latest")));
    fs::permissions(data / "ro", fs::perms(0755));
}

TEST_F(Snapshots, ARootThatLeftTheConfigurationLeavesTheNextCompleteSnapshot) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    writeFile(root / "src" / "a" / "f", "a\n");
    writeFile(root / "src" / "b" / "f", "b\n");
    writeFile(root / "slash" / "etc" / "f", "slash\n");
    const std::string marker = "completed-without-errors", record = "run.record";

    ASSERT_NO_FATAL_FAILURE(runByHand({"", "a", "b"}, true));
    EXPECT_EQ(topOf(snapshot("latest")), (std::set<std::string>{":root", "a", "b", "fileindex::root", "fileindex:a",
                                                                "fileindex:b", marker, record}));
    // An incomplete run may have stopped before a root: everything stays.
    ASSERT_NO_FATAL_FAILURE(runByHand({"a", "b"}, false));
    EXPECT_TRUE(fs::exists(snapshot("latest") / ":root" / "etc" / "f"));
    // A complete run keeps exactly the roots its record names.
    ASSERT_NO_FATAL_FAILURE(runByHand({"", "a"}, true));
    EXPECT_TRUE(contains(lastFinish, "b left the snapshot")) << lastFinish;
    EXPECT_EQ(topOf(snapshot("latest")),
              (std::set<std::string>{":root", "a", "fileindex::root", "fileindex:a", marker, record}));
    ASSERT_NO_FATAL_FAILURE(runByHand({"a"}, true));
    EXPECT_TRUE(contains(lastFinish, ":root left the snapshot")) << lastFinish;
    EXPECT_EQ(topOf(snapshot("latest")), (std::set<std::string>{"a", "fileindex:a", marker, record}));
    EXPECT_EQ(readFile(snapshot("latest") / "a" / "f"), "a\n");
    ASSERT_NO_FATAL_FAILURE(runByHand({"a", "b"}, true));
    EXPECT_EQ(readFile(snapshot("latest") / "b" / "f"), "b\n");
    // Without a record of the run (an older client) nothing is removed: an
    // index's age says nothing about what the run meant to write.
    ASSERT_NO_FATAL_FAILURE(runByHand({"a"}, true, false));
    EXPECT_EQ(readFile(snapshot("latest") / "b" / "f"), "b\n");
    ASSERT_NO_FATAL_FAILURE(runByHand({"a"}, true));
    EXPECT_TRUE(contains(lastFinish, "b left the snapshot")) << lastFinish;
    EXPECT_EQ(topOf(snapshot("latest")), (std::set<std::string>{"a", "fileindex:a", marker, record}));
    // The snapshots these runs made are untouched.
    EXPECT_EQ(readFile(snapshot("previous") / "b" / "f"), "b\n");
}

TEST_F(Snapshots, AnUnfinishedSnapshotIsTakenUpByTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    writeFile(root / "src" / "a" / "f", "a\n");
    ASSERT_NO_FATAL_FAILURE(runByHand({"a"}, true));
    writeFile(root / "src" / "a" / "g", "g\n");
    ASSERT_NO_FATAL_FAILURE(prepareByHand());
    ASSERT_NO_FATAL_FAILURE(transferByHand({"a"}));
    ASSERT_TRUE(isSubvolume(clientDir() / "current"));
    fs::path g = clientDir() / "current" / "a" / "g";
    ASSERT_EQ(readFile(g), "g\n");
    fs::remove(clientDir() / "lock");  // the run died; its lock is removed by hand

    ASSERT_NO_FATAL_FAILURE(prepareByHand());
    EXPECT_TRUE(contains(lastPrepare, "going on with the unfinished snapshot")) << lastPrepare;
    EXPECT_EQ(readFile(g), "g\n");
    ino_t kept = inodeOf(g);
    ASSERT_NO_FATAL_FAILURE(transferByHand({"a"}));
    EXPECT_EQ(inodeOf(g), kept);  // not sent again
    ASSERT_NO_FATAL_FAILURE(finishByHand(true, {"a"}));
    EXPECT_EQ(readFile(snapshot("latest") / "a" / "g"), "g\n");
    EXPECT_FALSE(fs::exists(snapshot("previous") / "a" / "g"));
}

}  // namespace
}  // namespace e2e
