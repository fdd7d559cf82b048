// When a login to a server may be tried again, and how long to wait: the
// client's runs and the replica's copies follow the same rules. A login that
// never reached the server (refused, reset, closed before the login, a
// timeout) is tried again after pauses that grow fourfold and are spread at
// random, so that clients turned away together do not come back together;
// one the server turned away for good (a key refused, a host key that
// changed, the gate's refusal) never is.
#pragma once

#include <string>

namespace proto {

// How often a login is tried, and about how many seconds all its pauses add up to.
struct RetryPlan {
    int tries = 6;
    double spread = 900;
};

// The pause before retry `retry` (1 for the second try): four times the
// one before, together about `plan.spread`; `unit`, from [0, 1), makes it
// anything from half to one and a half times that.
double backoffPause(const RetryPlan& plan, int retry, double unit);
double randomUnit();

// ssh gave up before the server answered: refused, reset or closed before
// the login, a timeout. The step never ran, so it can run again.
bool loginNeverReached(int code, const std::string& err);
// rsync's connection was cut after the transfer began, and neither the
// login nor the gate turned it away.
bool transferCut(int code, const std::string& err);

// A server as an administrator names it on a command line: [USER@]HOST[:DIR].
// Every part goes into an ssh or rsync argument, so none may begin with "-"
// or hold anything but the characters host, account and path names use.
struct ServerAddress {
    std::string target;  // HOST or USER@HOST
    std::string dir;     // the backup directory, "" when not named
};
// False when the text is none.
bool parseServerAddress(const std::string& text, ServerAddress* address);

}  // namespace proto
