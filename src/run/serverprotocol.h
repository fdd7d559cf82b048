// Everything the backup server sees of a run that is the client's alone: the
// ssh vectors and the rsync vectors of the commands that read snapshots. The
// names and step commands that the server speaks too live in protocol/.
#pragma once

#include <string>
#include <vector>

#include "logexec/runner.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "protocol/record.h"
#include "protocol/steps.h"

namespace proto {

// Time-limit defaults, in seconds: each server step, ssh's connect, ssh's
// keep-alive interval, rsync's wait for data. The configuration's defaults
// table takes them from here.
inline constexpr long kStepSeconds = 300;
inline constexpr long kConnectSeconds = 60;
inline constexpr long kAliveSeconds = 30;
inline constexpr long kIoSeconds = 1800;

// "ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new LIMITS [-A] USER@HOST":
// followed by one command text, runs it on HOST.
Argv sshVector(const std::string& user, const std::string& host, bool forwardAgent, const Argv& limits);
// Accepts the host key of `target` (USER@HOST) on first contact.
Argv hostKeyVector(const std::string& target, const Argv& limits);

// One login for the whole run: ssh keeps it at `socket` and goes into the
// background once it is made; it ends `persist` seconds after its last step
// when nobody closes it (a killed run). Steps reach it through
// sharedLoginOptions among their limits; without it they log in themselves.
Argv sharedLoginVector(const std::string& user, const std::string& host, bool forwardAgent, const Argv& limits,
                       const std::string& socket, long persist);
Argv sharedLoginOptions(const std::string& socket);
// The socket's name in the run's temporary directory.
inline constexpr const char* kSharedLoginSocket = "ssh";
Argv sharedLoginCheck(const std::string& user, const std::string& host, const std::string& socket);
Argv sharedLoginExit(const std::string& user, const std::string& host, const std::string& socket);

// The step commands, each sent as the last word after the ssh vector.
std::string prepareCommand(const std::string& tag, const std::string& client, const std::string& backupdir);
std::string finishCommand(const std::string& client, const std::string& backupdir);
std::string releaseCommand(const std::string& client, const std::string& backupdir);
std::string markerPath(const std::string& backupdir, const std::string& client);
std::string markerCommand(const std::string& backupdir, const std::string& client);
// The byte count lands in the client's own directory, so that clients that
// share a login never mix their counts.
std::string countCommand(long long bytes, const std::string& backupdir, const std::string& client);

// The run record, sent after the marker: what the run wrote and how it went.
std::string recordCommand(const RunRecord& r, const std::string& backupdir);

// "--link-dest=BACK/REF/DIR" for each reference, in the order latest, previous, lastgood.
Argv linkDests(const std::string& backpath, const std::string& lnprefix);

// Asks whether this key may run the client's backup and how much space is
// free; writes nothing. A server without it answers "not found".
std::string checkCommand(const std::string& client, const std::string& backupdir);
// "rsync --list-only --timeout=N TARGET/": the names in the client's snapshots/.
Argv listSnapshotsVector(const std::string& remoteSnapshots, long timeout);
// Reads remote files (one snapshot's records, a file index) into `dest`.
Argv fetchVector(const std::vector<std::string>& remoteFiles, const std::string& dest, long timeout);
// Reads the marker, byte count and record of each remote snapshot directory
// (".../snapshots/NAME") into `dest`/NAME/ in one transfer: the filters go to
// the sending rsync over the connection, which never enters anything below a
// snapshot's top.
Argv snapshotRecordsVector(const std::vector<std::string>& remoteSnapshotDirs, const std::string& dest, long timeout);
// Reads one remote file into the local file `destFile`.
Argv fetchFileVector(const std::string& remoteFile, const std::string& destFile, long timeout);

}  // namespace proto
