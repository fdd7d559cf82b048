// Snapshot names, run records read back, and where a client's path lies in a
// snapshot.
#include <gtest/gtest.h>

#include <ctime>
#include <map>

#include "platform/platform.h"
#include "run/commands.h"
#include "run/configstore.h"
#include "run/damaged.h"
#include "run/diffcmd.h"
#include "run/restorecmd.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"
#include "run/snapshotaccess.h"
#include "run/snapshots.h"
#include "run/summary.h"
#include "run/verifycmd.h"

namespace {

TEST(SnapshotNames, ParsedAsTheServerGivesThem) {
    SnapshotName n;
    // A name is a stamp, an optional "_" and number, a dot, then a tag.
    ASSERT_TRUE(parseSnapshotName("2026-12-14_02-30-05.daily", &n));
    EXPECT_EQ(n.stamp, "2026-12-14_02-30-05");
    EXPECT_EQ(n.tag, "daily");
    // Without the "_" part, seq is 1.
    EXPECT_EQ(n.seq, 1);
    ASSERT_TRUE(parseSnapshotName("2026-12-14_02-30-05_12.my.tag", &n));
    EXPECT_EQ(n.seq, 12);
    // The tag may contain dots. The bad names below show that a name with an empty tag, an empty
    // seq, a "/" in its tag, extra characters around the stamp, or no tag at all does not parse.
    EXPECT_EQ(n.tag, "my.tag");
    for (const char* bad : {"", "latest", "2026-12-14_02-30-05", "2026-12-14_02-30-05.", "2026-12-14 02-30-05.daily",
                            "2026-12-14_02-30-05_.daily", "2026-12-14_02-30-05x.daily", "x2026-12-14_02-30-05.daily",
                            "2026-12-14_02-30-05.a/b"})
        EXPECT_FALSE(parseSnapshotName(bad, &n)) << bad;
}

TEST(SnapshotNames, ListingNewestFirstWithTheSecondRunOfASecondAfterTheFirst) {
    // The lines are in the form rsync --list-only prints.
    const std::vector<std::string> lines = {
        "drwx------          4,096 2026/12/14 18:00:00 .",
        "drwx------          4,096 2026/12/14 02:30:05 2026-12-14_02-30-05.daily",
        "drwx------          4,096 2026/12/14 02:30:05 2026-12-14_02-30-05_2.daily",
        "drwx------          4,096 2026/12/13 02:30:05 2026-12-13_02-30-05.weekly",
        "-rw-------              0 2026/12/14 02:30:05 2026-12-15_02-30-05.daily",  // not a directory
        "drwx------          4,096 2026/12/14 02:30:05 lost+found",
    };
    std::vector<std::string> names;
    // Only directory lines whose name parses as a snapshot name are kept: ".", "lost+found" and a
    // plain file with a valid name all drop out. Within one stamp, seq 2 comes before the
    // unnumbered one, whose seq is 1.
    for (const auto& n : listedSnapshots(lines)) names.push_back(n.name);
    EXPECT_EQ(names, (std::vector<std::string>{"2026-12-14_02-30-05_2.daily", "2026-12-14_02-30-05.daily",
                                               "2026-12-13_02-30-05.weekly"}));
}

TEST(SnapshotList, OneLinePerSnapshotFromItsRecordOrItsByteCount) {
    SnapshotInfo s;
    ASSERT_TRUE(parseSnapshotName("2026-12-14_02-30-05.daily", &s.name));
    s.complete = true;
    // Each root= value holds a directory name and its path, split at a "/": ":root//" gives
    // ":root" and "/". A line without "=" is skipped rather than failing the parse.
    s.record = parseRecord({"format=1", "root=home_anna//home/anna", "root=:root//", "files=12", "bytes=3400",
                            "duration=7", "no equals sign"});
    EXPECT_EQ(listLine(s), "2026-12-14_02-30-05.daily  daily  complete  12 files  3400 bytes  7 s");
    ASSERT_EQ(s.record.roots.size(), 2u);
    EXPECT_EQ(s.record.roots[1], (std::pair<std::string, std::string>{":root", "/"}));
    SnapshotInfo old;
    old.name = s.name;
    // Without a record, the counts and the duration print as "?" and the byte count comes from
    // statBytes.
    old.statBytes = 99;
    EXPECT_EQ(listLine(old), "2026-12-14_02-30-05.daily  daily  incomplete  ? files  99 bytes  ?");
}

TEST(SnapshotList, NewestOfADayPrefersACompleteOne) {
    // Rows 0 and 1 share a day: the newer row 0 is incomplete and row 1 is complete.
    std::vector<SnapshotInfo> list(3);
    const char* names[] = {"2026-12-14_08-00-00.daily", "2026-12-14_02-00-00.daily", "2026-12-13_02-00-00.daily"};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(parseSnapshotName(names[i], &list[i].name));
    list[1].complete = true;
    // The complete row wins over the newer incomplete one. A day with only an incomplete snapshot
    // still returns it, and a day with none returns nullptr.
    EXPECT_EQ(newestOfDay(list, "2026-12-14")->name.name, names[1]);
    EXPECT_EQ(newestOfDay(list, "2026-12-13")->name.name, names[2]);
    EXPECT_EQ(newestOfDay(list, "2026-12-12"), nullptr);
}

TEST(PathInSnapshot, LongestRootWinsAndWindowsPathsMatchTheirDrive) {
    // Directory names are derived from the paths: "/" becomes ":root", "/home/anna" becomes
    // "home_anna", "/home" becomes "home" and "c:\\data" becomes "cygdrive_c_data". The empty
    // entry adds no root that matches any path below.
    const std::vector<RootDir> roots = configuredRootDirs({"/", "/home", "/home/anna", "c:\\data", ""});
    // The longest root wins, matching only at whole components, so "/home/annabel" falls under
    // "home". A root's own directory maps to "name/". Drive paths match regardless of case, keep
    // the case of the rest of the path, and are also reached through "/cygdrive/c/...".
    const std::pair<const char*, const char*> cases[] = {
        {"/home/anna/letters/march.txt", "home_anna/letters/march.txt"},
        {"/home/anna", "home_anna/"},
        {"/home/anna/", "home_anna/"},
        {"/home/annabel/x", "home/annabel/x"},
        {"/etc/hosts", ":root/etc/hosts"},
        {"/", ":root/"},
        {"c:\\data\\x.xlsx", "cygdrive_c_data/x.xlsx"},
        {"C:\\DATA\\Sub\\x.xlsx", "cygdrive_c_data/Sub/x.xlsx"},
        {"/cygdrive/c/data", "cygdrive_c_data/"},
    };
    for (auto [path, want] : cases) EXPECT_EQ(pathInSnapshot(path, roots).value_or("none"), want) << path;
    // No root covering the path gives nullopt, and so does a path on another drive.
    EXPECT_FALSE(pathInSnapshot("/srv/x", configuredRootDirs({"/home"})));
    EXPECT_FALSE(pathInSnapshot("d:\\data\\x", configuredRootDirs({"c:\\data"})));
}

// A snapshot without a record is older: "/" lies at its top; with a record,
// its roots count and not the configuration's.
TEST(PathInSnapshot, RootsFromTheRecordElseTheOlderLayout) {
    const RecordRead none;
    const std::vector<std::string> configured = {"/", "/home/anna"};
    // Without a record, the configured "/" maps to the top of the snapshot, so "/" itself gives
    // the empty string. The other configured roots still get their directory names.
    EXPECT_EQ(pathInSnapshot("/etc/hosts", snapshotRoots(none, configured)).value_or("none"), "etc/hosts");
    EXPECT_EQ(pathInSnapshot("/", snapshotRoots(none, configured)).value_or("none"), "");
    EXPECT_EQ(pathInSnapshot("/home/anna/x", snapshotRoots(none, configured)).value_or("none"), "home_anna/x");
    // With a record, only the record's roots count: the configured "/home/anna" no longer plays a
    // part, and "/srv/old" resolves through the record.
    const RecordRead record = parseRecord({"root=:root//", "root=srv_old//srv/old"});
    EXPECT_EQ(pathInSnapshot("/etc/hosts", snapshotRoots(record, configured)).value_or("none"), ":root/etc/hosts");
    EXPECT_EQ(pathInSnapshot("/srv/old/a", snapshotRoots(record, configured)).value_or("none"), "srv_old/a");
}

TEST(Commands, WordsBeforeTheUsualOptions) {
    // The command word comes first. Run options with their values (-c, -t) go into run, --dry-run
    // sets dryRun, and the remaining bare words become operands.
    CommandArgs c = splitCommand({"restore", "-c", "x.conf", "--dry-run", "lastgood", "/home/anna", "-t", "daily"});
    EXPECT_EQ(c.command, Command::Restore);
    EXPECT_FALSE(c.usage);
    EXPECT_TRUE(c.dryRun);
    EXPECT_EQ(c.run, (std::vector<std::string>{"-c", "x.conf", "-t", "daily"}));
    EXPECT_EQ(c.operands, (std::vector<std::string>{"lastgood", "/home/anna"}));
    // A tag named like a command is given with -t; a bare word stays a tag.
    EXPECT_EQ(splitCommand({"-t", "list"}).command, Command::Backup);
    EXPECT_EQ(splitCommand({"daily"}).run, (std::vector<std::string>{"daily"}));
    EXPECT_EQ(splitCommand({"verify", "--sample", "5"}).samplePercent, 5);
    EXPECT_TRUE(splitCommand({"check", "--mail"}).testMail);
    // --mail belongs to check only; given to list, it sets usage.
    EXPECT_TRUE(splitCommand({"list", "--mail"}).usage);
    // Help and version are the start-up's, whatever else was given.
    for (const char* asked : {"--help", "-?", "/?", "--version"}) {
        // A help or version word leaves run holding just that word, discarding the command and the
        // other words.
        CommandArgs h = splitCommand({"restore", "x", asked, "-q"});
        EXPECT_FALSE(h.usage) << asked;
        EXPECT_EQ(h.run, (std::vector<std::string>{asked}));
    }
    // Usage is set for a wrong operand count, for a sample percent that is 0 or not a number, and
    // for an option that does not belong to the command.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"restore"}, {"restore", "a", "b", "c", "d"}, {"list", "x"},
                                               {"diff", "a"}, {"verify", "--sample", "0"}, {"verify", "--sample", "x"},
                                               {"list", "--dry-run"}, {"check", "--overwrite"}, {"list", "-x"}})
        EXPECT_TRUE(splitCommand(bad).usage) << bad[0] << " " << bad.size();
}

