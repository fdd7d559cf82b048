// Which snapshots the server lets go: the calendar policy on the server's
// clock, over histories made up as directories (a `date` stand-in gives the
// scripts the test's "now"), and the wipe a stolen key tried with seven
// empty runs in a minute, through the real gate.
#include <chrono>
#include <set>

#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

namespace chr = std::chrono;

// "YYYY-MM-DD_hh-mm-ss" of a day and a time of day.
std::string stamp(chr::sys_days day, int hour, int minute = 0) {
    chr::year_month_day d{day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u_%02d-%02d-00", int(d.year()), unsigned(d.month()),
                  unsigned(d.day()), hour, minute);
    return text;
}

chr::sys_days on(int y, int m, int d) { return chr::year{y} / m / d; }

class Retention : public BackupUser {
protected:
    fs::path snapshots() const { return backup / "pc1" / "snapshots"; }

    // Finished snapshots as the server names them, complete unless marked
    // "?" at the end; latest, previous and lastgood point at the newest.
    void history(const std::vector<std::string>& names) {
        std::string newest, newestGood;
        for (const auto& n : names) {
            bool complete = !n.ends_with("?");
            std::string name = complete ? n : n.substr(0, n.size() - 1);
            writeFile(snapshots() / name / "data" / "f", name + "\n");
            if (complete) writeFile(snapshots() / name / "completed-without-errors", "");
            if (name.starts_with("2") && name > newest) newest = name;
            if (complete && name.starts_with("2") && name > newestGood) newestGood = name;
        }
        for (const char* ref : {"latest", "previous"}) fs::create_directory_symlink("snapshots/" + newest, backup / "pc1" / ref);
        fs::create_directory_symlink("snapshots/" + newestGood, backup / "pc1" / "lastgood");
        ASSERT_EQ(runTool({"chown", "-R", user + ":", (backup / "pc1").string()}).status, 0);
    }

    std::set<std::string> kept() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(snapshots())) names.insert(e.path().filename().string());
        return names;
    }

    // Runs dunfeld_prune with the server's clock at `now` ("2026-12-14 12:00"):
    // it says what it removes and why.
    void pruneAt(const std::string& now, const std::string& conf) {
        writeFile(backup / "dunfeld.conf", conf, fs::perms(0644));
        const auto before = kept();
        ToolResult r = asUser("/usr/sbin/dunfeld_prune --now '" + now + "' backup");
        ASSERT_EQ(r.status, 0) << r.err;
        const auto after = kept();
        for (const auto& name : before)
            EXPECT_EQ(contains(r.out, "removing pc1/snapshots/" + name + ": "), !after.count(name)) << name << "\n" << r.out;
    }
};

// Nightly at 02:30 from `first` to `last`, except the days in [gapFrom, gapTo).
std::vector<std::string> nightly(chr::sys_days first, chr::sys_days last, chr::sys_days gapFrom = {},
                                 chr::sys_days gapTo = {}) {
    std::vector<std::string> names;
    for (chr::sys_days d = first; d <= last; d += chr::days{1})
        if (!(d >= gapFrom && d < gapTo)) names.push_back(stamp(d, 2, 30) + ".daily");
    return names;
}

std::set<std::string> at0230(const std::vector<chr::sys_days>& days) {
    std::set<std::string> names;
    for (auto d : days) names.insert(stamp(d, 2, 30) + ".daily");
    return names;
}

TEST_F(Retention, TwoYearsOfNightlyRunsKeepTheNewestOfEachDayWeekAndMonth) {
    // 2026-12-14 is a Monday.
    ASSERT_NO_FATAL_FAILURE(history(nightly(on(2024, 12, 15), on(2026, 12, 14))));
    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "retain=7d 4w 12m\n"));
    std::vector<chr::sys_days> want;
    for (int d = 8; d <= 14; ++d) want.push_back(on(2026, 12, d));                 // seven days
    for (auto d : {on(2026, 12, 6), on(2026, 11, 29)}) want.push_back(d);           // weeks from Monday
    for (auto d : {on(2026, 11, 30), on(2026, 10, 31), on(2026, 9, 30), on(2026, 8, 31), on(2026, 7, 31),
                   on(2026, 6, 30), on(2026, 5, 31), on(2026, 4, 30), on(2026, 3, 31), on(2026, 2, 28),
                   on(2026, 1, 31)})
        want.push_back(d);  // months
    EXPECT_EQ(kept(), at0230(want));

    // A yearly count reaches back past the months; pruning again changes nothing else.
    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "retain = 7d 4w 12m 2y\n"));
    EXPECT_EQ(kept(), at0230(want));
    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "retain=7d 4w 24m 2y\n"));
    EXPECT_EQ(kept(), at0230(want));
}

