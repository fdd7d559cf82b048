#include "run/deadruns.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"
#include "winsnap/shadowcopies.h"

namespace {

// What follows the time stamp of one of this program's log names: a shared
// log directory holds other programs' files too. STAMP is
// YYYY-MM-DD_hh-mm-ss, then perhaps _N; nothing when `name` has no stamp.
std::optional<std::string_view> afterStamp(const std::string& name) {
    const std::string shape = "dddd-dd-dd_dd-dd-dd";
    if (name.size() < shape.size()) return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(name[i])) : name[i] != shape[i])
            return std::nullopt;
    std::string_view rest = std::string_view(name).substr(shape.size());
    if (rest.starts_with("_") && rest.size() > 1 && std::isdigit(static_cast<unsigned char>(rest[1]))) {
        size_t digits = rest.find_first_not_of("0123456789", 1);
        rest.remove_prefix(digits == std::string_view::npos ? rest.size() : digits);
    }
    return rest;
}

bool isState(std::string_view rest) { return rest == "_running.log" || rest == "_ok.log" || rest == "_err.log"; }

// The words of the commands that write a log of their own.
constexpr std::string_view kCommandWords[] = {"check", "list", "restore", "verify", "diff", "find"};

}  // namespace

bool isRunLog(const std::string& name) {
    std::optional<std::string_view> rest = afterStamp(name);
    return rest && isState(*rest);
}

bool isCommandLog(const std::string& name) {
    std::optional<std::string_view> rest = afterStamp(name);
    if (!rest) return false;
    for (std::string_view word : kCommandWords)
        if (rest->size() > word.size() + 1 && (*rest)[0] == '_' && rest->substr(1, word.size()) == word &&
            isState(rest->substr(word.size() + 1)))
            return true;
    return false;
}

namespace {

const std::string kTempPrefix = "quelmere-";  // what makeTempDir names its directories
const std::string kTempLock = "run.lock";
const std::string kRunning = "_running.log";
// Written once the server's lock is this run's, removed once the server let
// go of it: a dead run that leaves it held the lock when it ended.
const std::string kHeldLock = "server.lock";

std::vector<std::string> gHeldByDeadRuns;

// The shared login a dead run left open ends by itself within minutes; this
// ends it now.
void closeLeftoverLogin(const std::string& dir) {
    const std::string socket = platform::joinPath(dir, proto::kSharedLoginSocket);
    if (!platform::exists(socket)) return;
    platform::ChildSpec exit;
    exit.argv = proto::sharedLoginExit("backup", "server", socket);  // the socket alone picks the login
    exit.timeLimit = 10;
    (void)platform::runChild(exit);
}

void collectHeldLock(const std::string& dir) {
    std::string held;
    if (platform::readLines(platform::joinPath(dir, kHeldLock), [&](std::string_view line) { held += line; }, nullptr))
        gHeldByDeadRuns.push_back(held);
}

// Exactly the names makeTempDir gives: "quelmere-" and six letters or digits.
bool isTempDirName(const std::string& name) {
    if (name.size() != kTempPrefix.size() + 6 || name.rfind(kTempPrefix, 0) != 0) return false;
    for (size_t i = kTempPrefix.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// Longer than a run lives: a live run writes into its directory as it goes.
constexpr std::int64_t kAbandonedSeconds = 24 * 3600;
constexpr int kDeepest = 16;

// The newest change of `path` and everything below it, links not followed;
// one that cannot be read counts as now, so it keeps the tree.
std::int64_t newestChange(const std::string& path, int depth) {
    platform::NodeInfo node;
    if (depth > kDeepest || !platform::nodeInfo(path, &node, nullptr)) return platform::calendarSeconds();
    std::int64_t newest = node.modified;
    std::vector<std::string> names;
    if (node.directory && !node.link) {
        if (!platform::listDir(path, &names, nullptr)) return platform::calendarSeconds();
        for (const auto& name : names) newest = std::max(newest, newestChange(platform::joinPath(path, name), depth + 1));
    }
    return newest;
}

// A directory with the lock file goes once its run is over, whatever its
// name. One without it may belong to a run that is starting this very moment
// or to a version that took no lock, or be what a run left when its lock
// file could not go in time (Windows removes no directory while a file in it
// is open): it goes only when its name is exactly one makeTempDir gives and
// nothing in it changed for a day. Either way only a directory of this
// account's own, not a link, is looked into: the system's temporary
// directory is shared, and a tree someone else controls is not ours to walk
// and remove. removeTree removes links, never what they lead to.
void removeDeadTempDirs() {
    const std::string base = platform::tempBase();
    std::vector<std::string> names;
    if (!platform::listDir(base, &names, nullptr)) return;
    for (const auto& name : names) {
        if (name.rfind(kTempPrefix, 0) != 0) continue;
        const std::string dir = platform::joinPath(base, name);
        if (!platform::ownDirectory(dir)) continue;
        const std::string lock = platform::joinPath(dir, kTempLock);
        if (platform::exists(lock)) {
            if (platform::withLockOfDeadRun(lock, [&] {
                    collectHeldLock(dir);
                    closeLeftoverLogin(dir);
                    platform::removeTree(dir);
                }))
                dolog(0, "notice", "removed the temporary directory of a killed run: " + dir);
        } else if (isTempDirName(name) && platform::calendarSeconds() - newestChange(dir, 0) > kAbandonedSeconds) {
            platform::removeTree(dir);
            dolog(0, "notice", "removed a temporary directory left a day ago or longer: " + dir);
        }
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
                if (name.ends_with(kRunning) && (isRunLog(name) || isCommandLog(name)))
                    closeDeadLog(cfg("logdir"), name);
    }
    deleteShadowsOfKilledRuns();
}

void noteServerLock(const std::string& who, bool held) {
    if (tmpdir.empty()) return;
    const std::string path = platform::joinPath(tmpdir, kHeldLock);
    std::FILE* f = nullptr;
    if (!held) (void)platform::removePath(path, nullptr);  // a note left behind only costs the next run a release
    else if (platform::openWrite(path, platform::Access::Private, &f, nullptr)) {
        std::fputs(who.c_str(), f);
        std::fclose(f);
    }
}

bool heldByDeadRun(const std::string& who) {
    for (const auto& held : gHeldByDeadRuns)
        if (held == who) return true;
    return false;
}

void removeOwnTempDir(const std::string& dir) {
    if (!platform::exists(platform::joinPath(dir, kHeldLock))) {
        unlockTempDir(dir);  // an open file keeps a Windows directory from going
        return platform::removeTree(dir);
    }
    // The note and the lock stay for the next run, which finds this run dead.
    std::vector<std::string> names;
    if (!platform::listDir(dir, &names, nullptr)) return;
    for (const auto& name : names)
        if (name != kHeldLock && name != kTempLock) platform::removeTree(platform::joinPath(dir, name));
}
