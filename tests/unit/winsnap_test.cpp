// The remote Windows routines in-process: their command lines, and wincmd's
// retry rule against a recording `winexe` with a test clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "helpers.h"
#include "logexec/logsink.h"
#include "unit/posix_only.h"
#include "logexec/runner.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/runsequence.h"
#include "run/runstate.h"
#include "run/settings.h"
#include "util/text.h"
#include "winsnap/remotewin.h"
#include "winsnap/shadowcopies.h"

namespace {

namespace fs = std::filesystem;

// The recorder script sits in the fakes directory next to this test's own directory.
const fs::path kRecorder = fs::path(__FILE__).parent_path().parent_path() / "fakes" / "recorder";

// Opened in binary mode, so the text is written byte for byte without newline translation.
void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The golden list of the share script's commands, which the end-to-end run
// checks too: host winhost, drives c: and d:, share \\srv\bk as bob with
// password s3cret-pw, the default tag and vshadow.
std::vector<std::string> shareScript() {
    // One command per line of the golden file, in order.
    std::istringstream lines(readFile(fs::path(__FILE__).parent_path().parent_path() / "golden" / "share-script.txt"));
    std::vector<std::string> commands;
    for (std::string line; std::getline(lines, line);) commands.push_back(line);
    return commands;
}

// Blanks and colons both separate drives, and empty entries are dropped. drivelistOf trims them
// from the ends only. A colon inside one word stays, so "c:d" gives drive "c:d:" and file name
// "c_d".
TEST(DriveList, DerivedAlikeByBothRoutines) {
    struct Case {
        const char* drives;
        const char* drivelist;
        std::vector<std::string> drive, fname;
    };
    const Case cases[] = {
        {"c:", "c", {"c:"}, {"c"}},
        {" c: d: ", "c: d", {"c:", "d:"}, {"c", "d"}},
        {"c:  d:", "c:  d", {"c:", "d:"}, {"c", "d"}},  // two blanks: no empty drive
        {"c: : d", "c: : d", {"c:", "d:"}, {"c", "d"}},
        {"::c::", "c", {"c:"}, {"c"}},
        {"c:d e::: f", "c:d e::: f", {"c:d:", "e:", "f:"}, {"c_d", "e", "f"}},
        {"\tc:\n", "c", {"c:"}, {"c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drivelistOf(c.drives), c.drivelist) << c.drives;
        std::vector<std::string> drive, fname;
        for (const auto& e : driveEntries(drivelistOf(c.drives))) {
            drive.push_back(driveOf(e));
            fname.push_back(fnameOf(e));
        }
        EXPECT_EQ(drive, c.drive) << c.drives;
        EXPECT_EQ(fname, c.fname) << c.drives;
    }
}

// Runs the Windows routines against faked commands in a temporary directory put first on PATH,
// with a clock that never sleeps.
class Remote : public ::testing::Test {
protected:
    fs::path dir;
    std::string oldPath;
    // Seconds the code under test has "slept"; each pause adds its length here.
    double elapsed = 0;  // slept so far on the test clock
    // Every pause asked for, in order, so a test can compare the waits.
    std::vector<double> pauses;

    // Resets the globals the routines read (config, log text, failure count, standalone flag,
    // server prefix) for a client "winhost" reached by pulling.
    void SetUp() override {
        POSIX_ONLY("the recording winexe is a shell script (the Windows end-to-end runs use winexe.exe)");
        std::string made;
        ASSERT_TRUE(platform::makeTempDir(&made, nullptr));
        dir = made;
        fs::create_directories(dir / "calls");
        oldPath = platform::getEnv("PATH").value_or("");
        // The temporary directory comes first, so a name made by fake() runs the recorder;
        // FAKE_DIR tells the recorder where its answers and call files lie.
        ASSERT_TRUE(platform::setEnv("PATH", dir.string() + ":/usr/bin:/bin", nullptr));
        ASSERT_TRUE(platform::setEnv("FAKE_DIR", dir.string(), nullptr));
        config = defaultConfig();
        config["syslog"] = "false";
        config["initiatorfor"] = "winhost";
        config["client"] = "winhost";
        debuglevel = 0;
        logText.clear();
        logavoid.clear();
        failed = 0;
        isStandalone = true;
        serverprefix.clear();
        // The clock moves by the pauses and by the seconds each fake attempt
        // writes to `elapsed`.
        platform::setClockForTests(
            [this] {
                double attempts = 0;
                std::ifstream in(dir / "elapsed");
                for (double s; in >> s;) attempts += s;
                return attempts + elapsed;
            },
            [this](double s) {
                pauses.push_back(s);
                elapsed += s;
            });
    }
    void TearDown() override {
        // A skipped SetUp changed nothing, so there is nothing to undo.
        if (IsSkipped()) return;
        platform::setClockForTests(nullptr, nullptr);
        EXPECT_TRUE(platform::setEnv("PATH", oldPath, nullptr));
        logavoid.clear();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Makes `name` a link to the recorder, so calls to it are recorded and answered from the files
    // of answer().
    void fake(const std::string& name) { fs::create_symlink(kRecorder, dir / name); }
    // What the fake prints on call `n` (0: every call not scripted) and how
    // many seconds that call takes on the test clock.
    void answer(const std::string& name, int n, double seconds, const std::string& out, const std::string& err = "",
                int rc = 0) {
        // Call n reads name.n.*, and n = 0 writes the plain name.* files used for every call not
        // scripted. The .sh file adds the call's seconds to "elapsed".
        std::string base = n ? name + "." + std::to_string(n) : name;
        writeFile(dir / (base + ".sh"), "echo " + std::to_string(seconds) + " >> \"$dir/elapsed\"\n");
        writeFile(dir / (base + ".out"), out);
        writeFile(dir / (base + ".err"), err);
        writeFile(dir / (base + ".rc"), std::to_string(rc));
    }
    // Reads calls/name.N.argv for N = 1, 2, … until one is missing, one argument per line.
    std::vector<std::vector<std::string>> calls(const std::string& name) const {
        std::vector<std::vector<std::string>> found;
        for (int n = 1; fs::exists(dir / "calls" / (name + "." + std::to_string(n) + ".argv")); ++n) {
            std::istringstream lines(readFile(dir / "calls" / (name + "." + std::to_string(n) + ".argv")));
            std::vector<std::string> argv;
            for (std::string line; std::getline(lines, line);) argv.push_back(line);
            found.push_back(argv);
        }
        return found;
    }
};

// The commands are joined with "& " after pushd. A net use mapping goes in front only when there
// is a user. An empty share still gets a bare "pushd ".
TEST_F(Remote, ShareMappingInFrontOfTheCommands) {
    struct Case {
        const char *share, *user, *password, *line;
    };
    const Case cases[] = {
        {"\\\\srv\\bk", "bob", "pw", "cmd /c \"net use \\\\srv\\bk /user:bob pw& pushd \\\\srv\\bk& a& b\""},
        {"\\\\srv\\bk", "", "pw", "cmd /c \"pushd \\\\srv\\bk& a& b\""},
        {"", "bob", "pw", "cmd /c \"pushd & a& b\""},
    };
    for (const auto& c : cases) {
        config["share"] = c.share;
        config["shareuser"] = c.user;
        config["sharepassword"] = c.password;
        EXPECT_EQ(wincmdArgv(winSettings(), {"a", "b"}), (std::vector<std::string>{"winexe", "//winhost", c.line})) << c.share << c.user;
    }
}

TEST_F(Remote, ShareScriptCommands) {
    // The settings of the golden list, which the end-to-end run shares.
    config["drives"] = "c: d";
    config["share"] = "\\\\srv\\bk";
    config["shareuser"] = "bob";
    config["sharepassword"] = "s3cret-pw";
    const std::vector<std::string> golden = shareScript();
    // The golden list has 27 commands, and its second line is the net use mapping.
    ASSERT_EQ(golden.size(), 27u);
    EXPECT_EQ(backupCommands(winSettings()), golden);

    // Without a user only the mapping line changes; the password stays on it.
    config["shareuser"] = "";  // no user: the mapping still goes in, with an empty /user:
    std::vector<std::string> expected = golden;
    expected[1] = "net use \\\\srv\\bk /user: s3cret-pw";
    EXPECT_EQ(backupCommands(winSettings()), expected);

    // With no share there is no mapping: the list begins with "sync" and a bare "pushd ".
    config["share"] = "";
    config["drives"] = "c:";
    std::vector<std::string> got = backupCommands(winSettings());
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "sync");
    EXPECT_EQ(got[1], "pushd ");
}

// One snapshot line for each drive, each run from the client's current directory under backupdir.
TEST_F(Remote, DriveImageCommands) {
    config["drives"] = "c:  d";
    config["backupdir"] = "images";
    EXPECT_EQ(snapshotCommands(winSettings()), (std::vector<std::string>{
                                      "cd images/winhost/current",
                                      "..\\..\\..\\bin\\snapshot c: c drive-c.sna -L100000 --usevss",
                                      "..\\..\\..\\bin\\snapshot d: d drive-d.sna -L100000 --usevss",
                                  }));
}

// One scripted fake call: the seconds it takes on the test clock, and whether it reports a network
// error on stderr.
struct Attempt {
    double seconds;
    bool networkError;
};

// A call of 10 s or less is too quick: the code pauses 30 s and then makes one last try. Network
// errors are retried at once, at most 8 times, until 10 s have passed since the first call. With 4
// s calls that gives 3 calls (4, 8, 12 s). In the last case two 1 s network errors are followed by
// a quick plain failure at 3 s, which pauses and tries once more.
TEST_F(Remote, RetryRule) {
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;  // the scripted calls; later ones repeat the last
        size_t calls;
        std::vector<double> pauses;
        size_t quick;  // "ended too fast" notices
    };
    const Case cases[] = {
        {"a long attempt is the only one", {{20, false}}, 1, {}, 0},
        {"a quick attempt pauses, and the next is the last", {{2, false}, {1, false}}, 2, {30}, 1},
        {"ten seconds still count as too fast", {{10, false}, {1, false}}, 2, {30}, 1},
        {"network errors retry at once, eight at most", {{1, true}}, 8, {}, 8},
        {"network errors retry until ten seconds have passed", {{4, true}}, 3, {}, 2},
        {"time counts from the first attempt", {{1, true}, {1, true}, {1, false}, {1, false}}, 4, {30}, 3},
    };
    fake("winexe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Calls, the clock and the log from the previous case are cleared.
        fs::remove_all(dir / "calls");
        fs::create_directories(dir / "calls");
        fs::remove(dir / "elapsed");
        elapsed = 0;
        pauses.clear();
        logText.clear();
        // Calls 1 to 8 are scripted, the most any case makes.
        for (int n = 1; n <= 8; ++n) {
            // Call n uses attempt min(n, size) - 1, so calls past the list repeat its last
            // attempt.
            const Attempt& a = c.attempts[std::min<size_t>(n, c.attempts.size()) - 1];
            answer("winexe", n, a.seconds, "attempt " + std::to_string(n) + "\n",
                   a.networkError ? "NT_STATUS_UNEXPECTED_NETWORK_ERROR\n" : "");
        }
        testing::internal::CaptureStderr();
        wincmd(winSettings(), {"x"});
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls("winexe").size(), c.calls);
        EXPECT_EQ(pauses, c.pauses);
        // Each attempt, the first included, logs this line once.
        EXPECT_EQ(countOf(logText, "retry running remote windows command: winexe //winhost cmd /c \"pushd & x\"\n"),
                  c.calls);
        EXPECT_EQ(countOf(logText, "ended too fast - let's see if we are going to retry\n"), c.quick);
        EXPECT_EQ(countOf(err, "STDERR output: "), c.quick);
        // The caller judges the last attempt.
        EXPECT_EQ(resultsStdout, "attempt " + std::to_string(c.calls) + "\n");
    }
}

// No winexe is faked here, so it cannot be started. That failure counts as a quick attempt: two
// tries with one 30 s pause, and an exit code of -1.
TEST_F(Remote, MissingWinexeCountsAsTooFast) {
    testing::internal::CaptureStderr();
    wincmd(winSettings(), {"x"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countOf(logText, "retry running remote windows command: "), 2u);
    EXPECT_EQ(pauses, std::vector<double>{30});
    EXPECT_EQ(err, "STDERR output: cannot start winexe: No such file or directory\n");
    EXPECT_EQ(exitCode, -1);
}

TEST_F(Remote, PasswordMaskedInTheLogAndTheStderrLine) {
    config["share"] = "\\\\srv\\bk";
    config["shareuser"] = "bob";
    config["sharepassword"] = "s3cret";
    // Any string in logavoid is shown as "(hidden)" in the log and on stderr.
    logavoid = {"s3cret"};
    fake("winexe");
    answer("winexe", 0, 1, "", "System error 86: net use \\\\srv\\bk /user:bob s3cret\nNT_STATUS_UNEXPECTED_NETWORK_ERROR\n");
    testing::internal::CaptureStderr();
    wincmd(winSettings(), {"x"});
    std::string err = testing::internal::GetCapturedStderr();
    // The password does reach winexe, and nothing else.
    ASSERT_EQ(calls("winexe").size(), 8u);
    EXPECT_EQ(calls("winexe")[0],
              (std::vector<std::string>{"//winhost", "cmd /c \"net use \\\\srv\\bk /user:bob s3cret& pushd \\\\srv\\bk& x\""}));
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_NE(err.find("STDERR output: System error 86: net use \\\\srv\\bk /user:bob (hidden)\n"), std::string::npos) << err;
    EXPECT_EQ(logText.find("s3cret"), std::string::npos) << logText;
    EXPECT_NE(logText.find("/user:bob (hidden)& pushd"), std::string::npos) << logText;
}

// The share script says "Mark all writers" once for every drive it backed
// up; one line for two drives is a drive that was not.
TEST_F(Remote, ShareScriptNeedsTheWritersLineOfEveryDrive) {
    config["drives"] = "c: d:";
    config["winexe"] = config["snapshot"] = "1";
    const std::string line = "Mark all writers as succesfully backed up...\r\n";
    fake("winexe");
    // 30 s is not quick, so the single call is judged on its output alone; one writers line for
    // two drives fails.
    answer("winexe", 0, 30, line);
    EXPECT_EQ(windowsbackup(winSettings()), "failed to start backup remotely winhost");
    answer("winexe", 0, 30, line + line);
    EXPECT_EQ(windowsbackup(winSettings()), "");
}

// Drive-image runs with two drives, a faked winexe answering one "Success" per drive, and a faked
// touch that records the marker it writes.
class DriveImage : public Remote {
protected:
    void SetUp() override {
        Remote::SetUp();
        if (IsSkipped()) return;
        config["drivesnapshot"] = "1";
        config["drives"] = "c: d:";
        fake("winexe");
        fake("touch");
        answer("winexe", 0, 30, "Success\nSuccess\n");  // one per drive
    }
};

TEST_F(DriveImage, SuccessMarksTheSnapshotAndFinishes) {
    isStandalone = false;
    // sh -c runs "echo OK" whatever words the run appends, which become $0 and its parameters, so
    // every server step answers OK.
    serverprefix = {"/bin/sh", "-c", "echo OK", "server"};  // a server whose scripts answer OK
    driveSnapshotRun();
    EXPECT_EQ(failed, 0);
    // The only file touched is the completed-without-errors marker in the client's current
    // directory.
    EXPECT_EQ(calls("touch"), (std::vector<std::vector<std::string>>{{"backup/winhost/current/completed-without-errors"}}));
    EXPECT_NE(logText.find("server-side finishing\n"), std::string::npos) << logText;
}

TEST_F(DriveImage, UnwrittenMarkerFailsTheRun) {
    isStandalone = false;
    serverprefix = {"/bin/sh", "-c", "echo OK", "server"};
    answer("touch", 0, 0, "", "touch: cannot touch: Read-only file system\n", 1);
    // A touch that fails makes the run exit with code 1.
    EXPECT_EXIT(driveSnapshotRun(), testing::ExitedWithCode(1), "");
}

TEST_F(DriveImage, ADriveWithoutItsSuccessFailsTheRun) {
    isStandalone = false;
    serverprefix = {"/bin/sh", "-c", "echo OK", "server"};
    // Only one "Success" for two drives fails the run.
    answer("winexe", 0, 30, "Success\n");
    EXPECT_EXIT(driveSnapshotRun(), testing::ExitedWithCode(1), "");
}

TEST_F(DriveImage, FailedServerFinishFailsTheRun) {
    isStandalone = false;
    // The server answers "no" instead of OK, so the finishing step fails the run.
    serverprefix = {"/bin/sh", "-c", "echo no", "server"};
    EXPECT_EXIT(driveSnapshotRun(), testing::ExitedWithCode(1), "");
}

}  // namespace