TEST(Commands, RestoreOperands) {
    struct Case {
        std::vector<std::string> ops;
        const char *snapshot, *path, *dest;
    };
    // A single operand is the path, taken from lastgood. A first operand that names a snapshot
    // ("latest", a day, a full name) is taken as the snapshot. When the first of two is a path,
    // the second is the destination. Three operands are snapshot, path and destination.
    const Case cases[] = {
        {{"/home/anna"}, "lastgood", "/home/anna", ""},
        {{"latest", "/home/anna"}, "latest", "/home/anna", ""},
        {{"2026-12-14", "/home/anna"}, "2026-12-14", "/home/anna", ""},
        {{"2026-12-14_02-30-05.daily", "/x"}, "2026-12-14_02-30-05.daily", "/x", ""},
        {{"/home/anna", "/tmp/r"}, "lastgood", "/home/anna", "/tmp/r"},
        {{"previous", "/home/anna", "/tmp/r"}, "previous", "/home/anna", "/tmp/r"},
    };
    for (const auto& c : cases) {
        RestoreOperands r = restoreOperands(c.ops);
        EXPECT_EQ(r.snapshot, c.snapshot);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.dest, c.dest);
    }
}

TEST(Commands, RestorePathFromTheRootOrTheStartingDirectory) {
    // Expected results for relative paths are built with the platform's own separator and
    // joinPath, so the rows hold on either platform.
    const std::string sep(1, platform::pathSeparator());
    const struct {
        std::string path, start, want;
    } cases[] = {
        {"/etc/passwd", "/home/anna", "/etc/passwd"},
        {"etc/passwd", "/", sep + "etc" + sep + "passwd"},
        {"letters/march.txt", "/home/anna", platform::joinPath("/home/anna", "letters/march.txt")},
        {"../bob/x", "/home/anna", platform::joinPath("/home", "bob/x")},
        {"./x", "/srv", platform::joinPath("/srv", "x")},
        {"c:\\data\\x.xlsx", "/home/anna", "c:\\data\\x.xlsx"},
        {"C:/data", "", "C:/data"},
        {"d:", "", "d:"},
        {"\\data\\x", "", "\\data\\x"},
        {"c:data", "/home/anna", ""},  // relative to the drive's own directory
        {":dumps/all.sql", "/home/anna", ":dumps/all.sql"},  // a directory of the snapshot, as it stands
        {"etc/passwd", "", ""},        // no starting directory known
        {"", "/home/anna", ""},
    };
    // Paths from / or a drive stay as given, as does a ":" name of a snapshot directory. A
    // relative path is joined to the start, with ".." going up a level. "c:data", a relative path
    // with no start, and an empty path all give the empty string.
    for (const auto& c : cases) EXPECT_EQ(absoluteClientPath(c.path, c.start), c.want) << c.path << " from " << c.start;
}

