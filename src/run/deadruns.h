// What a run that was killed outright (SIGKILL, power loss) leaves behind, and
// how the next run tells it from the leftovers of a run that is still going:
// every run holds locks that the system drops when the run ends.
#pragma once

#include <string>

// Locks this run's temporary directory for as long as the run lives.
void lockTempDir(const std::string& dir);
void unlockTempDir(const std::string& dir);  // just before the directory goes

// Removes the temporary directories of dead runs (and those without a lock
// file that nothing changed for a day), gives a dead run's
// `_running.log` its failure name with a line saying so, and deletes the
// shadow copies dead runs made. Leaves everything of live runs alone.
void cleanupAfterKilledRuns();

// What a run leaves for the next one when the server's lock may still be
// held for it: `who` names the lock (server, backup directory, client) and
// is the same text for the same lock; held false once the server let go.
void noteServerLock(const std::string& who, bool held);
// Whether a dead run that cleanupAfterKilledRuns found held the lock `who`.
bool heldByDeadRun(const std::string& who);
// The run's own temporary directory at its end: all of it, but the note of
// a lock still held and the run's lock file (so the next run knows this run
// is over).
void removeOwnTempDir(const std::string& dir);
// Whether `name` is one this program gives a backup run's log: STAMP or
// STAMP_N, then "_running.log", "_ok.log" or "_err.log".
bool isRunLog(const std::string& name);
// Whether it is the log of a command: STAMP or STAMP_N, "_", the command
// word, then the same endings ("..._list_ok.log").
bool isCommandLog(const std::string& name);

