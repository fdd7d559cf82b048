// Snapshots on a copy-on-write file system: the backup directory is a btrfs
// made by the test on a loop device, the client's key goes through the gate,
// and current/ starts as a snapshot of latest. Beside it, the hard-link
// layout's answer to the same question: does a later run ever change an
// earlier snapshot?
#include "e2e/snapshots_fixture.h"

namespace e2e {
namespace {

TEST_F(Snapshots, UnchangedFilesShareTheirDataAndChangesLeaveTheLastSnapshotAlone) {
    ASSERT_NO_FATAL_FAILURE(mountBtrfs());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(confine());
    EXPECT_TRUE(contains(fsWarning, "snapshots of clients confined with -c are btrfs subvolumes")) << fsWarning;
    for (int i = 0; i < 200; ++i) writeFile(data / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i)),
                                           std::string(9000, char('a' + i % 26)));
    writeFile(data / "changed", std::string(9000, 'c'));
    age({data / "changed"}, 1);  // its rewrite below must not fall in the same second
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
    writeFile(root / "src" / "a" / "f", "two\n");  // another size: in the same second rsync would see no change
    ASSERT_NO_FATAL_FAILURE(transferByHand({"a"}));
    ASSERT_NO_FATAL_FAILURE(finishByHand(true));
    const std::string second = snapshot("latest").filename().string();
    EXPECT_EQ(kept(), (std::set<std::string>{".next." + second}));
    EXPECT_EQ(readFile(clientDir() / "snapshots" / first / "a" / "f"), "1\n");
    EXPECT_EQ(readFile(clientDir() / "snapshots" / second / "a" / "f"), "two\n");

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
    shareLogins = false;  // the steps as separate logins, as an older client sends them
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
    ASSERT_NO_FATAL_FAILURE(finishByHand(true));
    EXPECT_EQ(readFile(snapshot("latest") / "a" / "g"), "g\n");
    EXPECT_FALSE(fs::exists(snapshot("previous") / "a" / "g"));
}

}  // namespace
}  // namespace e2e
