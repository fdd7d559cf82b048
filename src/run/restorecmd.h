// The rsync vectors of the restore and the verify: the snapshot is only read.
#pragma once

#include <string>

#include "logexec/runner.h"

struct RestoreOptions {
    bool owners = false;  // the snapshot keeps owners in the server's extended attributes
    bool dryRun = false, overwrite = false;
    long timeout = 0;
    // Modes as the snapshot has them: not on Windows, whose rights live in
    // ACLs that rsync does not carry (a file takes its folder's).
    bool modes = true;
    bool listExisting = false;  // says "NAME exists" for each file --ignore-existing leaves
    std::string leaveOut;       // a file of filter rules: what not to bring back
    std::string select;         // a file of filter rules: what alone to bring back
};
// rsync from `source` (in a snapshot) into the directory `dest`.
Argv restoreVector(const std::string& source, const std::string& dest, const RestoreOptions& o);

// Where rsync reads a path of the client's directory ("snapshots/NAME/DIR/
// REST", "DIR/" for a whole root). The gate takes no wildcard character in
// a path it sends from, and rsync sends none escaped: a path with `*`, `?`
// or `[` is read from the nearest directory above it without one, and
// filter rules take just that path.
struct SnapshotSource {
    std::string base;                 // the path rsync reads, ending in "/" when it selects
    std::vector<std::string> select;  // the rules; empty: the path as it is
    // Below the destination, the directories the transfer puts the wanted
    // item in ("" when it lands where a plain restore puts it).
    std::string relocate;
    bool relocated = false;
};
SnapshotSource snapshotSource(const std::string& path);

// Which operands of "restore [SNAPSHOT] PATH [DEST]" are which.
struct RestoreOperands {
    std::string snapshot = "lastgood", path, dest;
};
RestoreOperands restoreOperands(const std::vector<std::string>& operands);

// A path as the client knows it, from the root or its drive: a relative one
// is taken from `startDir` (where the command started); empty when that
// cannot be done (no starting directory, or "c:x", relative to a drive's
// own current directory).
std::string absoluteClientPath(const std::string& path, const std::string& startDir);