// The gate sends no path with a wildcard character: such a path is read from
// the nearest directory above it without one, through filter rules.
TEST(Commands, RestoreSourceWithoutWildcards) {
    const struct {
        const char* path;
        const char* base;
        std::vector<std::string> select;
        // relocate is the part below base that the selected contents sit under, and it is empty
        // when the wildcard is only in the final file name.
        const char* relocate;
    } cases[] = {
        {"latest/home_anna/letters/march.txt", "latest/home_anna/letters/march.txt", {}, ""},
        {"latest/home_anna/", "latest/home_anna/", {}, ""},
        {"latest/home_anna/report[1].pdf", "latest/home_anna/",
         {"+ /report\\[1].pdf", "+ /report\\[1].pdf/***", "- *"}, ""},
        {"snapshots/S.daily/home_anna/Photos [2019]/img.jpg", "snapshots/S.daily/home_anna/",
         {"+ /Photos \\[2019]/", "+ /Photos \\[2019]/img.jpg", "+ /Photos \\[2019]/img.jpg/***", "- *"},
         "Photos [2019]"},
        {"latest/srv_[x]/", "latest/", {"+ /srv_\\[x]", "+ /srv_\\[x]/***", "- *"}, "srv_[x]"},
        {"latest/d/a?/b*/c", "latest/d/", {"+ /a\\?/", "+ /a\\?/b\\*/", "+ /a\\?/b\\*/c", "+ /a\\?/b\\*/c/***", "- *"},
         "a?/b*"},
    };
    for (const auto& c : cases) {
        const SnapshotSource s = snapshotSource(c.path);
        EXPECT_EQ(s.base, c.base) << c.path;
        EXPECT_EQ(s.select, c.select) << c.path;
        EXPECT_EQ(s.relocate, c.relocate) << c.path;
        // relocated is true exactly when relocate is not empty.
        EXPECT_EQ(s.relocated, *c.relocate != 0) << c.path;
    }
}

