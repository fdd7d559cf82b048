// quelmere verify: the source compared with a snapshot by content, with
// rsync's checksums and nothing written on either side.
#pragma once

#include <string>
#include <vector>

#include "logexec/runner.h"

// Whether `path` is in the slice of `percent` taken on `day` (days since
// 1970): each path falls in one of 100 buckets, and the slice moves on by
// `percent` buckets a day, so 100/percent days in a row take every path.
bool inSample(const std::string& path, int percent, long long day);

// An rsync filter rule that matches exactly `path` (relative to the root).
std::string exactRule(const std::string& path, bool directory);

struct VerifyFindings {
    std::vector<std::string> differing;  // content differs, size and time agree
    std::vector<std::string> missing;    // in the source, not in the snapshot
    long long changed = 0;               // size or time differ: changed since
};
// Reads the itemized lines of a dry run from the snapshot onto the source.
VerifyFindings readVerifyOutput(const std::vector<std::string>& lines);

// The dry run from the snapshot's directory `snapshotDir` onto `source`:
// checksums, deletions listed, nothing written.
Argv verifyVector(const std::string& snapshotDir, const std::string& source, const Argv& extra, long timeout);
