// Reads a backup directory into the report's model: for each client its
// snapshots' names, markers, run records and rsync.stat, the lock and an
// unfinished current/, never the files a snapshot holds.
#pragma once

#include <string>

#include "report/model.h"
#include "settings/dunfeldconf.h"

// Fills `fleet->clients` (unjudged, unsorted) from `fleet->backupdir`; false
// when the backup directory itself cannot be read.
[[nodiscard]] bool scanFleet(const ServerConf& conf, Fleet* fleet, std::string* err);

// One run record's values into `run` (unknown keys and bad numbers are left out).
void readRecordLine(const std::string& line, Run* run);
// The byte count from rsync.stat's "sent N bytes" (with or without separators).
std::optional<std::int64_t> sentBytes(const std::string& line);
