// dunfeld_gate, the forced command of one client's key:
//
//   restrict,command="/usr/sbin/dunfeld_gate CLIENT [-f HOST] [-d BACKUPDIR]" KEY
//
// It reads the command the client asked for (SSH_ORIGINAL_COMMAND) and
// carries it out only when it is one of the commands a backup run of CLIENT
// sends, or a read of CLIENT's finished snapshots:
//
//   /usr/sbin/dunfeld_STEP ... CLIENT BACKUPDIR ... && echo OK   (the steps)
//   true                                            (host key acceptance)
//   rsync --server ... . BACKUPDIR/CLIENT/current/ROOT/...   (a transfer, a file index)
//   touch BACKUPDIR/CLIENT/current/completed-without-errors
//   echo 'sent N bytes' > BACKUPDIR/CLIENT/rsync.stat   (or > rsync.stat)
//   rsync --server --sender ... . BACKUPDIR/CLIENT/{latest,previous,lastgood,snapshots/NAME}/...
//   rsync --server --sender -d... --list-only . BACKUPDIR/CLIENT/snapshots/
// and, with -f HOST (a client that pulls from HOST), the server's own
//   ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes USER@HOST true
//   rsync OPTIONS USER@HOST:PATH BACKUPDIR/CLIENT/current/ROOT/...
//
// A key for restores only (dunfeld_gate CLIENT --read-only) may only read:
// true, and the rsync that sends its finished snapshots.
//
// A replica's key (dunfeld_gate --replica NAME [-d BACKUPDIR]) may only
//   catalog                                        (every client's snapshots)
//   rsync --server --sender ... . BACKUPDIR/CLIENT/snapshots/NAME/   (a complete one)
//
// Every write lands in CLIENT's current/, below a root's directory or as a
// root's file index; finished snapshots are only read. Nothing reaches a
// shell, and the rsync it starts sees nothing of the account but CLIENT's
// directory. Anything else is refused: one line on standard error, exit
// status 1, and a line in the system log.
#pragma once

#include <string>
#include <vector>

#include "server/gatepaths.h"

namespace server {

// The setup from the key's arguments; false with `why` when they are wrong.
[[nodiscard]] bool gateSetup(const std::vector<std::string>& args, GateSetup* g, std::string* why);

// A replica's key (--replica NAME) reads, and does nothing else: the
// catalog of finished snapshots, and one complete snapshot at a time.
int replicaCommand(const GateSetup& g, const std::vector<std::string>& words);

// The rsync commands, after the words were split.
int serverRsync(const GateSetup& g, const std::vector<std::string>& words);
int pullRsync(const GateSetup& g, const std::vector<std::string>& words);

// A command that is not one of a backup run of this client.
[[noreturn]] void refuse(const GateSetup& g, const std::string& why);
// An allowed command that cannot be carried out.
[[noreturn]] void gateFail(const std::string& why);

}  // namespace server
