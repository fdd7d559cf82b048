// The run's logins to the backup server: one login shared by every step
// where the tool set's ssh can keep one, and a login that never reached the
// server tried again after a pause that grows and is spread at random, so
// that clients turned away together do not come back together.
#pragma once

#include <string>

#include "logexec/runner.h"
#include "protocol/logins.h"

using proto::backoffPause;
using proto::loginNeverReached;
using proto::randomUnit;
using proto::RetryPlan;
using proto::transferCut;

RetryPlan loginPlan();  // `logintries`, `loginspread`
int transferTries();    // `transfertries`
// A person waits for the answer (a command, or a run started at a
// terminal): a login is tried twice within seconds, not for minutes.
void attendLogins(bool attended = true);
// What to look at when a login failed with `err` (ssh's words) before the
// server ran anything; empty when the words say nothing known.
std::string loginAdvice(const std::string& err, const std::string& host);

// execlogout for one server step, again after a login that never reached
// the server (each retry logged), as `plan` says (by default loginPlan()).
int serverStep(int level, const std::string& text, const Argv& cmd, double timeLimit, KeptOutput* keep = nullptr,
               const RetryPlan* plan = nullptr);
// A transfer: as serverStep, and run again into the same current/ after a
// cut, at most `transfertries` times. `remote` false: one attempt.
int transferStep(const Argv& cmd, KeptOutput* keep, const std::string& root, bool remote);

// Opens the run's shared login to USER@HOST, or says once why every step
// logs in on its own. Returns why the run must end: the server cannot be
// reached; empty otherwise.
std::string openSharedLogin(const std::string& user, const std::string& host, bool forwardAgent);
// The ssh options of a login to the server: the time limits, and the
// shared login while it is open.
Argv serverLoginOptions();
bool sharedLoginOpen();
// Ends the shared login (the exit cleanup).
void closeSharedLogin();
