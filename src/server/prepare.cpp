// dunfeld_prepare TAG CLIENT BACKUPDIR: takes the client's lock and makes
// current/ for the run.
#include "platform/dirtree.h"
#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/steps.h"
#include "server/expire.h"
#include "server/lock.h"
#include "server/serverlog.h"
#include "server/spacecheck.h"
#include "server/steps.h"
#include "server/store.h"

namespace server {

namespace {

using platform::Handle;

// At most maxruns clients' runs at once: the others are told the server is
// busy, in words a client looks for. Counting and taking the lock happen
// under one lock of the backup directory, so two runs never both take the
// last place. A dead run's lock takes no place.
bool pace(const Area& area, Handle* held, std::string* err) {
    if (area.conf.maxruns <= 0) return true;
    if (!platform::openDirPath(area.backupdir, held, err)) return false;
    if (!platform::lockHandle(*held, 60, nullptr)) {
        *err = std::string(proto::kBusy) + ": the backup directory stayed locked";
        return false;
    }
    int live = liveRunsBesides(area);
    if (live >= area.conf.maxruns) {
        *err = std::string(proto::kBusy) + ": " + std::to_string(live) + " runs hold their locks (maxruns=" +
               std::to_string(area.conf.maxruns) + ")";
        return false;
    }
    return true;
}

// current/ for this run: the one an unfinished run left, or a new one.
bool readyCurrent(const Area& area, std::string* err) {
    platform::Entry e = platform::entryAt(area.dir, proto::kCurrent);
    if (e.kind == platform::Kind::Missing) {
        bool gate = platform::getEnv(kGateVariable).value_or("") == "1";
        return storeForNewRun(area, gate)->makeCurrent(area, err);
    }
    if (e.kind != platform::Kind::Dir) return *err = area.where(proto::kCurrent) + " is not a directory", false;
    Handle current;
    // An unfinished run's files stay, so they are not sent again; its
    // marker and record do not speak for this run.
    if (!platform::openDirAt(area.dir, proto::kCurrent, &current, err) || !dropRunFiles(current, err) ||
        !storeOfCurrent(area)->reuseCurrent(area, err))
        return false;
    note("going on with the unfinished snapshot in " + area.where(proto::kCurrent));
    return true;
}

// The copies kept for a next run that this run did not take up.
void dropNext(const Area& area) {
    std::vector<std::string> names;
    if (!platform::listHandle(area.dir, &names, nullptr)) return;
    for (const auto& n : names)
        if (n.rfind(proto::kNextPrefix, 0) == 0 && platform::entryAt(area.dir, n).kind == platform::Kind::Dir)
            (void)removeSnapshotAt(area.dir, n, nullptr);
}

std::string fromAddress() {
    std::string from = platform::getEnv("SSH_CLIENT").value_or("local");
    from = from.substr(0, from.find(' '));
    return from.empty() ? "local" : from;
}

}  // namespace

int prepareStep(const Args& args) {
    if (args.size() != 3) return failed("usage: " + programName() + " TAG CLIENT BACKUPDIR");
    const std::string& tag = args[0];
    if (std::string p = tagProblem(tag); !p.empty()) return failed(p);
    if (std::string p = clientNameProblem(args[1]); !p.empty()) return failed(p);
    Area area;
    std::string err;
    if (!openBackupDir(args[2], &area, &err)) return failed(err);
    noteConfProblems(area);
    if (!enoughSpace(area, &err)) return failed(err);
    if (!openClientDir(args[1], true, &area, &err)) return failed(err);
    Handle guard, paced;
    if (!guardClient(area, &guard, &err) || !pace(area, &paced, &err)) return failed(err);
    if (lockExists(area)) {
        LockInfo held;
        (void)readLock(area, &held, nullptr);
        if (!lockIsStale(area.dir, area.conf.staleHours))
            return failed(area.client + " is locked by a running backup (" + lockText(held) +
                          "); a dead run's lock is taken over after " + std::to_string(area.conf.staleHours) +
                          " hours without activity, or remove " + area.where(proto::kLock));
        note("taking over the lock of a dead run (" + lockText(held) + ")");
    }
    if (!readyCurrent(area, &err)) return failed(err);
    Handle current;
    if (!platform::openDirAt(area.dir, proto::kCurrent, &current, &err)) return failed(err);
    // An index named . or .. would stand for current/ or its parent.
    for (const char* dot : {"fileindex:.", "fileindex:.."})
        if (!platform::removeTreeAt(current, dot, &err)) return failed(err);
    dropNext(area);
    if (platform::entryAt(area.dir, proto::kSnapshots).kind == platform::Kind::Missing &&
        !platform::makeDirAt(area.dir, proto::kSnapshots, 0700, &err))
        return failed(err);
    if (!platform::unlinkAt(area.dir, kTransferredFlag, &err) ||
        !writeLock(area, {tag, localStamp(), fromAddress(), platform::calendarSeconds()}, &err))
        return failed("cannot write " + area.where(proto::kLock) + ": " + err);
    return ok();
}

}  // namespace server
