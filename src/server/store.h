// How a client's snapshots are kept: the one interface the steps use, with
// two back ends. Hard links: current/ starts empty, rsync links each
// unchanged file to its copy in the references, a finished snapshot is
// current/ renamed. btrfs subvolumes: current/ starts as a writable snapshot
// of latest, a finished snapshot is a read-only snapshot of current/, and
// current/ stays as .next.NAME for the next run, whose files are still in
// the server's caches.
#pragma once

#include <memory>
#include <string>

#include "server/area.h"

namespace server {

class SnapshotStore {
public:
    virtual ~SnapshotStore() = default;
    // Makes the missing current/ for a new run.
    [[nodiscard]] virtual bool makeCurrent(const Area& area, std::string* err) = 0;
    // Readies the current/ an unfinished run left for this one.
    [[nodiscard]] virtual bool reuseCurrent(const Area& area, std::string* err) = 0;
    // Whether current/ holds nothing of this run.
    virtual bool copiedNothing(const Area& area) = 0;
    // Turns current/ into snapshots/NAME; *sealed false when it could not be
    // made read-only (it is a snapshot all the same).
    [[nodiscard]] virtual bool seal(const Area& area, const std::string& name, bool* sealed, std::string* err) = 0;
};

// The store that current/ is (or, before it exists, the one a new run gets:
// subvolumes only on btrfs, where dunfeld.conf allows, for a run through the
// gate, whose transfers come without references).
std::unique_ptr<SnapshotStore> storeOfCurrent(const Area& area);
std::unique_ptr<SnapshotStore> storeForNewRun(const Area& area, bool throughGate);

// Removes one finished snapshot (or any tree in the client's directory),
// whichever way it is kept.
[[nodiscard]] bool removeSnapshotAt(const platform::Handle& parent, const std::string& name, std::string* err);

// The flag a transfer through the gate leaves in the client's directory:
// current/ then holds something of this run.
inline constexpr const char* kTransferredFlag = ".transferred";

// Removes the run's own files (marker, rsync.stat, run.record) from the top
// of current/, whatever stands there under those names.
[[nodiscard]] bool dropRunFiles(const platform::Handle& current, std::string* err);

}  // namespace server
