/*
 * Builds the server trees the report tests judge and runs the report binary on them. makeSnapshot
 * lays out one snapshot directory with its completion marker, optional run.record and rsync.stat,
 * then repoints the client's links; recordText renders the record text that makeSnapshot stores;
 * makeFleet calls both to build six clients whose ages are set against kReportNow; runReport
 * starts the report with that clock and UTC. The latest and lastgood links follow the order of the
 * makeSnapshot calls, not the snapshot names.
 */
#include "e2e/report_support.h"

#include "platform/platform.h"

namespace e2e {

void makeSnapshot(const fs::path& backupdir, const std::string& client, const SnapshotSpec& s) {
    fs::path cdir = backupdir / client;
    fs::path dir = cdir / "snapshots" / s.name;
    fs::create_directories(dir / "data");
    writeFile(dir / "data" / "a.txt", "alpha\n");
    if (s.complete) writeFile(dir / "completed-without-errors", "");
    if (!s.record.empty()) writeFile(dir / "run.record", s.record);
    if (!s.stat.empty()) writeFile(dir / "rsync.stat", s.stat);
    // latest is repointed on every call, but lastgood only for complete snapshots, so after failed
    // runs it stays on the last complete one.
    for (const char* link : {"latest", "lastgood"}) {
        if (std::string(link) == "lastgood" && !s.complete) continue;
        // create_directory_symlink fails if the name already exists, so the old link goes first;
        // on a first snapshot there is none, and fs::remove then just returns false.
        fs::remove(cdir / link);
        // The target is relative, so the link resolves inside the client directory wherever the
        // tree lies.
        fs::create_directory_symlink("snapshots/" + s.name, cdir / link);
    }
}

// The start, end and recorded stamps are fixed, so the times the report shows come from the
// snapshot names: good's newest record says 02:30+01:00, yet the JSON test expects 03:00 UTC from
// its name.
std::string recordText(const std::string& client, bool complete, long files, long bytes, long duration) {
    return "format=1\nclient=" + client + "\ntag=daily\nversion=0.1.0\nstarted=2026-12-14T02:30:05+01:00\n" +
           "ended=2026-12-14T02:31:05+01:00\nresult=" + (complete ? "complete" : "incomplete") +
           "\nroot=data:/srv/data\nfiles=" + std::to_string(files) + "\nchanged=3\nbytes=" + std::to_string(bytes) +
           "\nduration=" + std::to_string(duration) + "\nrecorded=2026-12-14T02:31:06+01:00\n";
}

void makeFleet(const fs::path& b) {
    // Last complete 5h before kReportNow, with a history.
    makeSnapshot(b, "good", {"2026-12-12_02-30-00.daily", true, recordText("good", true, 900, 4000, 40), ""});
    makeSnapshot(b, "good", {"2026-12-13_02-30-00.daily", true, recordText("good", true, 1000, 5000, 50), ""});
    // busywaits=2 on good's newest run only is the source of the busy-server note and of the
    // busy_waits metric.
    makeSnapshot(b, "good", {"2026-12-14_03-00-00.daily", true, recordText("good", true, 1200, 45678, 62) + "busywaits=2\n", ""});
    // 30h: past the warning age of 26h.
    makeSnapshot(b, "warnage", {"2026-12-13_02-00-00.daily", true, recordText("warnage", true, 10, 20, 30), ""});
    // 4 days: past critical.
    makeSnapshot(b, "critage", {"2026-12-10_08-00-00.daily", true, recordText("critage", true, 10, 20, 30), ""});
    // Complete 23h ago, then three failed runs.
    makeSnapshot(b, "failing", {"2026-12-13_09-00-00.daily", true, recordText("failing", true, 5, 6, 7), ""});
    // These three incomplete runs come after failing's 09-00 complete snapshot, so lastgood stays
    // there and failing has three failures in a row.
    for (const char* n : {"2026-12-13_10-00-00.daily", "2026-12-13_14-00-00.daily", "2026-12-14_07-00-00.daily"})
        makeSnapshot(b, "failing", {n, false, recordText("failing", false, 5, 6, 7), ""});
    // Older servers: no records, the byte count in rsync.stat only.
    // Two in one second: the one numbered _2 is the later.
    makeSnapshot(b, "oldformat", {"2026-12-13_20-00-00_2.daily", true, "", "sent 20,976,744 bytes  received 5 bytes\n"});
    // Made after the _2 snapshot, so latest points at this one, yet the tests expect _2's
    // 20,976,744 bytes as oldformat's figure.
    makeSnapshot(b, "oldformat", {"2026-12-13_20-00-00.daily", true, "", "sent 369 bytes\n"});
    // At 08:00Z, warnage's 30h is past maxage=26h (warning), and critage's 4 days are past
    // maxage.crit=3d (critical); absent gets no directory at all.
    writeFile(b / "dunfeld.conf", "# steps and report share this file\nkeep=7\nstale_hours=6\nmaxage=26h\n"
                                  "maxage.crit=3d\nclients=good warnage critage failing oldformat absent\n");
}

RunResult runReport(const std::vector<std::string>& args, bool atNow) {
    platform::ChildSpec proc;
    proc.argv = {REPORT_BINARY};
    // --now pins the report's clock; with atNow false, real snapshots are judged on the machine's
    // own clock.
    if (atNow) proc.argv.insert(proc.argv.end(), {"--now", kReportNow});
    proc.argv.insert(proc.argv.end(), args.begin(), args.end());
    proc.out = platform::Output::Capture;
    proc.err = platform::ErrOutput::Capture;
    proc.timeLimit = 120;
    // TZ is changed in this process so the child inherits it, then put back; an unset TZ comes
    // back as an empty value.
    std::string saved = platform::getEnv("TZ").value_or("");
    if (atNow) EXPECT_TRUE(platform::setEnv("TZ", "UTC", nullptr));
    platform::ChildResult r = platform::runChild(proc);
    if (atNow) EXPECT_TRUE(platform::setEnv("TZ", saved, nullptr));
    // EXPECT rather than ASSERT because the function returns a value; a failed start still yields
    // a RunResult.
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timedOut);
    return {r.status, r.out, r.err};
}

}  // namespace e2e
