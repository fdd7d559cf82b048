// Everything the backup server sees of a run: the step commands, the names of
// the snapshot layout and the ssh vector. Servers in the field speak exactly
// these texts (and the gate checks them word for word): a change here is a
// change of the server's side too. A new step must fail harmlessly on a
// server that lacks it.
#pragma once

#include <string>
#include <vector>

#include "logexec/runner.h"

namespace proto {

// The layout below BACKUPDIR/CLIENT.
inline constexpr const char* kCurrent = "current";
inline constexpr const char* kReferences[] = {"latest", "previous", "lastgood"};
inline constexpr const char* kMarker = "completed-without-errors";
inline constexpr const char* kIndexPrefix = "fileindex:";
inline constexpr const char* kStatFile = "rsync.stat";
inline constexpr const char* kRecordFile = "run.record";
// Whether a root's directory would take the name of one of the run's own
// files in the snapshot.
bool isControlName(const std::string& dirname);
// The directory of the root "/" in a snapshot. Every other root's directory
// name comes from its path with "/", "\" and ":" turned into "_", so a name
// holding ":" is never a root's, nor one of the run's own files.
inline constexpr const char* kSlashDir = ":root";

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

// What prepare says on standard error when `maxruns` runs hold their locks.
inline constexpr const char* kBusy = "the server is busy";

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
// The server keeps it in the snapshot, and removes from a complete snapshot
// only what the record of that same run does not name.
struct RunRecord {
    std::string client, tag, version, started, ended;
    bool complete = false;
    std::vector<std::pair<std::string, std::string>> roots;  // directory name, source as given
    long long files = 0, changed = 0, bytes = 0, seconds = 0;
    long long busyWaits = 0;  // times a busy server turned the preparation away
};
std::vector<std::string> recordFields(const RunRecord& r);
std::string recordCommand(const RunRecord& r, const std::string& backupdir);

// The name of a root's file index beside its directory.
std::string indexName(const std::string& dirname);
// "--link-dest=BACK/REF/DIR" for each reference, in the order latest, previous, lastgood.
Argv linkDests(const std::string& backpath, const std::string& lnprefix);

// Read-only access for the commands that look at finished snapshots.
inline constexpr const char* kSnapshots = "snapshots";
// Asks whether this key may run the client's backup and how much space is
// free; writes nothing. A server without it answers "not found".
std::string checkCommand(const std::string& client, const std::string& backupdir);
// "rsync --list-only --timeout=N TARGET/": the names in the client's snapshots/.
Argv listSnapshotsVector(const std::string& remoteSnapshots, long timeout);
// Reads remote files (one snapshot's records, a file index) into `dest`.
Argv fetchVector(const std::vector<std::string>& remoteFiles, const std::string& dest, long timeout);
// Reads one remote file into the local file `destFile`.
Argv fetchFileVector(const std::string& remoteFile, const std::string& destFile, long timeout);

}  // namespace proto
