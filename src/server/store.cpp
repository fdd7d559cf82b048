/*
 * Implements the two SnapshotStore back ends and chooses between them. storeForNewRun picks
 * Subvolumes only for a run through the gate, with subvolumes enabled, on btrfs. storeOfCurrent
 * recognises the back end from whether an existing current/ is a subvolume, so later steps keep
 * the one prepare chose. HardLinks seals by renaming current/ into snapshots/. Subvolumes takes a
 * read-only snapshot of current/ and parks current/ under the next prefix, which makeCurrent
 * renames back for the next run. removeSnapshotAt deletes either kind.
 */
#include "server/store.h"

#include "platform/dirtree.h"
#include "platform/btrfs.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "server/unshare.h"

namespace server {

namespace {

using platform::Handle;
using platform::Kind;

// True only when current/ lists nothing but the stat and record files; a listing that fails counts
// as not empty.
bool isEmptyButRecords(const Handle& current) {
    std::vector<std::string> names;
    if (!platform::listHandle(current, &names, nullptr)) return false;
    for (const auto& n : names)
        if (n != proto::kStatFile && n != proto::kRecordFile) return false;
    return true;
}

class HardLinks : public SnapshotStore {
public:
    bool makeCurrent(const Area& area, std::string* err) override {
        return platform::makeDirAt(area.dir, proto::kCurrent, 0700, err);
    }
    bool reuseCurrent(const Area& area, std::string* err) override {
        Handle current;
        // An unfinished current/ may still hold hard links to the references' files; they are
        // dropped before rsync can change those shared files in place.
        return platform::openDirAt(area.dir, proto::kCurrent, &current, err) && dropReferenceLinks(area, current, err);
    }
    bool copiedNothing(const Area& area) override {
        Handle current;
        return platform::openDirAt(area.dir, proto::kCurrent, &current, nullptr) && isEmptyButRecords(current);
    }
    bool seal(const Area& area, const std::string& name, bool* sealed, std::string* err) override {
        Handle snapshots;
        *sealed = true;
        return platform::openDirAt(area.dir, proto::kSnapshots, &snapshots, err) &&
               platform::renameAt(area.dir, proto::kCurrent, snapshots, name, true, err);
    }
};

class Subvolumes : public SnapshotStore {
public:
    bool makeCurrent(const Area& area, std::string* err) override {
        std::string base;
        // latest is expected to read snapshots/NAME; any other target, or a name that does not
        // parse, leaves name empty, and a fresh subvolume is made.
        if (auto to = platform::readLinkAt(area.dir, proto::kLatest)) base = *to;
        const std::string prefix = std::string(proto::kSnapshots) + "/";
        std::string name = base.rfind(prefix, 0) == 0 ? base.substr(prefix.size()) : "";
        proto::SnapshotName parsed;
        if (!proto::parseSnapshotName(name, &parsed)) name.clear();
        // The copy the last run kept of latest.
        Handle next;
        // First choice: rename the copy the last seal parked, so nothing is copied.
        if (!name.empty() && platform::openDirAt(area.dir, proto::kNextPrefix + name, &next, nullptr) &&
            platform::isSubvolume(next) &&
            platform::renameAt(area.dir, proto::kNextPrefix + name, area.dir, proto::kCurrent, true, nullptr))
            return true;
        Handle snapshots, latest;
        if (!name.empty() && platform::openDirAt(area.dir, proto::kSnapshots, &snapshots, nullptr) &&
            platform::openDirAt(snapshots, name, &latest, nullptr) && platform::isSubvolume(latest)) {
            Handle current;
            // Second choice: a writable snapshot of latest itself.
            if (!platform::snapshotSubvolume(latest, area.dir, proto::kCurrent, false, err)) return false;
            // What latest carries of its own run does not speak for this one.
            return platform::openDirAt(area.dir, proto::kCurrent, &current, err) && dropRunFiles(current, err);
        }
        return platform::createSubvolume(area.dir, proto::kCurrent, err);
    }
    bool reuseCurrent(const Area&, std::string*) override { return true; }
    bool copiedNothing(const Area& area) override {
        // current/ starts as a copy of latest and is never empty, so only the gate's flag tells
        // whether this run transferred anything.
        return platform::entryAt(area.dir, kTransferredFlag).kind == Kind::Missing;
    }
    bool seal(const Area& area, const std::string& name, bool* sealed, std::string* err) override {
        Handle snapshots, current;
        if (!platform::openDirAt(area.dir, proto::kSnapshots, &snapshots, err) ||
            !platform::openDirAt(area.dir, proto::kCurrent, &current, err))
            return false;
        *sealed = true;
        // On success the snapshot exists whatever follows, so true is returned. If the run files
        // cannot be dropped or current/ cannot be renamed, current/ is removed rather than left in
        // place.
        if (platform::snapshotSubvolume(current, snapshots, name, true, nullptr)) {
            // current/ becomes the copy the next run starts from, without this run's records.
            if (!dropRunFiles(current, nullptr) ||
                !platform::renameAt(area.dir, proto::kCurrent, area.dir, proto::kNextPrefix + name, true, nullptr))
                (void)removeSnapshotAt(area.dir, proto::kCurrent, nullptr);
            return true;
        }
        // When the snapshot cannot be taken, current/ itself becomes the snapshot, and sealed
        // reports whether it could then be made read-only.
        if (!platform::renameAt(area.dir, proto::kCurrent, snapshots, name, true, err)) return false;
        Handle made;
        *sealed = platform::openDirAt(snapshots, name, &made, nullptr) &&
                  platform::setSubvolumeReadOnly(made, true, nullptr);
        return true;
    }
};

}  // namespace

bool dropRunFiles(const Handle& current, std::string* err) {
    // Stops at the first removal that fails; the names after it are left.
    for (const char* name : {proto::kMarker, proto::kStatFile, proto::kRecordFile})
        if (!platform::removeTreeAt(current, name, err)) return false;
    return true;
}

std::unique_ptr<SnapshotStore> storeOfCurrent(const Area& area) {
    Handle current;
    if (platform::openDirAt(area.dir, proto::kCurrent, &current, nullptr) && platform::isSubvolume(current))
        return std::make_unique<Subvolumes>();
    return std::make_unique<HardLinks>();
}

std::unique_ptr<SnapshotStore> storeForNewRun(const Area& area, bool throughGate) {
    platform::Space space;
    if (throughGate && area.conf.subvolumes && platform::spaceOf(area.dir, &space, nullptr) && space.btrfs)
        return std::make_unique<Subvolumes>();
    return std::make_unique<HardLinks>();
}

bool removeSnapshotAt(const Handle& parent, const std::string& name, std::string* err) {
    Handle snap;
    // A subvolume is made writable and its handle dropped before the delete; if the delete fails,
    // the tree is removed entry by entry.
    if (platform::openDirAt(parent, name, &snap, nullptr) && platform::isSubvolume(snap)) {
        (void)platform::setSubvolumeReadOnly(snap, false, nullptr);
        snap = Handle();
        if (platform::deleteSubvolume(parent, name, nullptr)) return true;
    }
    return platform::removeTreeAt(parent, name, err);
}

}  // namespace server