TEST_F(Retention, GapsCountOnlyThePeriodsThatHaveASnapshot) {
    // No runs from August to October, and none for the last ten days.
    ASSERT_NO_FATAL_FAILURE(history(nightly(on(2025, 9, 1), on(2026, 12, 4), on(2026, 8, 1), on(2026, 11, 1))));
    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "retain=7d 4w 12m\n"));
    std::vector<chr::sys_days> want;
    for (int d = 28; d <= 30; ++d) want.push_back(on(2026, 11, d));
    for (int d = 1; d <= 4; ++d) want.push_back(on(2026, 12, d));
    for (auto d : {on(2026, 11, 22), on(2026, 11, 15)}) want.push_back(d);
    for (auto d : {on(2026, 7, 31), on(2026, 6, 30), on(2026, 5, 31), on(2026, 4, 30), on(2026, 3, 31),
                   on(2026, 2, 28), on(2026, 1, 31), on(2025, 12, 31), on(2025, 11, 30), on(2025, 10, 31)})
        want.push_back(d);
    EXPECT_EQ(kept(), at0230(want));
}

TEST_F(Retention, ManyRunsOnOneDayAndTheSafeguards) {
    std::vector<std::string> names;
    for (int day : {12, 13, 14})
        for (int hour : {1, 5, 9})
            names.push_back(stamp(on(2026, 12, day), hour) + ".daily");
    // Two runs in one second: the second is the newer.
    names.push_back(stamp(on(2026, 12, 13), 9) + "_2.daily");
    // Incomplete runs, and another tag with its own count.
    names.push_back(stamp(on(2026, 12, 10), 3) + ".daily?");
    names.push_back(stamp(on(2026, 12, 14), 11) + ".daily?");
    for (int day : {1, 8}) names.push_back(stamp(on(2026, 12, day), 4) + ".weekly");
    // A name without the server's date is never the scripts' to remove, nor
    // one with a blank that could be taken for another.
    names.push_back("old-layout.daily");
    names.push_back(stamp(on(2026, 12, 1), 4) + ".weekly x");
    ASSERT_NO_FATAL_FAILURE(history(names));
    const std::string latest = stamp(on(2026, 12, 14), 11) + ".daily";

    // minage keeps the whole week.
    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "retain=2d\n"));
    EXPECT_EQ(kept().size(), names.size());

    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "retain=2d\nretain.weekly=1w\nminage=2h\n"));
    EXPECT_EQ(kept(), (std::set<std::string>{stamp(on(2026, 12, 14), 9) + ".daily", stamp(on(2026, 12, 13), 9) + "_2.daily",
                                             latest, stamp(on(2026, 12, 8), 4) + ".weekly", "old-layout.daily",
                                             stamp(on(2026, 12, 1), 4) + ".weekly x"}));

    // The newest complete snapshot stays even when its day is long past.
    ASSERT_NO_FATAL_FAILURE(pruneAt("2027-06-01 12:00", "retain=1m\nretain.weekly=1d\nminage=0\n"));
    EXPECT_EQ(kept(), (std::set<std::string>{stamp(on(2026, 12, 14), 9) + ".daily", latest,
                                             stamp(on(2026, 12, 8), 4) + ".weekly", "old-layout.daily",
                                             stamp(on(2026, 12, 1), 4) + ".weekly x"}));
}

TEST_F(Retention, TheCountPolicyKeepsWorkingAsBefore) {
    std::vector<std::string> names = nightly(on(2026, 12, 1), on(2026, 12, 10));
    ASSERT_NO_FATAL_FAILURE(history(names));
    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "keep=3\n"));
    EXPECT_EQ(kept(), at0230({on(2026, 12, 8), on(2026, 12, 9), on(2026, 12, 10)}));
    // With minage it holds back the young ones too.
    fs::remove_all(backup / "pc1");
    ASSERT_NO_FATAL_FAILURE(history(names));
    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "keep=3\nminage=6d\n"));
    EXPECT_EQ(kept(), at0230({on(2026, 12, 8), on(2026, 12, 9), on(2026, 12, 10)}));
    ASSERT_NO_FATAL_FAILURE(pruneAt("2026-12-14 12:00", "keep=1\nminage=6d\n"));
    EXPECT_EQ(kept(), at0230({on(2026, 12, 9), on(2026, 12, 10)}));
}

TEST_F(Retention, SettingsThatDoNotParseFailThePrune) {
    for (const char* conf : {"retain=7x\n", "retain=\n", "minage=soon\n", "prune=never\n", "minfree=101\n"}) {
        writeFile(backup / "dunfeld.conf", conf, fs::perms(0644));
        ToolResult r = asUser("/usr/sbin/dunfeld_prune backup");
        EXPECT_EQ(r.status, 1) << conf;
        EXPECT_TRUE(contains(r.err, "backup/dunfeld.conf:1: ")) << conf << r.err;
    }
}

}  // namespace
}  // namespace e2e
