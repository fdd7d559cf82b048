// quelmere verify: the source compared with a snapshot by content, with
// rsync's checksums and nothing written on either side.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logexec/runner.h"

// Whether `path` is in the slice of `percent` taken on `day` (days since
// 1970): each path falls in one of 100 buckets, and the slice moves on by
// `percent` buckets a day, so 100/percent days in a row take every path.
bool inSample(const std::string& path, int percent, long long day);

// An rsync filter rule that matches exactly `path` (relative to the root).
std::string exactRule(const std::string& path, bool directory);

// Damage is what the snapshot lost or changed of a file that has not
// changed since before the snapshot began; the rest is the life of the
// source since.
struct VerifyFindings {
    std::vector<std::string> differing;  // content differs, size and time agree
    std::vector<std::string> missing;    // in the source since before, not in the snapshot
    long long changed = 0;               // changed or made since the snapshot began
};
// When a path of the source last changed (its data, and the entry itself:
// a copy that kept an old time), seconds since 1970; nothing when it is gone.
struct SourceTimes {
    long long modified = 0, changed = 0;
};
using SourceLookup = std::function<std::optional<SourceTimes>(const std::string& path)>;
// Reads the itemized lines of a dry run from the snapshot onto the source.
// `start`: the second the snapshot began; a path whose times are later
// changed since. Unknown (an old snapshot without its record), every
// difference of content and every path missing counts.
VerifyFindings readVerifyOutput(const std::vector<std::string>& lines, std::optional<long long> start,
                                const SourceLookup& source);

// When the snapshot began: its record's start, or the time in its name
// (the server's clock, read as this machine's local time); nothing when
// neither says.
std::optional<long long> snapshotStart(const std::string& recordStarted, const std::string& name);

// The dry run from the snapshot's directory `snapshotDir` onto `source`:
// checksums, deletions listed, nothing written.
Argv verifyVector(const std::string& snapshotDir, const std::string& source, const Argv& extra, long timeout);