TEST(ServerProtocol, ReadOnlyVectors) {
    // The check command runs the server-side script with client and module, and prints OK only if
    // it succeeds.
    EXPECT_EQ(proto::checkCommand("pc1", "backup"), "/usr/sbin/dunfeld_check pc1 backup && echo OK");
    // A trailing "/" is added so rsync lists the snapshot directory's contents.
    EXPECT_EQ(proto::listSnapshotsVector("b@nas:backup/pc1/snapshots", 60),
              (Argv{"rsync", "--list-only", "--timeout=60", "b@nas:backup/pc1/snapshots/"}));
    EXPECT_EQ(proto::fetchVector({"b@nas:x/run.record"}, "/tmp/d", 60),
              (Argv{"rsync", "-t", "--timeout=60", "b@nas:x/run.record", "/tmp/d/"}));
    // Only each snapshot's top directory and its three marker files are included; everything else
    // is excluded.
    EXPECT_EQ(proto::snapshotRecordsVector({"b@nas:x/snapshots/A", "b@nas:x/snapshots/B"}, "/tmp/r", 60),
              (Argv{"rsync", "-rt", "--timeout=60", "--include=/*/", "--include=/*/completed-without-errors",
                    "--include=/*/rsync.stat", "--include=/*/run.record", "--exclude=*", "b@nas:x/snapshots/A",
                    "b@nas:x/snapshots/B", "/tmp/r/"}));
    // The destination here is a file name, so no "/" is added to it.
    EXPECT_EQ(proto::fetchFileVector("b@nas:x/fileindex::root", "/tmp/d/index-0", 60),
              (Argv{"rsync", "-t", "--timeout=60", "b@nas:x/fileindex::root", "/tmp/d/index-0"}));
    RestoreOptions o;
    o.timeout = 60;
    // By default nothing already at the destination is replaced (--ignore-existing), and a "/" is
    // added to the destination.
    EXPECT_EQ(restoreVector("b@nas:backup/pc1/latest/home_anna/", "r", o),
              (Argv{"rsync", "-rlptHi", "--timeout=60", "--ignore-existing", "b@nas:backup/pc1/latest/home_anna/",
                    "r/"}));
    // Owners adds -goDAX, numeric ids and fake-super. Overwrite drops --ignore-existing, and a
    // destination that already ends in "/" gets no second one.
    o.owners = o.dryRun = o.overwrite = true;
    EXPECT_EQ(restoreVector("s", "/r/", o), (Argv{"rsync", "-rlptHi", "--timeout=60", "-goDAX", "--numeric-ids",
                                                   "-M--fake-super", "--dry-run", "s", "/r/"}));
    // Windows keeps no modes; a look at what exists, and the rules of what stays out.
    o = RestoreOptions{};
    o.timeout = 60;
    // Turning modes off drops "p" from -rlptHi. listExisting adds --info=skip1, and leaveOut
    // becomes --exclude-from.
    o.modes = false;
    o.listExisting = true;
    o.leaveOut = "/tmp/q/rules";
    EXPECT_EQ(restoreVector("s", "r", o), (Argv{"rsync", "-rltHi", "--timeout=60", "--ignore-existing", "--info=skip1",
                                                 "--exclude-from=/tmp/q/rules", "s", "r/"}));
}

}  // namespace

