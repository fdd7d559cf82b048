// Server trees for the fleet report's tests, and a run of dunfeld_report
// with its clock set and the server's time zone UTC.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace e2e {

// The moment every generated tree is judged at.
constexpr const char* kReportNow = "2026-12-14T08:00:00Z";

struct SnapshotSpec {
    std::string name;       // STAMP.TAG
    bool complete = true;
    std::string record;     // run.record; empty: an old snapshot without one
    std::string stat;       // rsync.stat; empty: none
};

// BACKUPDIR/CLIENT/snapshots/NAME with its marker, record and rsync.stat,
// and latest (and lastgood when complete) pointing at the newest.
void makeSnapshot(const fs::path& backupdir, const std::string& client, const SnapshotSpec& s);
// A record as the server writes it.
std::string recordText(const std::string& client, bool complete, long files, long bytes, long duration);

// The six clients of the report's tests: good, warnage, critage, failing,
// oldformat, and absent (only named in clients=).
void makeFleet(const fs::path& backupdir);

// Runs the built dunfeld_report with `args` at kReportNow in UTC, or with
// `atNow` false on the machine's own clock and time zone (for real snapshots).
RunResult runReport(const std::vector<std::string>& args, bool atNow = true);

}  // namespace e2e
