// dunfeld.conf, read once for the server's steps and the report: every key
// of both, and a mistake that names its file and line without stopping
// anything but the removal of snapshots.
#include <gtest/gtest.h>

#include "settings/dunfeldconf.h"

namespace {

// One text sets every key, and the checks after it read the fields and the lookups by client and
// by tag.
TEST(DunfeldConf, KeysOfTheServerAndOfTheReport) {
    ServerConf c = parseServerConf("# shared\nkeep=7\nkeep.weekly=5\nstale_hours=6\nsubvolumes=0\n"
                                   "retain = 7d 4w 12m\nretain.monthly=24m\nminage=36h\nminfree=10%\nprune=timer\n"
                                   "maxruns=4\nconfine=0\n"
                                   " maxage = 30h \nmaxage.crit=4d\nmaxage.laptop=8d\nmaxage.crit.nas=2w\n"
                                   "clients=pc1, pc2  laptop\nsmtpserver=mail:587\nreportmail=a@x  b@x\n"
                                   "smtpuser=rep\nsmtppasswordfile=/home/backup/.pw\n",
                                   "dunfeld.conf");
    EXPECT_EQ(c.problems, std::vector<std::string>{});
    EXPECT_EQ(c.minfree, 10);
    EXPECT_TRUE(c.pruneByTimer);
    EXPECT_FALSE(c.subvolumes);
    EXPECT_FALSE(c.confine);
    EXPECT_EQ(c.maxruns, 4);
    EXPECT_EQ(c.clients, (std::vector<std::string>{"pc1", "pc2", "laptop"}));
    // Addresses separated by two blanks come back with one, and clients splits on commas and
    // blanks alike.
    EXPECT_EQ(c.reportmail, "a@x b@x");
    EXPECT_EQ(c.smtpuser, "rep");
    std::int64_t warn, crit;
    // pc1 has no lines of its own, so it gets the general 30h warning and the 4d critical limit
    // from maxage.crit.
    clientLimits(c, "pc1", &warn, &crit);
    EXPECT_EQ(warn, 30 * 3600);
    EXPECT_EQ(crit, 4 * 86400);
    // laptop's 8d warning is later than the general 4d critical limit, so the critical limit rises
    // to 8d as well.
    clientLimits(c, "laptop", &warn, &crit);
    EXPECT_EQ(warn, 8 * 86400);
    EXPECT_EQ(crit, 8 * 86400) << "never critical before warning";
    clientLimits(c, "nas", &warn, &crit);
    EXPECT_EQ(crit, 14 * 86400);

    // A tag's own line wins over the general one, a calendar over a count.
    RetentionPolicy daily = policyOf(c, "daily"), weekly = policyOf(c, "weekly"), monthly = policyOf(c, "monthly");
    // daily has no line of its own, so it takes retain's calendar and the 36h minage.
    // keep.weekly=5 makes weekly a count, and retain.monthly replaces monthly's periods.
    EXPECT_TRUE(daily.calendar);
    EXPECT_EQ(daily.periods, (std::vector<std::pair<int, char>>{{7, 'd'}, {4, 'w'}, {12, 'm'}}));
    EXPECT_EQ(daily.minage, 36 * 3600);
    EXPECT_FALSE(weekly.calendar);
    EXPECT_EQ(weekly.keep, 5);
    EXPECT_EQ(monthly.periods, (std::vector<std::pair<int, char>>{{24, 'm'}}));
    // Without a calendar the count keeps working as it did: no minage unless set.
    EXPECT_EQ(policyOf(parseServerConf("", "f"), "daily").minage, 0);
    // A calendar set without minage gets 7 days, where no calendar at all means 0.
    EXPECT_EQ(policyOf(parseServerConf("retain=3d", "f"), "daily").minage, 7 * 86400);
}

TEST(DunfeldConf, AMistakeNamesFileAndLineAndTheKeyKeepsItsDefault) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"keep=7\nmaxage=26", "f:2: maxage needs a duration such as 26h, 3d or 90m"},
        {"maxage.crit=0h", "f:1: maxage.crit needs a duration such as 26h, 3d or 90m"},
        {"maxagecrit=3d", "f:1: unknown setting 'maxagecrit'"},
        {"retian=7d", "f:1: unknown setting 'retian'"},
        {"reportmails=a@x", "f:1: unknown setting 'reportmails'"},
        {"\n\nclients=pc1 ../etc", "f:3: clients names a client '../etc' that cannot be a directory of the backup directory"},
        {"maxage", "f:1: expected key=value"},
        {"keep=0", "f:1: keep needs a whole number of at least 1"},
        {"keep.x y=3", "f:1: unknown setting 'keep.x y'"},
        {"retain=7x", "f:1: retain needs counts of days, weeks, months and years, like 7d 4w 12m"},
        {"minfree=101", "f:1: minfree needs a percentage from 0 to 100"},
        {"prune=never", "f:1: prune is finish or timer"},
        {"maxruns=x", "f:1: maxruns needs a whole number"},
        {"maxruns=0x", "f:1: maxruns needs a whole number"},
    };
    // Each mistake gives exactly one problem, prefixed with the file name and its line. Blank
    // lines count, so clients on the third line is reported as f:3.
    for (const auto& [text, want] : cases) {
        ServerConf c = parseServerConf(text, "f");
        EXPECT_EQ(c.problems, std::vector<std::string>{want}) << text;
    }
    // Bad values leave their defaults in place, minfree 5 and maxruns 0, with one problem for each
    // bad line.
    ServerConf c = parseServerConf("minfree=abc\nmaxruns=-1\n", "f");
    EXPECT_EQ(c.minfree, 5);
    EXPECT_EQ(c.maxruns, 0);
    EXPECT_EQ(c.problems.size(), 2u);
}

}  // namespace