namespace {

// Against a snapshot that began at 1000: what changed or came after is no damage.
TEST(VerifyOutput, ChangesSinceTheSnapshotBeganAreNoDamage) {
    // Going by the rows' comments, the first time is the file's own and the second is when its
    // entry last changed. A file counts as damaged or lost only when that second time is at or
    // before the start of 1000.
    const std::map<std::string, SourceTimes> source = {
        {"old-rotten.txt", {900, 900}},   {"new-rotten.txt", {900, 1001}},   {"same-second.txt", {1000, 1000}},
        {"old-lost.txt", {500, 600}},     {"new-file.txt", {1200, 1200}},    {"copied-in.txt", {500, 1100}},
        {"newdir", {1100, 1100}},         {"newdir/a", {1100, 1100}},        {"olddir", {10, 10}},
        {"touched-back.txt", {900, 1050}}, {"grown.txt", {2000, 2000}},
    };
    // Paths not in the map give nullopt, as vanished.txt does. The "olddir/" line is still found
    // through "olddir", so a trailing "/" does not block the lookup.
    const SourceLookup lookup = [&](const std::string& p) {
        auto it = source.find(p);
        return it == source.end() ? std::optional<SourceTimes>() : std::optional<SourceTimes>(it->second);
    };
    VerifyFindings v = readVerifyOutput({
        ">fc........ old-rotten.txt",     // unchanged since before: damage
        ">fc........ new-rotten.txt",     // its entry changed after the start (same size and time kept)
        ">fc........ same-second.txt",    // in the start's own second: before
        ">fc........ touched-back.txt",   // time set back after the start
        ">fc........ vanished.txt",       // gone from the source meanwhile
        ">fcs....... grown.txt",
        "*deleting   old-lost.txt",       // there before the snapshot: lost from it
        "*deleting   new-file.txt",
        "*deleting   copied-in.txt",      // an old time, copied in after the start
        "*deleting   newdir/a",
        "*deleting   newdir/",
        "*deleting   olddir/",
    }, 1000, lookup);
    // A content-only difference (">fc") is damage only when the entry is old. grown.txt differs in
    // size too, so it is not damage.
    EXPECT_EQ(v.differing, (std::vector<std::string>{"old-rotten.txt", "same-second.txt"}));
    // "*deleting" marks something in the source that the snapshot lacks, and it counts as missing
    // only when old. The eight remaining lines are the changes counted below.
    EXPECT_EQ(v.missing, (std::vector<std::string>{"old-lost.txt", "olddir/"}));
    EXPECT_EQ(v.changed, 8);
}

// A damaged file goes again by itself, compared by checksum.
TEST(VerifyOutput, TheNextRunSendsEachDamagedFileByChecksum) {
    // resendVector reads the global config: bwlimit is passed through, and the timeout is the
    // default iotimeout of 1800.
    config = defaultConfig();
    config["bwlimit"] = "0";
    // The third argument's letters are added after -t, giving "-tz".
    EXPECT_EQ(resendVector("/home/anna/letters/march.txt", "b@nas:backup/pc1/current/home_anna/letters/march.txt", "z",
                           true),
              (Argv{"rsync", "-tz", "--checksum", "--bwlimit=0", "--timeout=1800", "/home/anna/letters/march.txt",
                    "b@nas:backup/pc1/current/home_anna/letters/march.txt"}));
    // With owners on, modes, groups, owners, ACLs, xattrs and devices are added, along with
    // numeric ids and fake-super.
    config["owners"] = "1";
    EXPECT_EQ(resendVector("s", "t", "", true),
              (Argv{"rsync", "-t", "--checksum", "--bwlimit=0", "--timeout=1800", "-pgoAXD", "--numeric-ids",
                    "-M--fake-super", "s", "t"}));
    // config is reset, so later tests do not inherit owners=1.
    config = defaultConfig();
}

TEST(VerifyOutput, WhenTheSnapshotBegan) {
    long long s = 0;
    // 2026-12-14T02:30:05Z is 20801 whole days after the epoch (1797206400 s) plus 9005 s.
    ASSERT_TRUE(isoSeconds("2026-12-14T02:30:05Z", &s));
    EXPECT_EQ(s, 1797215405);
    // The record's time wins over whatever the name holds.
    EXPECT_EQ(snapshotStart("2026-12-14T02:30:05Z", "whatever"), 1797215405);
    // The "+01:00" offset is taken away, which lands on the same second.
    ASSERT_TRUE(isoSeconds("2026-12-14T03:30:05+01:00", &s));
    EXPECT_EQ(s, 1797215405);
    ASSERT_TRUE(isoSeconds("1970-01-01T00:00:00Z", &s));
    EXPECT_EQ(s, 0);
    // A time zone is required, as "Z" or as "±hh:mm"; the month is range-checked, and "+1" is
    // refused.
    for (const char* bad : {"", "2026-12-14", "2026-12-14T02:30:05", "2026-13-14T02:30:05Z", "2026-12-14T02:30:05+1"})
        EXPECT_FALSE(isoSeconds(bad, &s)) << bad;
    // Without a record, the name's time as local time; neither: unknown.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    // tm_mon counts from zero, so 11 is December. tm_isdst = -1 lets mktime decide daylight
    // saving, as it must for a stamp read as local time.
    tm.tm_mon = 11;
    tm.tm_mday = 14;
    tm.tm_hour = 2;
    tm.tm_min = 30;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    EXPECT_EQ(snapshotStart("", "2026-12-14_02-30-05.daily"), (long long)std::mktime(&tm));
    // With no record and a name that is not a snapshot name, the start is unknown.
    EXPECT_EQ(snapshotStart("", "lastgood"), std::nullopt);
}

TEST(VerifySample, ConsecutiveDaysTakeEveryPathOnce) {
    for (int percent : {1, 5, 10, 33, 50}) {
        // days is 100/percent rounded up: 33 gives (100+32)/33 = 4.
        const int days = (100 + percent - 1) / percent;
        for (const char* path : {"a", "letters/march.txt", "x y/z", ""}) {
            int taken = 0;
            for (long long day = 20000; day < 20000 + days; ++day) taken += inSample(path, percent, day);
            EXPECT_GE(taken, 1) << percent << " " << path;
            // Over that many consecutive days, each path, the empty one included, is sampled once
            // or twice.
            EXPECT_LE(taken, 2) << percent << " " << path;  // only where the last slice wraps
        }
    }
    // At 100 percent, every path is in the sample on every day, negative day numbers included.
    for (long long day : {0LL, 20000LL, -3LL}) EXPECT_TRUE(inSample("any", 100, day));
}

TEST(VerifySample, RulesMatchOnlyTheirPath) {
    // Without a wildcard, a backslash is left alone. When there is a wildcard, "*", "?", "[" and
    // the backslash are all escaped. The second argument adds a trailing "/" for a directory.
    EXPECT_EQ(exactRule("back\\slash", false), "+ /back\\slash");  // no wildcard: rsync takes it as it is
    EXPECT_EQ(exactRule("letters/march.txt", false), "+ /letters/march.txt");
    EXPECT_EQ(exactRule("a*b?[c]\\d", false), "+ /a\\*b\\?\\[c]\\\\d");
    EXPECT_EQ(exactRule("letters", true), "+ /letters/");
}

TEST(VerifyOutput, ContentDifferencesAndLostFiles) {
    // A snapshot that says not when it began: every such difference counts.
    VerifyFindings v = readVerifyOutput({
        ">fc.t...... changed.txt",     // content and time: a change since
        ">fcs....... grown.txt",       // size too
        ">fc........ rotten.txt",      // content only
        ">f+++++++++ gone-from-source.txt",
        "*deleting   not-in-snapshot.txt",
        ".f..t...... touched.txt",
        "cd+++++++++ newdir/",
        "sent 10 bytes  received 20 bytes",
    }, std::nullopt, [](const std::string&) { return std::optional<SourceTimes>(); });
    EXPECT_EQ(v.differing, (std::vector<std::string>{"rotten.txt"}));
    EXPECT_EQ(v.missing, (std::vector<std::string>{"not-in-snapshot.txt"}));
    EXPECT_EQ(v.changed, 2);
    // The check is a dry run from the snapshot to the source, with checksums and --delete. The
    // extra filters come after the timeout, before the two paths.
    Argv cmd = verifyVector("b@nas:backup/pc1/lastgood/home_anna/", "/home/anna/", {"--exclude=/tmp/*"}, 60);
    EXPECT_EQ(cmd, (Argv{"rsync", "--dry-run", "-rltDi", "--checksum", "--delete", "--timeout=60", "--exclude=/tmp/*",
                         "b@nas:backup/pc1/lastgood/home_anna/", "/home/anna/"}));
}

}  // namespace

