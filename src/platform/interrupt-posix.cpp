// POSIX side of interruption: SIGINT, SIGTERM and SIGHUP take one path. The
// running child's group gets the same signal, the signal is kept for the run
// layer, which ends the run through its failure exit, and a pause in
// progress is cut short.
#include "platform/platform.h"
#include "platform/posix.h"

#include <csignal>

namespace platform {

namespace {

volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gHeld = 0;

void onSignal(int sig) {
    if (gHeld) return;
    if (gSignal == 0) gSignal = sig;
    posix::stopRunningChild(sig);
}

}  // namespace

void posix::ignoreSigpipe() {
    static bool done = false;
    if (!done) {
        signal(SIGPIPE, SIG_IGN);
        done = true;
    }
}

int posix::stopSignal() { return gHeld ? 0 : gSignal; }

void installInterruptHandlers() {
    posix::ignoreSigpipe();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked wait or poll returns and retries
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool interrupted() { return gSignal != 0; }

std::string interruptName() { return gSignal ? "signal " + std::to_string(gSignal) : std::string(); }

void holdInterrupts() { gHeld = 1; }

bool stopHasDeadline() { return false; }  // a signal's sender waits, or kills outright

}  // namespace platform
