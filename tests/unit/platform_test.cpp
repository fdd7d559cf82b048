// The child-process seam: streams fed and drained together, every child reaped.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "platform/platform.h"

namespace {

TEST(RunChild, FeedsStdinWhileTheChildWrites) {
    // cat echoes as it reads: with 8 MiB in each direction a writer that
    // blocks on stdin before reading stdout would deadlock.
    platform::ChildSpec proc;
    proc.argv = {"cat"};
    proc.in = platform::Input::Feed;
    proc.input = std::string(8 << 20, 'x');
    proc.out = platform::Output::Capture;
    auto r = platform::runChild(proc);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), proc.input.size());
}

TEST(RunChild, ChildThatStopsReadingEarlyDoesNotKillUs) {
    platform::ChildSpec proc;
    proc.argv = {"/bin/sh", "-c", "head -c 10 >/dev/null; exit 4"};
    proc.in = platform::Input::Feed;
    proc.input = std::string(4 << 20, 'x');
    auto r = platform::runChild(proc);
    EXPECT_EQ(r.status, 4);
}

TEST(RunChild, StderrWithStdoutAndNullStdin) {
    platform::ChildSpec proc;
    proc.argv = {"/bin/sh", "-c", "echo out; echo err >&2; cat; echo end"};
    proc.out = platform::Output::Capture;
    proc.err = platform::ErrOutput::ToOutput;
    auto r = platform::runChild(proc);
    EXPECT_EQ(r.out, "out\nerr\nend\n");  // cat saw the null device, not our stdin
}

TEST(RunChild, LinesModeDeliversEveryLine) {
    std::vector<std::string> lines;
    platform::ChildSpec proc;
    proc.argv = {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; echo; printf 'b\\nc'"};
    proc.out = platform::Output::Lines;
    proc.onLine = [&](std::string_view l) { lines.emplace_back(l); };
    ASSERT_EQ(platform::runChild(proc).status, 0);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 100001u);  // longer than any read buffer, still one line
    EXPECT_EQ(lines[1], "b\n");
    EXPECT_EQ(lines[2], "c");
}

// However the child cuts its output into writes, and however the reader
// gathers them, every line arrives whole and in order.
TEST(RunChild, LinesModeKeepsLinesWholeWhateverTheWrites) {
    std::vector<std::string> numbered, cut(20, "x\n");
    for (int i = 0; i < 3000; ++i) numbered.push_back("chg=" + std::to_string(i) + "\n");
    cut.insert(cut.end(), {"abc\n", "de\n", "f"});
    struct Case {
        const char* name;
        const char* script;
        const std::vector<std::string>& expected;
    } cases[] = {
        {"a write per line", "i=0; while [ $i -lt 3000 ]; do echo chg=$i; i=$((i+1)); done", numbered},
        // Twenty lines apart first, so the reader is past its first few reads.
        {"lines cut across writes with pauses between",
         "i=0; while [ $i -lt 20 ]; do echo x; sleep 0.01; i=$((i+1)); done; "
         "printf ab; sleep 0.05; printf 'c\\nd'; sleep 0.05; printf 'e\\n'; sleep 0.05; printf f",
         cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        platform::ChildSpec proc;
        proc.argv = {"/bin/sh", "-c", c.script};
        proc.out = platform::Output::Lines;
        proc.onLine = [&](std::string_view l) { lines.emplace_back(l); };
        EXPECT_EQ(platform::runChild(proc).status, 0);
        EXPECT_EQ(lines, c.expected);
    }
}

TEST(RunChild, NotFoundIsNotStarted) {
    platform::ChildSpec proc;
    proc.argv = {"/nonexistent/program"};
    auto r = platform::runChild(proc);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.error.empty());
}

// With no descriptor left the pipes cannot be made: nothing starts, and the
// result says so and why.
TEST(RunChild, PipesThatCannotBeMadeStartNothing) {
    struct Case {
        const char* what;
        platform::Input in;
        platform::Output out;
        platform::ErrOutput err;
    } cases[] = {
        {"stdin fed", platform::Input::Feed, platform::Output::Null, platform::ErrOutput::Null},
        {"stdout captured", platform::Input::Null, platform::Output::Capture, platform::ErrOutput::Null},
        {"stderr captured", platform::Input::Null, platform::Output::Null, platform::ErrOutput::Capture},
    };
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    for (const auto& c : cases) {
        platform::ChildSpec proc;
        proc.argv = {"true"};
        proc.in = c.in;
        proc.input = "x";
        proc.out = c.out;
        proc.err = c.err;
        rlimit none = old;
        none.rlim_cur = 3;  // 0, 1 and 2 are taken
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        auto r = platform::runChild(proc);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
        EXPECT_FALSE(r.started) << c.what;
        EXPECT_TRUE(r.pipeFailed) << c.what;
        EXPECT_EQ(r.error, "Too many open files") << c.what;
        EXPECT_EQ(platform::runChild(proc).status, 0) << c.what;  // nothing left over
    }
}

