// dolog: levels, masking and the system log's arguments through a recording logger.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "helpers.h"
#include "logexec/logsink.h"
#include "platform/platform.h"
#include "unit/posix_only.h"

namespace fs = std::filesystem;

namespace {

// Runs dolog against a recording logger. SetUp writes a shell script named logger into a temporary
// directory; per call it appends each argument followed by | and then a line break to a calls
// file. SetUp also puts that directory first in PATH, turns the system log on, and clears
// debuglevel, logText and logavoid. The tests compare logText, the timestamped log file and the
// recorded logger arguments. TearDown restores the settings and PATH and closes any open logfile.
// The tests after the fixture check the time format, event ids and maskSecrets on their own.
class LogSink : public ::testing::Test {
protected:
    fs::path dir;
    std::string oldPath;
    void SetUp() override {
        POSIX_ONLY("the recording logger is a shell script");
        std::string made;
        ASSERT_TRUE(platform::makeTempDir(&made, nullptr));
        dir = made;
        // A logger that writes each argument on its own line, calls separated.
        std::ofstream(dir / "logger") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done >> \"" +
                                             (dir / "calls").string() + "\"\necho >> \"" + (dir / "calls").string() + "\"\n";
        // owner_all gives the owner read, write and execute, enough for the shell to run the
        // script through PATH.
        fs::permissions(dir / "logger", fs::perms::owner_all);
        oldPath = platform::getEnv("PATH").value_or("");
        // Put first so that this logger is found before any system one.
        ASSERT_TRUE(platform::setEnv("PATH", dir.string() + ":" + oldPath, nullptr));
        setLogSettings({"true", "quelmere", ""});
        debuglevel = 0;
        logText.clear();
        logavoid.clear();
    }
    void TearDown() override {
        // A skipped test stopped in SetUp before PATH or the settings changed, so there is nothing
        // to undo.
        if (IsSkipped()) return;
        setLogSettings({});
        EXPECT_TRUE(platform::setEnv("PATH", oldPath, nullptr));
        logavoid.clear();
        if (logfile) std::fclose(logfile);
        logfile = nullptr;
        fs::remove_all(dir);
    }
    std::string loggerCalls() { return readFile(dir / "calls"); }
};

TEST_F(LogSink, WritesEveryOutputMaskedAndTheSyslogArguments) {
    logavoid = {"pw", "secret"};
    // Appending in binary keeps the line feeds exactly as written.
    logfile = std::fopen((dir / "run.log").string().c_str(), "ab");
    setLogSettings({"true", "quelmere", "winhost"});
    dolog(0, "notice", "pw and pw and secret");
    // An empty message still gives an empty line in logText and an empty last argument to logger.
    dolog(0, "err", "");
    dolog(0, "err", "-f/etc/shadow");  // text, never an option of logger's
    const std::string expected = "(hidden) and (hidden) and (hidden)\n\n-f/etc/shadow\n";
    EXPECT_EQ(logText, expected);
    std::fclose(logfile);
    logfile = nullptr;
    // The file alone puts the local time with its offset before every line.
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )";
    const std::string file = readFile(dir / "run.log");
    EXPECT_TRUE(std::regex_match(file, std::regex(stamp + "\\(hidden\\) and \\(hidden\\) and \\(hidden\\)\n" + stamp + "\n" +
                                                  stamp + "-f/etc/shadow\n")))
        << file;
    // The third setting follows the tag after a space, and -- ends logger's options, so the text
    // beginning with - arrives as the message.
    EXPECT_EQ(loggerCalls(),
              "-t|quelmere winhost|-p|daemon.notice|--|(hidden) and (hidden) and (hidden)|\n"
              "-t|quelmere winhost|-p|daemon.err|--||\n"
              "-t|quelmere winhost|-p|daemon.err|--|-f/etc/shadow|\n");
}

