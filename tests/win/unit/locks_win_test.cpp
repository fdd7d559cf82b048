// What a killed run leaves behind, on Windows: the lock that tells a live run
// from a dead one (held by another process, dropped when it is killed), time
// limits that end a child's whole tree, and the checks made before anything
// of a dead run is touched.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "unit/seam_dir.h"

namespace {

std::string childExe() { return platform::nativePath(std::string(FAKES_DIR) + "/child.exe"); }

bool processEnded(DWORD pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return true;
    bool ended = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
}

class LocksWin : public SeamDirTest {};

TEST_F(LocksWin, OwnLockIsLiveAndTheNameIsNeverTakenTwice) {
    const std::string lock = at("run.lock");
    std::string err;
    ASSERT_TRUE(platform::createLockedFile(lock, platform::Access::Private, &err)) << err;
    EXPECT_FALSE(platform::createLockedFile(lock, platform::Access::Private, &err));  // exists
    EXPECT_FALSE(err.empty());
    bool ran = false;
    EXPECT_FALSE(platform::withLockOfDeadRun(lock, [&] { ran = true; }));
    EXPECT_FALSE(ran);
    // The lock covers no data: the run's own writes through another handle pass.
    write(lock, "pid 1\n");
    EXPECT_FALSE(platform::withLockOfDeadRun(at("missing.lock"), [&] { ran = true; }));
    EXPECT_FALSE(ran);
    // Locked under a name of its own first: nothing of that is left, after a
    // success or a failure.
    std::vector<std::string> names;
    ASSERT_TRUE(platform::listDir(dir, &names, &err)) << err;
    EXPECT_EQ(names, std::vector<std::string>{"run.lock"});
}

TEST_F(LocksWin, AnUnlockedFileIsDeadAndHeldWhileItsWorkRuns) {
    const std::string lock = at("old.lock");
    write(lock, "");
    int inner = -1;
    EXPECT_TRUE(platform::withLockOfDeadRun(lock, [&] {
        inner = platform::withLockOfDeadRun(lock, [] {}) ? 1 : 0;  // a second cleaner
    }));
    EXPECT_EQ(inner, 0);
    EXPECT_TRUE(platform::withLockOfDeadRun(lock, [] {}));  // released again
}

// Another process holds a live run's lock; a time limit kills it and with it
// the lock, which a cleaner then takes.
TEST_F(LocksWin, AKilledHolderLeavesItsLockDead) {
    const std::string lock = at("live.lock");
    platform::ChildSpec child;
    child.argv = {childExe(), "lock=" + lock, "sleep=60000"};
    child.out = platform::Output::Lines;
    child.timeLimit = 3;
    int whileAlive = -1;
    child.onLine = [&](std::string_view line) {
        if (line == "locked\n") whileAlive = platform::withLockOfDeadRun(lock, [] {}) ? 1 : 0;
    };
    platform::ChildResult r = platform::runChild(child);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(whileAlive, 0);
    bool cleaned = false;
    EXPECT_TRUE(platform::withLockOfDeadRun(lock, [&] { cleaned = true; }));
    EXPECT_TRUE(cleaned);
}

TEST_F(LocksWin, TimeLimitEndsTheWholeTreeAndSparesAQuickChild) {
    platform::ChildSpec child;
    child.argv = {childExe(), "spawn", "sleep=60000"};
    child.out = platform::Output::Capture;
    child.timeLimit = 2;
    platform::ChildResult r = platform::runChild(child);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, -1);
    DWORD grandchild = DWORD(std::strtoul(r.out.c_str(), nullptr, 10));
    ASSERT_NE(grandchild, 0u) << r.out;
    EXPECT_TRUE(processEnded(grandchild));

    child.argv = {childExe(), "print=quick", "exit=5"};
    child.timeLimit = 30;
    r = platform::runChild(child);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out, "quick\n");
}

TEST_F(LocksWin, OwnDirectoriesTempBaseAndRenamesThatNeverReplace) {
    EXPECT_TRUE(platform::ownDirectory(dir));
    EXPECT_FALSE(platform::ownDirectory(at("missing")));
    write(at("file"), "a");
    EXPECT_FALSE(platform::ownDirectory(at("file")));
    EXPECT_EQ(platform::directoryOf(dir), platform::directoryOf(platform::joinPath(platform::tempBase(), "x")));

    write(at("run_running.log"), "new");
    write(at("run_ok.log"), "old");
    EXPECT_FALSE(platform::renameNoReplace(at("run_running.log"), at("run_ok.log"), nullptr));
    EXPECT_TRUE(platform::exists(at("run_running.log")));
    EXPECT_EQ(read(at("run_ok.log")), "old");
    EXPECT_TRUE(platform::renameNoReplace(at("run_running.log"), at("run_2_ok.log"), nullptr));
    EXPECT_TRUE(platform::exists(at("run_2_ok.log")));
}

}  // namespace
