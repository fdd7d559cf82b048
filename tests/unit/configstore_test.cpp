#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logexec/logsink.h"
#include "run/configstore.h"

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

TEST_F(ReadConf, MissingFileIsANotice) {
    readconf((dir / "absent").string());
    EXPECT_EQ(logText, "unable to read config file: No such file or directory\n");
    EXPECT_EQ(cfg("user"), "backup");
}

TEST_F(ReadConf, OverlongLineStopsReadingWithANotice) {
    std::string longLine = "x=" + std::string(65535, 'a') + "\n";  // 65538 bytes with its line end
    std::string path = write("conf", "user=before\n" + longLine + "tag=after\n");
    readconf(path);
    EXPECT_EQ(cfg("user"), "before");
    EXPECT_EQ(cfg("tag"), "daily");
    EXPECT_NE(logText.find("unable to read config file: " + path), std::string::npos);
    EXPECT_NE(logText.find("too long"), std::string::npos);
}

TEST_F(ReadConf, LineOfExactlyTheLimitIsRead) {
    std::string value(65536 - 4, 'v');  // "k=" + value + "\r\n" is exactly 65536 bytes
    readconf(write("conf", "k=" + value + "\r\nuser=after\n"));
    EXPECT_EQ(cfg("k"), value);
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
    ASSERT_EQ(d.size(), 41u);
    EXPECT_EQ(d.front().first, "server");
    EXPECT_EQ(d[37].first, "standalone");
    EXPECT_EQ(d[38], (std::pair<std::string, std::string>{"steptimeout", "300"}));
    EXPECT_EQ(d[39], (std::pair<std::string, std::string>{"connecttimeout", "60"}));
    EXPECT_EQ(d[40], (std::pair<std::string, std::string>{"aliveinterval", "30"}));
    Config c = defaultConfig();
    EXPECT_EQ(c["winuser"], "HOST\\Administrator");
    EXPECT_EQ(c["okstatus"], "24");
    EXPECT_EQ(c["root"], "/");
}

}  // namespace
