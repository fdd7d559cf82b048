// Where the paths a client's command names lie: every one must be below the
// client's own directory, a write below its current/, a read in one of its
// finished snapshots, and no link on the way.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/dirhandle.h"

namespace server {

using Parts = std::vector<std::string>;

struct GateSetup {
    std::string client;
    std::string replica;                   // --replica NAME: a replica's key, which reads finished snapshots
    bool readOnly = false;                 // --read-only: the client's restores, no backup steps
    std::string pullhost;                  // -f HOST: the client pulls from there
    std::string backupdir = "backup";      // -d DIR, as the key names it
    std::string home;                      // the login directory
    std::string basedir;                   // the backup directory resolved
    std::vector<std::string> backupNames;  // the texts that may name it
};

std::string trimSlashes(const std::string& path);
// The components of `text` below the client's directory; nothing when it
// lies elsewhere or holds ".", ".." or an empty component.
std::optional<Parts> clientPath(const GateSetup& g, const std::string& text);
bool namesBackupDir(const GateSetup& g, const std::string& text);
// The byte count's file as the client names it: in the login directory
// (older clients) or in its own directory.
bool isStatFile(const GateSetup& g, const std::string& text);
// Where a --link-dest relative to the destination `dest` leads, below the
// client's directory; nothing for an absolute one or one that climbs out.
std::optional<Parts> linkDestParts(const std::string& text, const Parts& dest);
// The directories a destination may stand for: a name without a slash
// after it is a directory or, for a single file, the file in its parent.
std::vector<Parts> destinations(const std::string& text, const Parts& belowCurrent);
// One path component the steps accept as a snapshot's name.
bool safeName(const std::string& name);
// A rsync file index that would stand for current/ itself or its parent.
bool dotIndex(const std::string& name);
// Whether `parts` (below the client's directory) lie in a finished snapshot,
// reached through latest, previous, lastgood or snapshots/NAME, with no link
// below the snapshot but the last name when no slash follows it (rsync sends
// that as a link). `missingOk`: a reference or snapshot not there yet passes.
bool inSnapshot(const platform::Handle& clientDir, bool trailing, bool missingOk, const Parts& parts);
// The directory `parts` lead to through inSnapshot's path, for comparing two
// references; nothing when it is not there.
std::optional<std::pair<std::uint64_t, std::uint64_t>> snapshotDirId(const platform::Handle& clientDir,
                                                                     const Parts& parts);

}  // namespace server
