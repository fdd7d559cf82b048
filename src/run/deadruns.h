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

// Whether `name` is one this program gives its logs: STAMP or STAMP_N, then
// "_running.log", "_ok.log" or "_err.log".
bool isRunLog(const std::string& name);