TEST(Paths, JoinCleansAndConvertsBackslashes) {
    EXPECT_EQ(platform::joinPath("logs", "x_ok.log"), "logs/x_ok.log");
    EXPECT_EQ(platform::joinPath("/a/bin", ".."), "/a/");
    EXPECT_EQ(platform::joinPath("a\\b//", "./c"), "a/b/c");
    EXPECT_EQ(platform::nativePath("home\\SYSTEM"), "home/SYSTEM");
}

}  // namespace

namespace {

// A whole group: a time limit ends the child and what it started, and a child
// whose leftovers hold its output past the limit does not hold the caller.
TEST(RunChild, TimeLimitEndsTheWholeCommand) {
    platform::ChildSpec proc;
    proc.argv = {"/bin/sh", "-c", "sleep 60 & echo started; wait"};
    proc.out = platform::Output::Capture;
    proc.timeLimit = 0.5;
    auto r = platform::runChild(proc);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.out, "started\n");

    proc.argv = {"/bin/sh", "-c", "echo quick"};
    proc.timeLimit = 30;
    r = platform::runChild(proc);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
}

// A pid a child printed (ssh-agent's daemon) is ended when it is a process
// of this run, and never when it names a stranger.
TEST(KillProcess, OnlyProcessesThisRunStarted) {
    platform::adoptOrphans();
    platform::ChildSpec proc;
    proc.argv = {"/bin/sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"};
    proc.out = platform::Output::Capture;
    auto r = platform::runChild(proc);
    ASSERT_EQ(r.status, 0);
    const long orphan = std::stol(r.out);
    std::string err;
    EXPECT_TRUE(platform::killProcess(orphan, &err)) << err;
    EXPECT_FALSE(platform::killProcess(getppid(), &err));
    EXPECT_EQ(err, "not a process this run started: " + std::to_string(getppid()));
    EXPECT_FALSE(platform::killProcess(0, &err));
}

TEST(Locks, ALockedFileIsLiveUntilItsProcessEnds) {
    std::string dir;
    ASSERT_TRUE(platform::makeTempDir(&dir, nullptr));
    const std::string mine = dir + "/mine", theirs = dir + "/theirs", plain = dir + "/plain";
    std::string err;
    ASSERT_TRUE(platform::createLockedFile(mine, platform::Access::Private, &err)) << err;
    EXPECT_FALSE(platform::createLockedFile(mine, platform::Access::Private, &err));  // the name is taken
    EXPECT_EQ(err, "File exists");
    // A process that locked its file and ended.
    platform::ChildSpec proc;
    proc.argv = {"flock", theirs, "true"};
    ASSERT_EQ(platform::runChild(proc).status, 0);
    std::FILE* f = std::fopen(plain.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    struct Case {
        std::string path;
        bool dead;
    } cases[] = {{mine, false}, {theirs, true}, {plain, true}, {dir + "/missing", false}};
    for (const auto& c : cases) {
        bool ran = false;
        EXPECT_EQ(platform::withLockOfDeadRun(c.path, [&] { ran = true; }), c.dead) << c.path;
        EXPECT_EQ(ran, c.dead) << c.path;
    }
    platform::removeTree(dir);
}

// A stop stays pending for the rest of its process: this runs in a death
// test's child. Exit 0, or the number of the check that failed.
[[noreturn]] void pausesAroundAStop() {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    platform::installInterruptHandlers();
    std::raise(SIGTERM);
    if (!platform::interrupted() || platform::interruptName() != "signal 15") std::_Exit(1);
    Clock::time_point start = Clock::now();
    platform::sleepSeconds(30);  // a pause after the stop ends at once
    if (Clock::now() - start > 10s) std::_Exit(2);

    // During the final cleanup a further signal leaves the pause its time.
    platform::holdInterrupts();
    const pthread_t self = pthread_self();
    std::thread again([self] {
        std::this_thread::sleep_for(100ms);
        pthread_kill(self, SIGTERM);
    });
    start = Clock::now();
    platform::sleepSeconds(0.5);
    again.join();
    if (Clock::now() - start < 450ms) std::_Exit(3);
    std::_Exit(0);
}

TEST(InterruptsDeathTest, PausesEndAtAStopButNotDuringTheFinalCleanup) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(pausesAroundAStop(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