namespace {

TEST(DiffIndexes, AddedRemovedAndChangedByTypeSizeTimeOrTarget) {
    const std::string pre = "chg=";
    // The line builder writes an index line in the "chg=...:f=name" layout that readIndex expects.
    auto line = [&](const char* chg, const char* mtime, const char* size, const char* lm, const char* f) {
        return pre + chg + ":perms=rw-r--r--:group=0:user=0:mtime=" + mtime + ":size=" + size + ":lm=" + lm + ":f=" + f;
    };
    auto a = readIndex({line(">f+++++++++", "2026/12/14-02:30:05", "5", "", "same.txt"),
                        line(">f+++++++++", "2026/12/14-02:30:05", "5", "", "gone.txt"),
                        line(">f+++++++++", "2026/12/14-02:30:05", "5", "", "grown.txt"),
                        line("cL+++++++++", "2026/12/14-02:30:05", "3", " -> a", "link"),
                        line("*deleting  ", "2026/12/14-02:30:05", "5", "", "deleted-before.txt"),
                        "sent 10 bytes", line(">f+++++++++", "2026/12/14-02:30:05", "5", "", "a:f=b.txt")});
    auto b = readIndex({line(".f         ", "2026/12/14-02:30:05", "5", "", "same.txt"),
                        line(">f.st......", "2026/12/15-02:30:05", "9", "", "grown.txt"),
                        line("cL+++++++++", "2026/12/14-02:30:05", "3", " -> b", "link"),
                        line(">f+++++++++", "2026/12/15-02:30:05", "1", "", "new.txt")});
    // Lines that do not start "chg=" and "*deleting" entries are left out. A name containing ":f="
    // is kept whole.
    EXPECT_EQ(a.count("deleted-before.txt"), 0u);
    EXPECT_EQ(a.count("a:f=b.txt"), 1u);
    // Only type, size, time and link target are compared, so same.txt, which differs only in its
    // change flags, is unchanged. added and removed come out sorted, which puts "a:f=b.txt" before
    // "gone.txt".
    SnapshotDiff d = compareIndexes(a, b);
    EXPECT_EQ(d.added, (std::vector<std::string>{"new.txt"}));
    EXPECT_EQ(d.removed, (std::vector<std::string>{"a:f=b.txt", "gone.txt"}));
    EXPECT_EQ(d.changed, (std::vector<std::string>{"grown.txt", "link"}));
}

// rsync names the other member of a hard-linked pair after " => ", and
// which one it names depends on the order it met them in: no change.
TEST(DiffIndexes, HardLinkPartnersAreNoChange) {
    const std::string pre = "chg=";
    // Only the change flags, the link text and the name vary; size and time stay fixed.
    auto line = [&](const char* chg, const char* lm, const char* f) {
        return pre + chg + ":perms=rw-r--r--:group=0:user=0:mtime=2026/12/14-02:30:05:size=2:lm=" + lm + ":f=" + f;
    };
    auto a = readIndex({line(">f+++++++++", "", "b"), line("hf+++++++++", " => b", "a"),
                        line("cL+++++++++", " -> a", "s"), line("hf+++++++++", " => b", "c")});
    auto b = readIndex({line("hf         ", "", "a"), line("hf         ", " => a", "b"),
                        line("hL         ", " -> a", "s"), line("hf         ", " => a", "c")});
    // The " => x" partner and a type flag of "h" instead of ">" or "c" do not count as a change.
    SnapshotDiff d = compareIndexes(a, b);
    EXPECT_TRUE(d.added.empty() && d.removed.empty()) << d.added.size() << " " << d.removed.size();
    EXPECT_TRUE(d.changed.empty()) << d.changed.front();
    // A symbolic link's target still counts.
    auto c = readIndex({line("cL+++++++++", " -> b", "s")});
    // A different " -> " target on the same link is a change.
    EXPECT_EQ(compareIndexes(a, c).changed, (std::vector<std::string>{"s"}));
}

}  // namespace

