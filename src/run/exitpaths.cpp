#include "run/exitpaths.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "logexec/logsink.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/deadruns.h"
#include "run/runstate.h"
#include "run/serverlink.h"
#include "run/settings.h"
#include "winsnap/shadowcopies.h"

namespace {
bool gCleaningUp = false;
bool gFailureNotified = false;
FailureStep gFailureStep = nullptr;
FailureStep gAfterStep = nullptr;
}  // namespace

void setFailureStep(FailureStep step) { gFailureStep = step; }
void setAfterStep(FailureStep step) { gAfterStep = step; }

void checkInterrupted() {
    if (gCleaningUp) return;
    if (platform::interrupted()) fatal("interrupted by " + platform::interruptName());
}

void fatal(const std::string& message) {
    // From here on the run only cleans up; a second signal must not cut that short.
    gCleaningUp = true;
    platform::holdInterrupts();
    dolog(0, "err", message);
    // The system ends us within seconds: the shadow copies go before the
    // server's lock and the mail, which may take longer.
    if (platform::stopHasDeadline()) (void)deleteShadows();
    logEvent(platform::interrupted() ? platform::RunEvent::Interrupted : platform::RunEvent::Failed, message);
    if (FailureStep step = gFailureStep) {
        gFailureStep = nullptr;  // once, even when the notice below calls fatal again
        step();
    }
    if (FailureStep step = gAfterStep) {
        gAfterStep = nullptr;
        step();
    }
    if (!gFailureNotified && mailFailure) {
        gFailureNotified = true;  // a failed Mail route comes back here once, to end the run
        std::string failure = notify(mailSettings("notifyerr"), failureSubject, logText);
        if (!failure.empty()) fatal(failure);
    }
    endRun(1);
}

namespace {

void finalLogName() {
    if (!logfile || !isSet("logfile_ok")) return;
    std::fclose(logfile);
    logfile = nullptr;
    const std::string& target = isOk ? cfg("logfile_ok") : cfg("logfile_err");
    // Never over another run's log: then the file keeps its running name.
    if (platform::renameNoReplace(cfg("logfile"), target, nullptr)) return;
    // Another process (a virus scanner, an editor) may hold the file a moment.
    for (int attempt = 0; attempt < 2; ++attempt) {
        platform::sleepSeconds(1);
        if (platform::renameNoReplace(cfg("logfile"), target, nullptr)) return;
    }
}

// A killed agent cannot remove its socket; without this every run would
// leave a directory behind in the system's temporary directory. Only the
// socket this run's agent announced: SSH_AUTH_SOCK may still be the caller's.
void removeAgentSocket() {
    const std::string& sock = agentsocket;
    if (sock.empty()) return;
    // Best effort: what is left is only an empty name in the temporary directory.
    (void)platform::removePath(sock, nullptr);
    (void)platform::removePath(platform::directoryOf(sock), nullptr);  // only when it is empty
}

}  // namespace

void beforeExit() {
    gCleaningUp = true;
    platform::holdInterrupts();
    dolog(0, "notice", "local cleanup");
    closeSharedLogin();  // its socket is in the temporary directory
    // Only ever the directory this run created: a config line cannot redirect it.
    if (!tmpdir.empty()) removeOwnTempDir(tmpdir);
    if (killagent > 0) {
        (void)platform::killProcess(killagent, nullptr);  // an agent that has ended already is fine
        removeAgentSocket();
    }
    if (!deleteShadows()) return;
    finalLogName();
}

void endRun(int status) {
    beforeExit();
    platform::exitProcess(status);
}

void cleanlogs(const std::string& dir, bool commandLogs) {
    std::vector<std::string> names;
    if (!platform::listDir(dir, &names, nullptr)) return;
    std::sort(names.begin(), names.end());
    int keep = 49;  // and this run's own, made right after
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const std::string& name = *it;
        if (commandLogs ? !isCommandLog(name) : !isRunLog(name)) continue;
        if (keep > 0) {
            --keep;
            continue;
        }
        std::printf("removing %s\n", name.c_str());
        std::fflush(stdout);
        (void)platform::removePath(platform::joinPath(dir, name), nullptr);  // the next run tries again
    }
}
