// The ways a run ends: `fatal` for every failure, `beforeExit` before every
// exit, and the pruning of old log files.
#pragma once

#include <string>

[[noreturn]] void fatal(const std::string& message);
void beforeExit();
// beforeExit, then the process ends with `status`.
[[noreturn]] void endRun(int status);
// Keeps the newest 50 of the backup runs' logs (or, with `commandLogs`, of
// the commands' logs) in `dir`, this run's own included.
void cleanlogs(const std::string& dir, bool commandLogs = false);

// A step that `fatal` takes once, after logging its message and before the
// failure notice (the release of the server's lock); null for none.
using FailureStep = void (*)();
void setFailureStep(FailureStep step);
// A step that `fatal` takes once after the failure step, before the failure
// notice (the administrator's `after` command); null for none.
void setAfterStep(FailureStep step);

// Ends the run through fatal when SIGINT, SIGTERM or SIGHUP arrived; called
// between steps, never during the final cleanup.
void checkInterrupted();
