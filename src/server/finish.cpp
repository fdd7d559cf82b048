// dunfeld_finished CLIENT BACKUPDIR: turns current/ into a snapshot,
// points latest, previous and lastgood at it, lets the tag's retention go to
// work and releases the lock.
#include <algorithm>
#include <ctime>

#include "platform/dirtree.h"
#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "protocol/record.h"
#include "server/expire.h"
#include "server/lock.h"
#include "server/refs.h"
#include "server/serverlog.h"
#include "server/steps.h"
#include "server/store.h"

namespace server {

namespace {

using platform::Handle;
using platform::Kind;

// The byte count the client left just before this step: in its own
// directory (through the gate), else in the login directory (older clients).
// One from before the run's preparation belongs to another run.
bool takeCount(const Area& area, const Handle& current, std::int64_t since, std::string* err) {
    Handle login;
    const bool haveLogin = platform::openDirPath(".", &login, nullptr);
    for (const Handle* from : {&area.dir, static_cast<const Handle*>(&login)}) {
        if (from == &login && !haveLogin) continue;
        platform::Entry e = platform::entryAt(*from, proto::kStatFile);
        if (e.kind != Kind::File || e.modified < since) continue;
        // Written anew in current/ (a subvolume of its own on btrfs: no rename across).
        std::string text;
        return platform::readFileAt(*from, proto::kStatFile, 4096, &text, err) &&
               platform::replaceFileAt(current, proto::kStatFile, ":rsync.stat:new", text, 0600, err) &&
               platform::unlinkAt(*from, proto::kStatFile, err);
    }
    return true;
}

// The run's own files at the top must be files: anything else there did
// not come from this server.
bool runFilesAreFiles(const Area& area, const Handle& current, std::string* err) {
    for (const char* name : {proto::kMarker, proto::kStatFile, proto::kRecordFile}) {
        Kind k = platform::entryAt(current, name).kind;
        if (k != Kind::Missing && k != Kind::File) {
            *err = area.where(std::string(proto::kCurrent) + "/" + name) +
                   " is not a regular file: it was not written by this server; the snapshot stays unfinished";
            return false;
        }
    }
    return true;
}

// A complete snapshot holds exactly the roots of the run that completed it:
// whatever its record does not name goes (roots that left the
// configuration, a killed run's half-done roots). Without a record of this
// run nothing is removed: an index's age says nothing about what the run
// meant to write.
bool pruneRoots(const Handle& current, std::int64_t since, std::string* err) {
    platform::Entry rec = platform::entryAt(current, proto::kRecordFile);
    std::string text;
    if (rec.kind != Kind::File || rec.modified < since ||
        !platform::readFileAt(current, proto::kRecordFile, proto::kMaxRecordBytes, &text, nullptr))
        return true;
    std::vector<std::string> wrote = {proto::kMarker, proto::kStatFile, proto::kRecordFile};
    for (const auto& [dir, source] : proto::parseRecordText(text).roots) {
        wrote.push_back(dir);
        wrote.push_back(proto::indexName(dir));
    }
    std::vector<std::string> names;
    if (!platform::listHandle(current, &names, err)) return false;
    for (const auto& name : names) {
        if (std::find(wrote.begin(), wrote.end(), name) != wrote.end()) continue;
        if (!platform::removeTreeAt(current, name, err)) return false;
        note(name + " left the snapshot: this run did not back it up");
    }
    return true;
}

// The snapshot's name: the run's start, then its tag; _2, _3, ... for runs
// started in the same second.
std::string freeName(const Area& area, const LockInfo& lock) {
    Handle snapshots;
    (void)platform::openDirAt(area.dir, proto::kSnapshots, &snapshots, nullptr);
    for (int seq = 1;; ++seq) {
        std::string name = proto::snapshotName(lock.started, seq, lock.tag);
        if (!snapshots.valid() || platform::entryAt(snapshots, name).kind == Kind::Missing) return name;
    }
}

// The record says which snapshot it is and when the server finished it.
void stampRecord(const Handle& current, const std::string& name) {
    std::string text;
    if (!platform::readFileAt(current, proto::kRecordFile, proto::kMaxRecordBytes, &text, nullptr)) return;
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += "snapshot=" + name + "\nfinished=" + utcIso() + "\n";
    (void)platform::replaceFileAt(current, proto::kRecordFile, ":run.record:new", text, 0600, nullptr);
}

// Finishing proper, with the client's steps held off and current/ held.
int finishHeld(Area& area, const LockInfo& lock) {
    std::string err;
    Handle current;
    if (!holdCurrent(area, 60, &current, &err))
        return failed(err.rfind("a process still works", 0) == 0 ? "another step of the backup of " + area.client +
                                                                       " is still running"
                                                                 : area.where(proto::kCurrent) + " is missing");
    if (!takeCount(area, current, lock.since, &err))
        return failed("cannot move the byte count into " + area.where(proto::kCurrent) + ": " + err);
    if (!runFilesAreFiles(area, current, &err)) return failed(err);
    for (const char* dot : {"fileindex:.", "fileindex:.."})
        if (!platform::removeTreeAt(current, dot, &err)) return failed(err);
    const bool complete = platform::entryAt(current, proto::kMarker).kind == Kind::File;
    if (complete && !pruneRoots(current, lock.since, &err)) return failed(err);
    auto store = storeOfCurrent(area);
    if (!complete && store->copiedNothing(area)) {
        current = Handle();
        if (!removeSnapshotAt(area.dir, proto::kCurrent, &err)) return failed(err);
        note("the run copied nothing; the snapshots stay as they were");
        return removeLock(area, &err) ? ok() : failed(err);
    }
    const std::string name = freeName(area, lock);
    const std::string target = std::string(proto::kSnapshots) + "/" + name;
    NewRefs refs;
    if (!makeRefs(area, target, complete, &refs, &err)) return failed(err);
    stampRecord(current, name);
    current = Handle();
    bool sealed = true;
    if (!store->seal(area, name, &sealed, &err)) {
        refs.drop(area);
        return failed("cannot make snapshots/" + name + ": " + err);
    }
    if (!refs.put(area, &err)) return failed("cannot point the references at " + target + ": " + err);
    if (!complete) note(target + " is incomplete: it becomes latest, lastgood stays");
    // In the timer mode no step a client can send removes a snapshot; with a
    // mistake in the settings none is removed at all.
    if (!area.conf.pruneByTimer && area.conf.problems.empty()) {
        std::vector<Verdict> verdicts;
        if (!judgeSnapshots(area, lock.tag, stampNow(), &verdicts, &err) || !removeExpired(area, verdicts, &err)) note(err);
    }
    if (!removeLock(area, &err)) return failed(err);
    // Finished all the same, so the next run goes ahead; but this one reports it.
    if (!sealed) return failed("cannot make snapshots/" + name + " read-only");
    return ok();
}

}  // namespace

int finishStep(const Args& args) {
    if (args.size() != 2) return failed("usage: " + programName() + " CLIENT BACKUPDIR");
    if (std::string p = clientNameProblem(args[0]); !p.empty()) return failed(p);
    Area area;
    std::string err;
    if (!openBackupDir(args[1], &area, &err) || !openClientDir(args[0], false, &area, &err)) return failed(err);
    noteConfProblems(area);
    Handle guard;
    if (!guardClient(area, &guard, &err)) return failed(err);
    LockInfo lock;
    if (platform::entryAt(area.dir, proto::kLock).kind != Kind::File || !readLock(area, &lock, &err))
        return failed("no backup of " + area.client + " is in progress (it was not prepared, or it is finished)");
    if (!proto::isTag(lock.tag) || !proto::isStamp(lock.started))
        return failed(area.where(proto::kLock) + " is damaged");
    if (platform::entryAt(area.dir, proto::kCurrent).kind != Kind::Dir)
        return failed(area.where(proto::kCurrent) + " is missing");
    return finishHeld(area, lock);
}

}  // namespace server
