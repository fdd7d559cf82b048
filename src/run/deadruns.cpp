#include "run/deadruns.h"

#include <cstdio>
#include <vector>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "winsnap/shadowcopies.h"

namespace {

const std::string kTempPrefix = "quelmere-";  // what makeTempDir names its directories
const std::string kTempLock = "run.lock";
const std::string kRunning = "_running.log";

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A directory without the lock file is skipped: it may belong to a run that
// is starting this very moment, or to a version that took no lock. So is one
// that another user made: the system's temporary directory is shared, and a
// tree someone else controls is not ours to walk and remove.
void removeDeadTempDirs() {
    const std::string base = platform::tempBase();
    std::vector<std::string> names;
    if (!platform::listDir(base, &names, nullptr)) return;
    for (const auto& name : names) {
        if (name.rfind(kTempPrefix, 0) != 0) continue;
        const std::string dir = platform::joinPath(base, name);
        if (!platform::ownDirectory(dir)) continue;
        if (platform::withLockOfDeadRun(platform::joinPath(dir, kTempLock), [&] { platform::removeTree(dir); }))
            dolog(0, "notice", "removed the temporary directory of a killed run: " + dir);
    }
}

void closeDeadLog(const std::string& dir, const std::string& name) {
    const std::string path = platform::joinPath(dir, name);
    const std::string target = platform::joinPath(dir, name.substr(0, name.size() - kRunning.size()) + "_err.log");
    // A log whose run still lives is left alone.
    (void)platform::withLockOfDeadRun(path, [&] {
        if (platform::exists(target)) return;  // never replaces a log
        std::FILE* f = nullptr;
        if (platform::openAppend(path, platform::Access::Shared, &f, nullptr)) {
            const std::string line =
                platform::localTimeWithOffset() + " the run was killed before it ended; found by a later run\n";
            std::fputs(line.c_str(), f);
            std::fclose(f);
        }
        // Not over a log that appeared since the look above.
        if (platform::renameNoReplace(path, target, nullptr))
            dolog(0, "notice", "closed the log of a killed run: " + name);
    });
}

}  // namespace

// Without the lock a later run only leaves the directory where it is.
void lockTempDir(const std::string& dir) {
    (void)platform::createLockedFile(platform::joinPath(dir, kTempLock), platform::Access::Private, nullptr);
}

void unlockTempDir(const std::string& dir) { platform::releaseLockedFile(platform::joinPath(dir, kTempLock)); }

void cleanupAfterKilledRuns() {
    removeDeadTempDirs();
    if (isSet("logdir")) {
        std::vector<std::string> names;
        if (platform::listDir(cfg("logdir"), &names, nullptr))
            for (const auto& name : names)
                if (endsWith(name, kRunning) && isRunLog(name)) closeDeadLog(cfg("logdir"), name);
    }
    deleteShadowsOfKilledRuns();
}
