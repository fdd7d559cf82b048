/*
 * Keeps a client's lock as a short key=value record in the client's directory and judges whether
 * the run holding it is alive. The checks run in order: a lock on current/ that cannot be taken at
 * once, then a process whose working directory under /proc lies below current/, then the lock
 * file's age. guardClient and holdCurrent lock directories with a bounded wait and give a readable
 * reason when it runs out.
 */
#include "server/lock.h"

#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "protocol/record.h"

namespace server {

namespace {

constexpr const char* kLockTemp = ".lock:new";

std::string field(const std::string& text, const std::string& key) {
    proto::RecordRead r = proto::parseRecordText(text);
    return r.field(key);
}

// The path of an open directory, as the kernel names it.
std::string pathOf(const platform::Handle& h) {
    std::string path;
    // The descriptor's link under /proc gives the directory's path; on error the empty result
    // makes workingDirectoryIn report nobody.
    std::string proc = "/proc/self/fd/" + std::to_string(h.fd());
    std::error_code ec;
    auto target = std::filesystem::read_symlink(proc, ec);
    return ec ? "" : target.string();
}

// Any process whose working directory lies in `dir` (a receiving rsync works
// in its destination); one that cannot be looked into does not count.
bool workingDirectoryIn(const std::string& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    // An unreadable /proc yields no entries and so false; only all-digit names, the processes, are
    // looked at.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code lec;
        std::string cwd = std::filesystem::read_symlink(e.path() / "cwd", lec).string();
        // Matching dir itself or dir plus a slash keeps a cwd of /x/current2 from counting for
        // /x/current.
        if (!lec && (cwd == dir || cwd.rfind(dir + "/", 0) == 0)) return true;
    }
    return false;
}

}  // namespace

bool lockExists(const Area& area) {
    return platform::entryAt(area.dir, proto::kLock).kind != platform::Kind::Missing;
}

bool readLock(const Area& area, LockInfo* info, std::string* err) {
    std::string text;
    if (!platform::readFileAt(area.dir, proto::kLock, 4096, &text, err)) return false;
    info->tag = field(text, "tag");
    info->started = field(text, "started");
    info->from = field(text, "from");
    const std::string since = field(text, "since");
    // since is taken only as 1 to 11 digits, so stoll never sees a sign or overflows; otherwise
    // the lock file's modification time is used.
    info->since = !since.empty() && since.size() < 12 && since.find_first_not_of("0123456789") == std::string::npos
                      ? std::stoll(since)
                      : platform::entryAt(area.dir, proto::kLock).modified;
    return true;
}

bool writeLock(const Area& area, const LockInfo& info, std::string* err) {
    std::string text = "tag=" + info.tag + "\nstarted=" + info.started + "\nfrom=" + info.from +
                       "\nsince=" + std::to_string(info.since) + "\n";
    return platform::replaceFileAt(area.dir, proto::kLock, kLockTemp, text, 0600, err);
}

bool removeLock(const Area& area, std::string* err) { return platform::unlinkAt(area.dir, proto::kLock, err); }

void touchLock(const Area& area) {
    platform::Handle lock;
    // A missing or unopenable lock is left alone, and a failed touch is ignored.
    if (platform::openFileAt(area.dir, proto::kLock, &lock, nullptr)) (void)platform::touchHandle(lock, nullptr);
}

std::string lockText(const LockInfo& info) {
    return "tag " + info.tag + ", started " + info.started + " from " + info.from;
}

bool someoneWorksIn(const platform::Handle& clientDir) {
    platform::Handle current;
    if (!openSub(clientDir, proto::kCurrent, &current)) return false;
    std::string err;
    // With a zero wait, any failure to take the lock counts as someone working.
    if (!platform::lockHandle(current, 0, &err)) return true;  // held: a step or a transfer of the run
    return workingDirectoryIn(pathOf(current));
}

bool lockIsStale(const platform::Handle& clientDir, int staleHours) {
    if (someoneWorksIn(clientDir)) return false;
    platform::Entry lock = platform::entryAt(clientDir, proto::kLock);
    // Example: staleHours 24 needs 86400 seconds of quiet; the product is formed in 64 bits.
    const std::int64_t quiet = platform::calendarSeconds() - lock.modified;
    return quiet >= std::int64_t(staleHours) * 3600;
}

int liveRunsBesides(const Area& area) {
    std::vector<std::string> names;
    // A listing that fails counts as no live runs.
    if (!platform::listHandle(area.base, &names, nullptr)) return 0;
    int live = 0;
    for (const auto& name : names) {
        platform::Handle dir;
        // The caller's own client, names that are not client names and directories that cannot be
        // opened are skipped; only a lock that is a regular file and not stale counts.
        if (name == area.client || !proto::isClientName(name) || !openSub(area.base, name, &dir)) continue;
        if (platform::entryAt(dir, proto::kLock).kind == platform::Kind::File && !lockIsStale(dir, area.conf.staleHours))
            ++live;
    }
    return live;
}

bool guardClient(const Area& area, platform::Handle* guard, std::string* err) {
    if (!platform::openDirAt(area.base, area.client, guard, err)) return false;
    std::string why;
    // Waits up to 900 seconds; an empty reason from lockHandle is replaced by one naming the
    // client's directory.
    if (platform::lockHandle(*guard, 900, &why)) return true;
    *err = why.empty() ? "another step for " + area.client + " is still running in " + area.where() : why;
    return false;
}

bool holdCurrent(const Area& area, double wait, platform::Handle* held, std::string* err) {
    if (!platform::openDirAt(area.dir, proto::kCurrent, held, err)) return false;
    std::string why;
    if (platform::lockHandle(*held, wait, &why)) return true;
    *err = why.empty() ? "a process still works in " + area.where(proto::kCurrent) : why;
    return false;
}

}  // namespace server
