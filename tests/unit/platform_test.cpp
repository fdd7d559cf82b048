// The child-process seam: streams fed and drained together, every child reaped.
#include <gtest/gtest.h>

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
    platform::runChild(proc);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 100001u);  // longer than any read buffer, still one line
    EXPECT_EQ(lines[1], "b\n");
    EXPECT_EQ(lines[2], "c");
}

TEST(RunChild, NotFoundIsNotStarted) {
    platform::ChildSpec proc;
    proc.argv = {"/nonexistent/program"};
    auto r = platform::runChild(proc);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.error.empty());
}

TEST(Paths, JoinCleansAndConvertsBackslashes) {
    EXPECT_EQ(platform::joinPath("logs", "x_ok.log"), "logs/x_ok.log");
    EXPECT_EQ(platform::joinPath("/a/bin", ".."), "/a/");
    EXPECT_EQ(platform::joinPath("a\\b//", "./c"), "a/b/c");
    EXPECT_EQ(platform::nativePath("home\\SYSTEM"), "home/SYSTEM");
}

}  // namespace