TEST_F(LogSink, LevelsAndTheExactSyslogSwitch) {
    dolog(1, "debug", "detail");  // above the default level: nowhere
    EXPECT_EQ(logText, "");
    // Only the exact word true turns the system log on: 1, TRUE, true with a space, and false all
    // leave logger uncalled, while logText still gets each line.
    for (const char* off : {"1", "TRUE", "true ", "false"}) {
        setLogSettings({off, "quelmere", ""});
        dolog(0, "info", std::string("with ") + off);
    }
    EXPECT_EQ(loggerCalls(), "");
    // An empty tag name still gets the host after a space, which gives the tag " h".
    setLogSettings({"true", "", "h"});
    // A debuglevel of -1 silences even level 0, in logText as well as for logger.
    debuglevel = -1;
    dolog(0, "info", "silenced");
    EXPECT_EQ(loggerCalls(), "");
    debuglevel = 1;
    dolog(1, "debug", "shown");
    EXPECT_EQ(loggerCalls(), "-t| h|-p|daemon.debug|--|shown|\n");
    EXPECT_EQ(logText, "with 1\nwith TRUE\nwith true \nwith false\nshown\n");
}

TEST_F(LogSink, EveryLineOfAMultiLineTextGetsItsTime) {
    logfile = std::fopen((dir / "run.log").string().c_str(), "ab");
    setLogSettings({});
    dolog(0, "debug", "first\nsecond\n\nlast");
    std::fclose(logfile);
    logfile = nullptr;
    // The text gets one trailing line feed, and in the file each of its four lines, the empty one
    // included, gets its own stamp.
    EXPECT_EQ(logText, "first\nsecond\n\nlast\n");
    const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d )";
    const std::string file = readFile(dir / "run.log");
    EXPECT_TRUE(std::regex_match(file, std::regex(stamp + "first\n" + stamp + "second\n" + stamp + "\n" + stamp + "last\n")))
        << file;
}

TEST(LocalTime, OffsetsEastAndWestWithTheirMinutes) {
    const struct {
        long offset;
        std::string text;
    } cases[] = {
        {0, "2026-03-09T07:05:04+00:00"},      {3600, "2026-03-09T07:05:04+01:00"},
        {-5 * 3600, "2026-03-09T07:05:04-05:00"}, {19800, "2026-03-09T07:05:04+05:30"},
        {-12600, "2026-03-09T07:05:04-03:30"},  {14 * 3600, "2026-03-09T07:05:04+14:00"},
        {-30, "2026-03-09T07:05:04+00:00"},  // "-00:00" would mean an unknown offset
    };
    // Offsets are seconds east of UTC: 19800 is 5*3600+1800, so +05:30, and -12600 gives -03:30;
    // -30 is less than a minute and prints as +00:00.
    for (const auto& c : cases) EXPECT_EQ(platform::formatLocalTime(2026, 3, 9, 7, 5, 4, c.offset), c.text) << c.offset;
    EXPECT_TRUE(std::regex_match(platform::localTimeWithOffset(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
}

TEST(EventIds, OnePerKindAsDocumented) {
    const std::pair<platform::RunEvent, unsigned long> cases[] = {
        {platform::RunEvent::Started, 1},     {platform::RunEvent::Succeeded, 2}, {platform::RunEvent::Failed, 3},
        {platform::RunEvent::Interrupted, 4}, {platform::RunEvent::ErrorLine, 10},
    };
    for (auto [kind, id] : cases) EXPECT_EQ(platform::eventId(kind), id);
}

TEST(MaskSecrets, NonOverlappingLeftToRightEntryByEntry) {
    logavoid = {"aa", "(hidden)x"};
    // Matches are replaced left to right without overlapping, so in aaa the first two a become
    // (hidden) and the third a stays.
    EXPECT_EQ(maskSecrets("aaa"), "(hidden)a");
    // The first entry turns aax into (hidden)x, which the second entry then replaces whole.
    EXPECT_EQ(maskSecrets("aax"), "(hidden)");  // the second entry sees the first one's result
    logavoid.clear();
}

}  // namespace
