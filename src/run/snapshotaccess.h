// Read-only access to the client's finished snapshots on the backup server
// (or in a local backup directory): rsync reads, nothing is written there.
#pragma once

#include <string>
#include <vector>

#include "run/snapshots.h"

// "USER@SERVER:BACKUPDIR/CLIENT", or the local directory without a server.
std::string remoteClientDir();
// The command's one login to the server, which every later step shares
// (nothing to do without a server); why the server cannot be reached, with
// what to check, or empty.
std::string connectToServer();
// The roots as the configuration names them (a root with a blank in quotes).
std::vector<std::string> configuredRoots();
// Every snapshot, newest first, with its marker, byte count and record; ends
// the run through fatal when the server cannot be read.
std::vector<SnapshotInfo> readSnapshots();
// The marker, byte count and record of the snapshot at `where` below the
// client's directory ("snapshots/NAME", "latest", ...).
SnapshotInfo readSnapshot(const std::string& where);
// Where in the client's directory the snapshot `which` (a name, "latest",
// "previous", "lastgood" or a day YYYY-MM-DD) lies; fatal when there is none.
std::string findSnapshot(const std::string& which);
// A local path as the tool set's rsync reads it: on a self-contained
// (Cygwin) install "C:\x\y" is "/cygdrive/c/x/y", where "C:" would name a host.
std::string rsyncLocalPath(const std::string& path);

// The lines of a command's whole standard output kept in `path`.
std::vector<std::string> keptLines(const std::string& path);