namespace {

TEST(LocalPaths, ADriveReachesTheToolSetsRsyncAsCygdrive) {
    // iscygwin is global, so its value is saved and put back at the end.
    const bool was = iscygwin;
    iscygwin = true;
    // Under Cygwin, a drive path becomes /cygdrive/ followed by the lower-case letter, with
    // forward slashes throughout. A relative path is left as it is.
    EXPECT_EQ(rsyncLocalPath("C:\\Users\\x\\Temp\\q1\\snapshot"), "/cygdrive/c/Users/x/Temp/q1/snapshot");
    EXPECT_EQ(rsyncLocalPath("d:/restore"), "/cygdrive/d/restore");
    EXPECT_EQ(rsyncLocalPath("restore-2026"), "restore-2026");
    iscygwin = false;
    // Without Cygwin, the path passes unchanged.
    EXPECT_EQ(rsyncLocalPath("C:\\x"), "C:\\x");
    iscygwin = was;
}

// The dumps have no path of the client's: they are named by their directory
// in the snapshot, as any directory whose name holds ":" can be.
TEST(PathInSnapshot, ADirectoryOfTheSnapshotNamesItself) {
    const RecordRead record = parseRecord({"root=:dumps//var/backups/quelmere", "root=:root//", "root=home//home"});
    // Only the record's roots count, since no roots are configured here.
    const auto roots = snapshotRoots(record, {});
    // A path starting with a ":" name that is one of the roots maps into that directory as given.
    // The same directory is also reached through its path on the client.
    const std::pair<const char*, const char*> cases[] = {
        {":dumps/pg.sql", ":dumps/pg.sql"},
        {":dumps", ":dumps/"},
        {":dumps/", ":dumps/"},
        {"/var/backups/quelmere/pg.sql", ":dumps/pg.sql"},
        {":root/etc/hosts", ":root/etc/hosts"},
        {"/etc/hosts", ":root/etc/hosts"},
        {":dumpsx/a", ":root/dumpsx/a"},  // no such directory: "/" holds it, as any path
    };
    for (auto [path, want] : cases) EXPECT_EQ(pathInSnapshot(path, roots).value_or("none"), want) << path;
}

}  // namespace
