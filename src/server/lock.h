// A client's lock, held from prepare to finished: BACKUPDIR/CLIENT/lock, the
// server's own file, whose fields say which run holds it and whose time is
// the run's heartbeat, refreshed by every step of the run. A run is alive
// while a process works in its current/ or its lock's time is younger than
// stale_hours, by the server's clock: nothing the client sent (file times
// below current/) decides it.
#pragma once

#include <cstdint>
#include <string>

#include "server/area.h"

namespace server {

struct LockInfo {
    std::string tag, started, from;
    std::int64_t since = 0;  // when prepare took it, seconds since 1970; 0 for a lock of an older server
};

bool lockExists(const Area& area);
[[nodiscard]] bool readLock(const Area& area, LockInfo* info, std::string* err);
[[nodiscard]] bool writeLock(const Area& area, const LockInfo& info, std::string* err);
[[nodiscard]] bool removeLock(const Area& area, std::string* err);
// The run's heartbeat: the lock's time becomes now.
void touchLock(const Area& area);
// "tag daily, started 2026-12-14_02-30-05 from 10.0.0.5"
std::string lockText(const LockInfo& info);

// Whether a process works in the current/ of `clientDir`: one holds its lock
// (a transfer through the gate, a step), or has its working directory below it.
bool someoneWorksIn(const platform::Handle& clientDir);
// Whether the run that holds the lock is over: nobody works in current/ and
// its heartbeat is older than `staleHours`.
bool lockIsStale(const platform::Handle& clientDir, int staleHours);
// The runs of other clients of the backup directory that hold a live lock.
int liveRunsBesides(const Area& area);

// Serialises the steps of one client: held on the client's directory until
// `guard` goes; the kernel drops it when a step dies.
[[nodiscard]] bool guardClient(const Area& area, platform::Handle* guard, std::string* err);
// Holds current/ (`held`) so that no transfer writes while a step changes
// it, waiting up to `wait` seconds for one that does.
[[nodiscard]] bool holdCurrent(const Area& area, double wait, platform::Handle* held, std::string* err);

}  // namespace server
