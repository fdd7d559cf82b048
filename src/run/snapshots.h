// What the client reads back about its finished snapshots: their names, their
// records, and where a path of the client lies in one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/names.h"
#include "protocol/record.h"

using proto::isDay;
using proto::newerFirst;
using proto::parseSnapshotName;
using proto::SnapshotName;

// The names in the lines of "rsync --list-only DIR/" that are snapshot names.
std::vector<SnapshotName> listedSnapshots(const std::vector<std::string>& lines);

using proto::parseRecord;
using proto::RecordRead;

struct SnapshotInfo {
    SnapshotName name;
    bool complete = false;    // holds the marker
    long long statBytes = -1;  // from rsync.stat; -1 when unknown
    RecordRead record;
};
// "NAME  TAG  complete  F files  B bytes  D s", "?" for what is unknown.
std::string listLine(const SnapshotInfo& s);

// The newest snapshot of `day`, preferring a complete one; null when none.
const SnapshotInfo* newestOfDay(const std::vector<SnapshotInfo>& list, const std::string& day);

// One root and its directory in a snapshot.
struct RootDir {
    std::string dir, source;
};
// The directories the configured roots take ("/" takes ":root").
std::vector<RootDir> configuredRootDirs(const std::vector<std::string>& roots);
std::vector<RootDir> recordRootDirs(const RecordRead& r);
// The roots of a snapshot: those its record names; a snapshot without a
// record is older and holds the `configured` root "/" at its top (dir "").
std::vector<RootDir> snapshotRoots(const RecordRead& r, const std::vector<std::string>& configured);
// Where `path` (as the client knows it: "/home/anna/x", "c:\data\x.xlsx")
// lies in a snapshot: "DIR/REST", or "DIR/" for a whole root (without
// "DIR/" for the top of an older snapshot); the longest matching root wins.
// A path may also begin with a directory of the snapshot whose name holds
// ":" (":dumps/NAME", ":root/etc"), which names that place as it is.
// Nothing when no root holds it.
std::optional<std::string> pathInSnapshot(const std::string& path, const std::vector<RootDir>& roots);
