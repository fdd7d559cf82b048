// dunfeld_release CLIENT BACKUPDIR: the client asks for this when its run
// ends in failure after the preparation; the unfinished current/ stays for
// the next run. A run killed outright cannot, and its lock is taken over
// once it is stale.
#include "protocol/layout.h"
#include "server/lock.h"
#include "server/serverlog.h"
#include "server/steps.h"

namespace server {

int releaseStep(const Args& args) {
    if (args.size() != 2) return failed("usage: " + programName() + " CLIENT BACKUPDIR");
    if (std::string p = clientNameProblem(args[0]); !p.empty()) return failed(p);
    Area area;
    std::string err;
    if (!openBackupDir(args[1], &area, &err) || !openClientDir(args[0], false, &area, &err)) return failed(err);
    platform::Handle guard;
    if (!guardClient(area, &guard, &err)) return failed(err);
    if (!lockExists(area)) return ok();
    // The client says its run is over; a process still at work says otherwise.
    if (someoneWorksIn(area.dir)) return failed("a process still works in " + area.where(proto::kCurrent) + ": the lock stays");
    LockInfo held;
    (void)readLock(area, &held, nullptr);
    note("releasing the lock (" + lockText(held) + "); the unfinished snapshot stays for the next run");
    return removeLock(area, &err) ? ok() : failed(err);
}

}  // namespace server
