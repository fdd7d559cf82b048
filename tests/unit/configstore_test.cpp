#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/deadruns.h"
#include "run/exitpaths.h"

namespace {

struct LineCase {
    const char* line;
    bool sets;
    const char* key;
    const char* value;
};

TEST(ConfigLine, QuotesWhitespaceAndComments) {
    const LineCase cases[] = {
        {"user=alice", true, "user", "alice"},
        {"  user \t=  alice  ", true, "user", "alice"},
        {"user='alice'", true, "user", "alice"},
        {"user=\"alice\"", true, "user", "alice"},
        {"user=' alice '", true, "user", "alice"},
        {"user=\"'alice'\"", true, "user", "'alice'"},   // double quotes outside: only they go
        {"user='\"alice\"'", true, "user", "alice"},     // single outside double: both pairs go
        {"user='alice", true, "user", "'alice"},         // one quote stays
        {"user=alice\"", true, "user", "alice\""},
        {"user='", true, "user", "'"},                    // a lone quote stays
        {"user=\"", true, "user", "\""},
        {"user=", true, "user", ""},
        {"extraargs=--a=1 --b=2", true, "extraargs", "--a=1 --b=2"},
        {"  #key=v", true, "#key", "v"},                // only a first-column # comments
        {"#user=alice", false, "", ""},
        {"", false, "", ""},
        {"no equals sign", false, "", ""},
        {"user=\xC2\xA0" "alice\xE3\x80\x80", true, "user", "alice"},  // Unicode blanks trim too
        {"=value", true, "", "value"},
    };
    for (const auto& c : cases) {
        std::string key, value;
        bool sets = parseConfigLine(c.line, key, value);
        EXPECT_EQ(sets, c.sets) << c.line;
        if (c.sets) {
            EXPECT_EQ(key, c.key) << c.line;
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

class ReadConf : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qm-conf-" + std::to_string(::getpid()));
    void SetUp() override {
        std::filesystem::create_directories(dir);
        config = defaultConfig();
        logText.clear();
        config["syslog"] = "false";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& name, const std::string& body) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << body;
        return p.string();
    }
};

TEST_F(ReadConf, LaterLinesAndFilesWin) {
    readconf(write("defaults", "user=one\r\nstandalone=1\nuser=two\n"));
    readconf(write("conf", "user=three\nstandalone=\nchecksum=31"));
    EXPECT_EQ(cfg("user"), "three");
    EXPECT_FALSE(isSet("standalone"));  // an empty value unsets the key
    EXPECT_EQ(cfg("checksum"), "31");   // the last line needs no line end
    EXPECT_EQ(logText, "");
}

// Each exclude line adds a pattern, across both files; an empty one empties
// the list, as for any key.
TEST_F(ReadConf, ExcludeLinesAddUp) {
    readconf(write("defaults", "exclude=*.tmp\nexclude='Temp Files'\n"));
    EXPECT_EQ(cfg("exclude"), "*.tmp\nTemp Files");
    readconf(write("conf", "exclude=/var/cache/\n"));
    EXPECT_EQ(cfg("exclude"), "*.tmp\nTemp Files\n/var/cache/");
    readconf(write("conf2", "exclude=\nexclude=\"/srv/www/site/Temp Files\"\nroot=/a\nroot=/b\n"));
    EXPECT_EQ(cfg("exclude"), "/srv/www/site/Temp Files");
    EXPECT_EQ(cfg("root"), "/b");  // other keys: the last line wins
}

TEST_F(ReadConf, MissingFileIsANotice) {
    readconf((dir / "absent").string());
    std::string why;  // the system's own words: "No such file or directory" on POSIX
    std::FILE* f = nullptr;
    ASSERT_FALSE(platform::openRead((dir / "absent").string(), &f, &why));
    EXPECT_EQ(logText, "unable to read config file " + (dir / "absent").string() + ": " + why + "\n");
    EXPECT_EQ(cfg("user"), "backup");
}

TEST_F(ReadConf, FaultsStopReadingAndEndTheRun) {
    struct Case {
        const char* name;
        std::string body;
        const char* fault;  // after the file's path
    };
    const std::string longValue(65535, 'a');  // "x=" + value is two bytes over the limit
    const Case cases[] = {
        {"NUL byte", std::string("user=before\nserver=backuphost\0\0\0\ntag=after\n", 41), ":2: line holds a NUL byte"},
        {"NUL in the key", std::string("user=before\nser\0ver=x\ntag=after\n", 33), ":2: line holds a NUL byte"},
        {"overlong line", "user=before\nx=" + longValue + "\ntag=after\n", ":2: line longer than 65535 bytes"},
        {"overlong last line", "user=before\nx=" + longValue.substr(1), ":2: line longer than 65535 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config = defaultConfig();
        std::string path = write("conf", c.body);
        ConfigProblems p = readconf(path);
        EXPECT_EQ(p.fault, path + c.fault);
        EXPECT_EQ(cfg("user"), "before");
        EXPECT_EQ(cfg("server"), "");  // never a name cut at the NUL
        EXPECT_EQ(cfg("tag"), "daily");
    }
}

TEST_F(ReadConf, AByteOrderMarkBeforeTheFirstKeyIsSkipped) {
    std::string path = write("conf", "\xEF\xBB\xBFserver=nas\n\xEF\xBB\xBFuser=x\n");
    ConfigProblems p = readconf(path);
    EXPECT_EQ(cfg("server"), "nas");
    // Only at the start of the file: elsewhere it is part of the key.
    EXPECT_EQ(p.notices, (std::vector<std::string>{path + ":2: unknown key \"\xEF\xBB\xBFuser\" has no effect"}));
}

TEST_F(ReadConf, UnknownKeysAreNamedWithTheirLine) {
    std::string path = write("conf", "roots=/data\n#bwlimt=1\nbwlimt=5\nwinexe=x\ndrivesnapshot=1\nsnapshot=1\nroot=/d\n");
    ConfigProblems p = readconf(path);
    EXPECT_EQ(p.fault, "");
    EXPECT_EQ(p.notices, (std::vector<std::string>{path + ":1: unknown key \"roots\" has no effect",
                                                   path + ":3: unknown key \"bwlimt\" has no effect"}));
    EXPECT_EQ(cfg("root"), "/d");
    EXPECT_EQ(logText, "");  // for the run's log once it is open
}

TEST_F(ReadConf, UnreadableFileIsAFaultOnlyWhenNamed) {
    std::filesystem::create_directories(dir / "adir");
    struct Case {
        std::string path;
        bool named;
        std::string fault, logged;
    };
    // The system's own words for why: POSIX's are the ones shown.
#ifdef _WIN32
    std::string absent, isDir;
    std::FILE* f = nullptr;
    ASSERT_FALSE(platform::openRead((dir / "absent").string(), &f, &absent));
    ASSERT_FALSE(platform::openRead((dir / "adir").string(), &f, &isDir));
#else
    const std::string absent = "No such file or directory", isDir = "Is a directory";
#endif
    const Case cases[] = {
        {(dir / "absent").string(), true, "unable to read config file " + (dir / "absent").string() + ": " + absent, ""},
        {(dir / "adir").string(), true, "unable to read config file " + (dir / "adir").string() + ": " + isDir, ""},
        {(dir / "adir").string(), false, "", "unable to read config file " + (dir / "adir").string() + ": " + isDir + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        logText.clear();
        EXPECT_EQ(readconf(c.path, c.named).fault, c.fault);
        EXPECT_EQ(logText, c.logged);
    }
}

TEST_F(ReadConf, LineOfExactlyTheLimitIsRead) {
    std::string value(65536 - 4, 'v');  // "k=" + value + "\r\n" is exactly 65536 bytes
    readconf(write("conf", "k=" + value + "\r\nuser=after\n"));
    EXPECT_EQ(config["k"], value);  // not a key the program reads
    EXPECT_EQ(cfg("user"), "after");
}

TEST(Normalize, OnlyTheDigitOneIsTrue) {
    struct Case { const char* in; const char* boolOut; const char* shadowOut; };
    const Case cases[] = {
        {"1", "true", "true"}, {"true", "false", "true"}, {"0", "false", "0"},
        {"", "false", ""},     {"yes", "false", "yes"},   {"c: d:", "false", "c: d:"},
    };
    for (const auto& c : cases) {
        Config conf;
        for (const char* k : {"compress", "autoupdate", "syslog", "windowsshadow"}) conf[k] = c.in;
        normalizeConfig(conf);
        for (const char* k : {"compress", "autoupdate", "syslog"}) EXPECT_EQ(conf[k], c.boolOut) << k << "=" << c.in;
        EXPECT_EQ(conf["windowsshadow"], c.shadowOut) << c.in;
    }
}

TEST(Defaults, ThirtyEightInDocumentedOrderThenTheTimeLimits) {
    const auto& d = configDefaults();
    ASSERT_EQ(d.size(), 57u);
    EXPECT_EQ(d.front().first, "server");
    EXPECT_EQ(d[37].first, "standalone");
    EXPECT_EQ(d[38], (std::pair<std::string, std::string>{"steptimeout", "300"}));
    EXPECT_EQ(d[39], (std::pair<std::string, std::string>{"connecttimeout", "60"}));
    EXPECT_EQ(d[40], (std::pair<std::string, std::string>{"aliveinterval", "30"}));
    EXPECT_EQ(d[41], (std::pair<std::string, std::string>{"iotimeout", "1800"}));
    EXPECT_EQ(d[42], (std::pair<std::string, std::string>{"owners", "0"}));
    EXPECT_EQ(d[43], (std::pair<std::string, std::string>{"smtptls", "auto"}));
    EXPECT_EQ(d[44], (std::pair<std::string, std::string>{"smtpuser", ""}));
    EXPECT_EQ(d[45], (std::pair<std::string, std::string>{"smtppasswordfile", ""}));
    // The logins: one shared, six tries over about a quarter of an hour, a cut transfer
    // run three times, an hour's wait for a busy server; then the tool set's root.
    EXPECT_EQ(std::vector(d.begin() + 46, d.begin() + 52),
              (std::vector<std::pair<std::string, std::string>>{{"sshmaster", "1"}, {"logintries", "6"},
                                                                {"loginspread", "900"}, {"transfertries", "3"},
                                                                {"busywait", "3600"}, {"toolsetroot", ""}}));
    // The commands around a run, where the dumps go (a default that depends on
    // the layout, decided when it is read), and what the roots leave out.
    EXPECT_EQ(std::vector(d.begin() + 52, d.end()),
              (std::vector<std::pair<std::string, std::string>>{
                  {"before", ""}, {"after", ""}, {"dumpdir", ""}, {"exclude", ""}, {"excludefrom", ""}}));
    Config c = defaultConfig();
    EXPECT_EQ(c["winuser"], "HOST\\Administrator");
    EXPECT_EQ(c["okstatus"], "24");
    EXPECT_EQ(c["root"], "/");
}

}  // namespace

namespace {

// Every key the program's sources read by name is one of the table's: a
// mistyped name would read as an empty value in silence.
TEST(ConfigKeys, EverySourceReadsOnlyKnownKeys) {
    namespace fs = std::filesystem;
    const std::regex read(R"re((?:cfg|isSet)\("([^"]*)"\))re");
    int seen = 0;
    for (const auto& e : fs::recursive_directory_iterator(SRC_DIR)) {
        if (e.path().extension() != ".cpp") continue;
        std::ifstream in(e.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        for (auto m = std::sregex_iterator(s.begin(), s.end(), read); m != std::sregex_iterator(); ++m, ++seen)
            EXPECT_TRUE(knownKey((*m)[1])) << e.path().filename() << " reads \"" << (*m)[1] << "\"";
    }
    EXPECT_GT(seen, 40);
}

TEST(RunLogs, OnlyThisProgramsNamesAreItsLogs) {
    const std::pair<const char*, bool> cases[] = {
        {"2026-12-14_02-30-05_ok.log", true},      {"2026-12-14_02-30-05_err.log", true},
        {"2026-12-14_02-30-05_running.log", true}, {"2026-12-14_02-30-05_2_ok.log", true},
        {"2026-12-14_02-30-05_.log", false},       {"2026-12-14_02-30-05_ok.log.gz", false},
        {"other_running.log", false},              {"2026-12-14 02-30-05_ok.log", false},
        {"2026-12-14_02-30-0x_ok.log", false},     {"2026-12-14_02-30-05_x_ok.log", false},
        {"", false},
    };
    for (auto [name, mine] : cases) EXPECT_EQ(isRunLog(name), mine) << name;
}

// A command's log is told apart from a run's, so that it never counts
// among (and never pushes out) the runs' logs.
TEST(RunLogs, CommandLogsCarryTheirWord) {
    const struct {
        const char* name;
        bool run, command;
    } cases[] = {
        {"2026-12-14_02-30-05_list_ok.log", false, true},    {"2026-12-14_02-30-05_verify_err.log", false, true},
        {"2026-12-14_02-30-05_2_restore_running.log", false, true}, {"2026-12-14_02-30-05_find_ok.log", false, true},
        {"2026-12-14_02-30-05_ok.log", true, false},         {"2026-12-14_02-30-05_x_ok.log", false, false},
        {"2026-12-14_02-30-05_list_.log", false, false},     {"2026-12-14_02-30-05_listing_ok.log", false, false},
        {"2026-12-14_02-30-05_list.log", false, false},      {"list_ok.log", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isRunLog(c.name), c.run) << c.name;
        EXPECT_EQ(isCommandLog(c.name), c.command) << c.name;
    }
}

}  // namespace
