// The runners against real children started through /bin/sh.
#include <gtest/gtest.h>

#include "logexec/logsink.h"
#include "logexec/runner.h"
#include "run/configstore.h"

namespace {

// Each test starts from the default config with syslog off, debuglevel 0 and an empty logText,
// because these globals carry over from one test to the next.
class Runner : public ::testing::Test {
protected:
    void SetUp() override {
        config = defaultConfig();
        config["syslog"] = "false";
        debuglevel = 0;
        logText.clear();
    }
    // Runs a script through /bin/sh -c with execlogout. The tests below show it captures both
    // streams for results() and returns the exit code, or -1 when the child dies of a signal or
    // cannot start.
    static int sh(const std::string& script) { return execlogout(1, "test", {"/bin/sh", "-c", script}); }
};

TEST(OutputWindowTest, KeepsTheNewestLinesCutByAHundred) {
    struct Case { int lines; int first; int last; };
    const Case cases[] = {{0, 0, 0}, {199, 1, 199}, {200, 100, 200}, {299, 100, 299}, {300, 200, 300}, {1000, 900, 1000}};
    for (const auto& c : cases) {
        OutputWindow w;
        for (int i = 1; i <= c.lines; ++i) w.add(std::to_string(i) + "\n");
        std::string expected;
        // Without the lines > 0 guard, the empty case (first = last = 0) would expect "0\n"
        // instead of nothing.
        for (int i = c.first; c.lines > 0 && i <= c.last; ++i) expected += std::to_string(i) + "\n";
        EXPECT_EQ(w.text(), expected) << c.lines << " lines";
    }
}

TEST_F(Runner, ExitCodes) {
    EXPECT_EQ(sh("exit 0"), 0);
    EXPECT_EQ(sh("exit 3"), 3);
    // The global exitCode keeps the status of the last run, here the 3 from the line above.
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(sh("kill -9 $$"), -1);  // a signal leaves no status
    EXPECT_EQ(execlog(1, "", {"/bin/sh", "-c", "exit 7"}), 7);
    EXPECT_EQ(execlog(1, "", {"/bin/sh", "-c", "kill -TERM $$"}), -1);
}

TEST_F(Runner, MissingProgramIsMinusOneAndNamedWithTheReason) {
    debuglevel = 1;
    const std::string why = "cannot start no-such-program-here: No such file or directory";
    EXPECT_EQ(execlogout(1, "x", {"no-such-program-here", "a"}), -1);
    // The missing program's reason lands in the error text and is written to the log after the
    // announcement.
    EXPECT_EQ(results(), "");
    EXPECT_EQ(results(Stream::Err), why);  // for the caller's failure report
    EXPECT_EQ(logText, "x: no-such-program-here a\n" + why + "\n");
    // execlog logs the same failure but leaves results() as the earlier execlogout set them.
    EXPECT_EQ(execlog(1, "", {"no-such-program-here"}), -1);
    EXPECT_EQ(logText, "x: no-such-program-here a\n" + why + "\n: no-such-program-here\n" + why + "\n");
    EXPECT_EQ(results(Stream::Err), why);  // execlog leaves the texts alone
    // At the announcement's level: quiet unless commands are shown.
    debuglevel = 0;
    logText.clear();
    // At debuglevel 0 neither the announcement nor the reason reaches the log.
    execlog(1, "", {"no-such-program-here"});
    EXPECT_EQ(logText, "");
}

TEST_F(Runner, CapturesBothStreamsAndExeclogLeavesThem) {
    EXPECT_EQ(sh("printf 'a\\r\\nb\\n'; printf oops >&2"), 0);
    EXPECT_EQ(results(), "a\r\nb\n");
    EXPECT_EQ(results(Stream::Err), "oops");
    execlog(1, "", {"/bin/sh", "-c", "echo other; echo other >&2"});
    EXPECT_EQ(results(), "a\r\nb\n");
    EXPECT_EQ(results(Stream::Err), "oops");
    // Each execlogout replaces both texts, so the empty stdout clears the earlier "a\r\nb\n".
    EXPECT_EQ(sh("echo only-err >&2"), 0);
    EXPECT_EQ(results(), "");
    EXPECT_EQ(results(Stream::Err), "only-err\n");
}

TEST_F(Runner, LastLineWithoutLineFeedIsKeptAndCounted) {
    sh("printf 'chg=1\\nchg=2'");
    EXPECT_EQ(results(), "chg=1\nchg=2");
    EXPECT_NE(logText.find("final file count: 2\n"), std::string::npos);
}

// Only lines beginning with lowercase "chg=" count. A progress line is logged at each full
// thousand, and the final count is logged only when something was counted.
TEST_F(Runner, CountsChgLinesWithProgressEveryThousand) {
    struct Case { const char* script; const char* log; };
    const Case cases[] = {
        {"echo none; echo CHG=x; echo ' chg=x'", ""},
        {"i=0; while [ $i -lt 999 ]; do echo chg=$i; i=$((i+1)); done", "final file count: 999\n"},
        {"i=0; while [ $i -lt 1000 ]; do echo chg=$i; i=$((i+1)); done", "file count: 1000\nfinal file count: 1000\n"},
        {"i=0; while [ $i -lt 2001 ]; do echo chg=$i; i=$((i+1)); done",
         "file count: 1000\nfile count: 2000\nfinal file count: 2001\n"},
    };
    for (const auto& c : cases) {
        logText.clear();
        sh(c.script);
        EXPECT_EQ(logText, c.log) << c.script;
    }
}

TEST_F(Runner, MegabytesOnStderrWhileStdoutIsReadDoNotDeadlock) {
    // 4 MiB on stderr first, then stdout: a reader that waits for stdout's end
    // before draining stderr would hang here.
    EXPECT_EQ(sh("head -c 4194304 /dev/zero | tr '\\0' e >&2; echo done"), 0);
    EXPECT_EQ(results(Stream::Err).size(), 4194304u);
    EXPECT_EQ(results(), "done\n");
}

// Words listed in logavoid print as "(hidden)". The arguments are joined with single blanks and no
// quoting. logavoid is cleared again so later tests see unmasked logs.
TEST_F(Runner, AnnouncementIsMaskedAndJoinedWithoutQuoting) {
    debuglevel = 1;
    logavoid = {"s3cret"};
    execlog(1, "", {"/bin/sh", "-c", "true", "net use x /user:u s3cret"});
    logavoid.clear();
    EXPECT_EQ(logText, ": /bin/sh -c true net use x /user:u (hidden)\n");
}

}  // namespace
