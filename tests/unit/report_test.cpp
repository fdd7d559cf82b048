// The fleet report's pure parts: durations and times as dunfeld.conf, run
// records and rsync.stat write them, and the report's keys in dunfeld.conf.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "report/reportconfig.h"
#include "report/reporttime.h"
#include "report/scan.h"

namespace {

TEST(ReportTime, Durations) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"26h", 26 * 3600}, {"3d", 3 * 86400}, {"90m", 90 * 60}, {"2w", 14 * 86400}, {"0h", 0},
        {"26", std::nullopt}, {"h", std::nullopt}, {"", std::nullopt}, {"-1h", std::nullopt},
        {"1.5h", std::nullopt}, {"26H", std::nullopt}, {"26 h", std::nullopt}, {"3d4h", std::nullopt},
        {"999999999d", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parseDuration(text), want) << text;
}

TEST(ReportTime, IsoTimesWithTheirOffsets) {
    const std::int64_t t = 1797215405;  // 2026-12-14T02:30:05Z
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"2026-12-14T02:30:05Z", t},           {"2026-12-14T03:30:05+01:00", t},
        {"2026-12-13T21:00:05-05:30", t},      {"2026-12-14T03:30:05+0100", t},
        {"2026-12-14 02:30:05Z", std::nullopt}, {"2026-13-14T02:30:05Z", std::nullopt},
        {"2026-12-14T02:30:05+1", std::nullopt}, {"yesterday", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(isoTime(text), want) << text;
}

TEST(ReportTime, SnapshotStampsAreServerLocalTime) {
    const char* was = std::getenv("TZ");
    const std::string saved = was ? was : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    EXPECT_EQ(stampTime("2026-12-14_03-30-05.daily"), 1797215405);
    EXPECT_EQ(isoLocal(1797215405), "2026-12-14T03:30:05+01:00");
    EXPECT_EQ(stampTime("2026-12-14_03-30.daily"), std::nullopt);
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(stampTime("2026-12-14_02-30-05_2.weekly"), 1797215405);
    if (was) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(ReportScan, BytesSentFromRsyncStat) {
    EXPECT_EQ(sentBytes("sent 369 bytes  received 108 bytes  954.00 bytes/sec"), 369);
    EXPECT_EQ(sentBytes("sent 20,976,744 bytes"), 20976744);
    EXPECT_EQ(sentBytes("sent 20.976.744 bytes"), 20976744);
    EXPECT_EQ(sentBytes("total size is 5"), std::nullopt);
    EXPECT_EQ(sentBytes("sent lots of bytes"), std::nullopt);
}

TEST(ReportScan, RecordLinesKeepWhatParses) {
    ::Run run;  // not the test's own Run()
    for (const char* line : {"format=1", "version=0.2.0", "files=12", "changed=x", "bytes=99", "duration=61.5",
                             "root=data:/srv/data", "files", "busywaits=3"})
        readRecordLine(line, &run);
    EXPECT_EQ(run.version, "0.2.0");
    EXPECT_EQ(run.files, 12);
    EXPECT_EQ(run.changed, std::nullopt);
    EXPECT_EQ(run.bytes, 99);
    EXPECT_EQ(run.duration, 61.5);
    EXPECT_EQ(run.busyWaits, 3);
}

TEST(ReportConfig, KeysOfTheReportAndOfTheServerSteps) {
    ReportConfig conf;
    std::string err;
    ASSERT_TRUE(parseReportConfig("# shared\nkeep=7\nkeep.weekly=5\nstale_hours=6\nsubvolumes=1\n"
                                  " maxage = 30h \nmaxage.crit=4d\nmaxage.laptop=8d\nmaxage.crit.nas=2w\n"
                                  "clients=pc1, pc2  laptop\nsmtpserver=mail:587\nreportmail=a@x  b@x\n",
                                  "dunfeld.conf", &conf, &err))
        << err;
    EXPECT_EQ(conf.clients, (std::vector<std::string>{"pc1", "pc2", "laptop"}));
    EXPECT_EQ(conf.reportmail, "a@x b@x");
    std::int64_t warn, crit;
    clientLimits(conf, "pc1", &warn, &crit);
    EXPECT_EQ(warn, 30 * 3600);
    EXPECT_EQ(crit, 4 * 86400);
    clientLimits(conf, "laptop", &warn, &crit);
    EXPECT_EQ(warn, 8 * 86400);
    EXPECT_EQ(crit, 8 * 86400) << "never critical before warning";
    clientLimits(conf, "nas", &warn, &crit);
    EXPECT_EQ(crit, 14 * 86400);
}

TEST(ReportConfig, MistakesNameFileAndLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"keep=7\nmaxage=26", "f:2: maxage needs a duration such as 26h, 3d or 90m"},
        {"maxage.crit=0h", "f:1: maxage.crit needs a duration such as 26h, 3d or 90m"},
        {"maxagecrit=3d", "f:1: unknown setting 'maxagecrit'"},
        {"reportmails=a@x", "f:1: unknown setting 'reportmails'"},
        {"\n\nclients=pc1 ../etc", "f:3: clients names a client '../etc' that cannot be a directory of the backup directory"},
        {"maxage", "f:1: expected key=value"}};
    for (const auto& [text, want] : cases) {
        ReportConfig conf;
        std::string err;
        EXPECT_FALSE(parseReportConfig(text, "f", &conf, &err)) << text;
        EXPECT_EQ(err, want);
    }
}

}  // namespace
