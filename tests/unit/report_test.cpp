// The fleet report's pure parts: durations and times as dunfeld.conf, run
// records and rsync.stat write them, and the report's keys in dunfeld.conf.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "report/reporttime.h"
#include "report/scan.h"

namespace {

// A duration is digits followed by exactly one lowercase unit: m, h, d or w. A bare number, sign,
// fraction, blank, uppercase unit or combined units are refused, and so is a count as large as
// 999999999d.
TEST(ReportTime, Durations) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"26h", 26 * 3600}, {"3d", 3 * 86400}, {"90m", 90 * 60}, {"2w", 14 * 86400}, {"0h", 0},
        {"26", std::nullopt}, {"h", std::nullopt}, {"", std::nullopt}, {"-1h", std::nullopt},
        {"1.5h", std::nullopt}, {"26H", std::nullopt}, {"26 h", std::nullopt}, {"3d4h", std::nullopt},
        {"999999999d", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(parseDuration(text), want) << text;
}

// The 'T' separator, a valid month and a Z or a ±hh:mm or ±hhmm offset are all required. The
// offset is subtracted to reach UTC, so 03:30:05+01:00 and 21:00:05-05:30 on the day before both
// give 02:30:05Z.
TEST(ReportTime, IsoTimesWithTheirOffsets) {
    const std::int64_t t = 1797215405;  // 2026-12-14T02:30:05Z
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"2026-12-14T02:30:05Z", t},           {"2026-12-14T03:30:05+01:00", t},
        {"2026-12-13T21:00:05-05:30", t},      {"2026-12-14T03:30:05+0100", t},
        {"2026-12-14 02:30:05Z", std::nullopt}, {"2026-13-14T02:30:05Z", std::nullopt},
        {"2026-12-14T02:30:05+1", std::nullopt}, {"yesterday", std::nullopt}};
    for (const auto& [text, want] : cases) EXPECT_EQ(isoTime(text), want) << text;
}

// Stamps are read in whatever TZ is in effect, so TZ is set and tzset called before each check,
// and the caller's TZ is restored or unset afterwards. Berlin runs at UTC+1 in December, so its
// 03:30:05 is the same instant as 02:30:05 in UTC.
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
    // The "_2" sequence suffix does not change the time; a stamp without seconds, as in the check
    // above, is refused.
    EXPECT_EQ(stampTime("2026-12-14_02-30-05_2.weekly"), 1797215405);
    if (was) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

// Grouping signs, whether ',' or '.', are dropped from the count. A line without a number between
// "sent" and "bytes" gives nothing.
TEST(ReportScan, BytesSentFromRsyncStat) {
    EXPECT_EQ(sentBytes("sent 369 bytes  received 108 bytes  954.00 bytes/sec"), 369);
    EXPECT_EQ(sentBytes("sent 20,976,744 bytes"), 20976744);
    EXPECT_EQ(sentBytes("sent 20.976.744 bytes"), 20976744);
    EXPECT_EQ(sentBytes("total size is 5"), std::nullopt);
    EXPECT_EQ(sentBytes("sent lots of bytes"), std::nullopt);
}

// A field is set only when its value parses, so "changed=x" leaves changed empty. A line without
// '=', such as "files", leaves the earlier files=12 untouched.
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

}  // namespace
