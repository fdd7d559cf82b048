// The files verify found damaged in a snapshot (content that differs though
// size and time agree), kept for the next backup: its transfer finds them
// unchanged by size and time and links the damaged copy again (rsync puts a
// matching reference's link even over a file already there), so after it
// each of these files goes once more, compared by checksum.
#pragma once

#include <string>
#include <vector>

#include "logexec/runner.h"

struct DamagedFile {
    std::string dir;   // the root's directory in the snapshot
    std::string path;  // below the root, as rsync names it
};

// Where the list of this client (and server) is kept: the install's own
// directory, or /var/lib/quelmere.
std::string damagedListPath();
// Adds `files` to the list; why it could not be kept, or empty.
std::string keepDamaged(const std::vector<DamagedFile>& files);
// The paths of the root whose directory is `dir`.
std::vector<std::string> damagedBelow(const std::string& dir);
// After a complete run: every listed file went again.
void forgetDamaged();

// One such file from `source` over its copy at `target`, compared by
// checksum; a file, not its directory, so that the server unshares only it.
// `onServer`: the target is on the backup server (owners go into its
// extended attributes there, as in the root's own transfer).
Argv resendVector(const std::string& source, const std::string& target, const std::string& compressoption,
                  bool onServer);
