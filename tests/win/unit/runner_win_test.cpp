// The runners against child.exe: exit codes, both streams, the per-item
// count with its progress lines, megabytes on stderr.
#include <gtest/gtest.h>

#include "logexec/logsink.h"
#include "logexec/runner.h"
#include "platform/platform.h"
#include "run/configstore.h"

namespace {

// Native path to the fake child.exe that these runner tests drive.
std::string childExe() { return platform::nativePath(std::string(FAKES_DIR) + "/child.exe"); }

class RunnerWin : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from the default configuration with syslog off, debug level zero and an
        // empty logText, so the log expectations see only that test's lines.
        config = defaultConfig();
        config["syslog"] = "false";
        debuglevel = 0;
        logText.clear();
    }
    // Puts child.exe in front of the steps and runs them through execlogout, returning the status
    // it gives.
    static int run(Argv steps) {
        steps.insert(steps.begin(), childExe());
        return execlogout(1, "test", steps);
    }
};

TEST_F(RunnerWin, ExitCodesAndAMissingProgram) {
    EXPECT_EQ(run({"exit=0"}), 0);
    EXPECT_EQ(run({"exit=3"}), 3);
    // execlogout also leaves the child's status in exitCode.
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(execlog(1, "", {childExe(), "exit=7"}), 7);
    // A program that cannot be started gives -1 from both runners.
    EXPECT_EQ(execlogout(1, "x", {"no-such-program-here", "a"}), -1);
    EXPECT_EQ(execlog(1, "", {"no-such-program-here"}), -1);
}

TEST_F(RunnerWin, CapturesBothStreams) {
    EXPECT_EQ(run({"print=a", "err=4", "raw=b"}), 0);
    // The child's stdout is "a\n" followed by "b" with no newline, and results() keeps that exact
    // text.
    EXPECT_EQ(results(), "a\nb");
    EXPECT_EQ(results(Stream::Err), "eeee");
}

TEST_F(RunnerWin, CountsChgLinesWithProgressEveryThousand) {
    struct Case { const char* lines; const char* log; };
    const Case cases[] = {
        {"lines=0", ""},
        {"lines=999", "final file count: 999\n"},
        {"lines=2001", "file count: 1000\nfile count: 2000\nfinal file count: 2001\n"},
    };
    // A progress line is logged at every 1000 lines and a final count at the end, so 2001 lines
    // gives entries at 1000 and 2000 and then the total, while zero lines logs nothing.
    for (const auto& c : cases) {
        logText.clear();
        run({c.lines});
        EXPECT_EQ(logText, c.log) << c.lines;
    }
}

TEST_F(RunnerWin, MegabytesOnStderrBeforeStdoutDoNotDeadlock) {
    EXPECT_EQ(run({"err=4194304", "print=done"}), 0);
    EXPECT_EQ(results(Stream::Err).size(), 4194304u);
    EXPECT_EQ(results(), "done\n");
}

}  // namespace
