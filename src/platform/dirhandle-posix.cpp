/*
 * Carries out the directory-handle operations on POSIX descriptors. Each call takes a Handle on an
 * open directory plus one entry name that oneName vets first, and passes both to the matching *at
 * system call with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW. Handle owns one descriptor and closes it
 * when it is destroyed or overwritten by a move. Failures come back as false, with a text from why
 * that reads errno, so why has to run before a later call can change errno. readFileAt builds on
 * entryAt and openFileAt, and replaceFileAt writes through writeNewFileAt and then renames over
 * the target.
 */
#include "platform/dirhandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/dirtree.h"
#include "platform/platform.h"
#include "platform/posix.h"

namespace platform {

namespace posix {

// Reads errno at the moment of the call; callers that clean up after a failure build this text
// before the cleanup call.
std::string why(const std::string& what) { return what + ": " + std::strerror(errno); }

// Every *At function checks its names here first, so that one call can never reach past the
// directory it was given. A NUL is refused because c_str() would cut the name short at it.
bool oneName(const std::string& name, std::string* err) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        return fail(err, "not a name in one directory: " + name);
    return true;
}

}  // namespace posix

using posix::fail;
using posix::oneName;
using posix::why;

namespace {

constexpr unsigned long kBtrfsMagic = 0x9123683EUL;

// Only the permission bits 07777 are kept, and the time is whole seconds; a socket, FIFO or device
// becomes Other.
Entry fromStat(const struct stat& st) {
    Entry e;
    if (S_ISREG(st.st_mode)) e.kind = Kind::File;
    else if (S_ISDIR(st.st_mode)) e.kind = Kind::Dir;
    else if (S_ISLNK(st.st_mode)) e.kind = Kind::Link;
    else e.kind = Kind::Other;
    e.size = std::uint64_t(st.st_size);
    e.links = std::uint64_t(st.st_nlink);
    e.inode = std::uint64_t(st.st_ino);
    e.device = std::uint64_t(st.st_dev);
    e.modified = std::int64_t(st.st_mtim.tv_sec);
    e.mode = unsigned(st.st_mode & 07777);
    return e;
}

}  // namespace

Handle::~Handle() {
    if (fd_ >= 0) close(fd_);
}

// The self check keeps a move onto itself from closing its own descriptor; otherwise the old
// descriptor is closed before the new one is taken.
Handle& Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// Gives up ownership: the caller must close the returned descriptor, and this Handle becomes empty
// (-1).
int Handle::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

bool openDirPath(const std::string& path, Handle* dir, std::string* err) {
    // O_CLOEXEC keeps the descriptor out of a program started later unless keepOnExec clears it.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(err, why("cannot open " + path));
    *dir = Handle(fd);
    return true;
}

bool openDirAt(const Handle& dir, const std::string& name, Handle* out, std::string* err) {
    if (!oneName(name, err)) return false;
    int fd = openat(dir.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // O_NOFOLLOW turns a link at the name into ELOOP, and O_DIRECTORY turns a file into ENOTDIR;
    // both are reported as "not a directory".
    if (fd < 0) return fail(err, errno == ELOOP || errno == ENOTDIR ? name + " is not a directory" : why("cannot open " + name));
    *out = Handle(fd);
    return true;
}

bool openFileAt(const Handle& dir, const std::string& name, Handle* out, std::string* err) {
    if (!oneName(name, err)) return false;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
    // from becoming the controlling one; the type is checked only after the open.
    int fd = openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(err, why("cannot open " + name));
    *out = Handle(fd);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(err, name + " is not a regular file");
    return true;
}

Entry entryAt(const Handle& dir, const std::string& name) {
    struct stat st {};
    // A refused name and every stat failure alike yield the default Entry, whose kind is Missing.
    if (!oneName(name, nullptr) || fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    return fromStat(st);
}

Entry entryOf(const Handle& handle) {
    struct stat st {};
    if (fstat(handle.fd(), &st) != 0) return {};
    return fromStat(st);
}

bool makeDirAt(const Handle& dir, const std::string& name, unsigned mode, std::string* err) {
    if (!oneName(name, err)) return false;
    // The mode is further masked by the process umask, which is 077 after privateFilesOnly.
    if (mkdirat(dir.fd(), name.c_str(), mode) != 0) return fail(err, why("cannot create " + name));
    return true;
}

bool unlinkAt(const Handle& dir, const std::string& name, std::string* err) {
    if (!oneName(name, err)) return false;
    // Flag 0 makes unlinkat fail on a directory; a name that is already gone counts as removed.
    if (unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) return fail(err, why("cannot remove " + name));
    return true;
}

bool renameAt(const Handle& fromDir, const std::string& from, const Handle& toDir, const std::string& to,
              bool noReplace, std::string* err) {
    if (!oneName(from, err) || !oneName(to, err)) return false;
    // RENAME_NOREPLACE lets the kernel refuse an existing target in the same step as the rename,
    // so no other process can slip a file in between a check and the rename.
    int r = noReplace ? renameat2(fromDir.fd(), from.c_str(), toDir.fd(), to.c_str(), RENAME_NOREPLACE)
                      : renameat(fromDir.fd(), from.c_str(), toDir.fd(), to.c_str());
    if (r != 0) return fail(err, why("cannot rename " + from + " to " + to));
    return true;
}

bool symlinkAt(const std::string& target, const Handle& dir, const std::string& name, std::string* err) {
    if (!oneName(name, err)) return false;
    if (symlinkat(target.c_str(), dir.fd(), name.c_str()) != 0) return fail(err, why("cannot create " + name));
    return true;
}

std::optional<std::string> readLinkAt(const Handle& dir, const std::string& name) {
    if (!oneName(name, nullptr)) return std::nullopt;
    char buf[4096];
    ssize_t n = readlinkat(dir.fd(), name.c_str(), buf, sizeof buf);
    // readlinkat writes no terminating NUL, and a result that fills the whole 4096-byte buffer may
    // be cut short, so it is refused.
    if (n < 0 || size_t(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, size_t(n));
}

bool readFileAt(const Handle& dir, const std::string& name, std::size_t cap, std::string* text, std::string* err) {
    if (!oneName(name, err)) return false;
    // The first check rejects a link, a special file or an oversized file before anything is
    // opened.
    Entry before = entryAt(dir, name);
    if (before.kind == Kind::Missing) return fail(err, name + " is missing");
    if (before.kind != Kind::File) return fail(err, name + " is not a regular file");
    if (before.size > cap) return fail(err, name + " is larger than " + std::to_string(cap) + " bytes");
    Handle f;
    if (!openFileAt(dir, name, &f, err)) return false;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = read(f.fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(err, why("cannot read " + name));
        if (n == 0) break;
        data.append(buf, size_t(n));
        // The file can grow between the stat and the reads, so the size is checked again per
        // chunk: with cap 100 and a file grown to 70000 bytes, the first 65536-byte chunk already
        // fails.
        if (data.size() > cap) return fail(err, name + " is larger than " + std::to_string(cap) + " bytes");
    }
    *text = std::move(data);
    return true;
}

bool writeNewFileAt(const Handle& dir, const std::string& name, const std::string& text, unsigned mode,
                    std::string* err) {
    if (!oneName(name, err)) return false;
    // O_EXCL fails when anything stands at the name, a dangling link included.
    int fd = openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(err, why("cannot create " + name));
    Handle f(fd);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 is treated as a failure, so the loop cannot spin without
        // progress.
        if (n <= 0) {
            std::string reason = why("cannot write " + name);
            (void)unlinkat(dir.fd(), name.c_str(), 0);
            return fail(err, reason);
        }
        done += size_t(n);
    }
    // fsync puts the data on the disk before success is reported, and close is checked because it
    // can report an earlier write error. release keeps the Handle from closing the descriptor a
    // second time.
    if (fsync(fd) != 0 || close(f.release()) != 0) {
        std::string reason = why("cannot write " + name);
        (void)unlinkat(dir.fd(), name.c_str(), 0);
        return fail(err, reason);
    }
    return true;
}

bool replaceFileAt(const Handle& dir, const std::string& name, const std::string& temp, const std::string& text,
                   unsigned mode, std::string* err) {
    if (!oneName(name, err) || !oneName(temp, err)) return false;
    // A directory left at temp is removed as a whole tree, and unlinkAt then clears a file or link
    // there, because writeNewFileAt refuses any existing entry.
    if (entryAt(dir, temp).kind == Kind::Dir && !removeTreeAt(dir, temp, err)) return false;
    if (!unlinkAt(dir, temp, err) || !writeNewFileAt(dir, temp, text, mode, err)) return false;
    if (entryAt(dir, name).kind == Kind::Dir) {
        (void)unlinkAt(dir, temp, nullptr);
        return fail(err, name + " is a directory");
    }
    // The rename swaps the new file in as one step, so a reader sees either the old contents or
    // the complete new ones.
    if (!renameAt(dir, temp, dir, name, false, err)) {
        (void)unlinkAt(dir, temp, nullptr);
        return false;
    }
    return true;
}

bool touchHandle(const Handle& file, std::string* err) {
    // A null times array sets both the access and the modification time to now.
    if (futimens(file.fd(), nullptr) != 0) return fail(err, why("cannot set the time"));
    return true;
}

bool listHandle(const Handle& dir, std::vector<std::string>* names, std::string* err) {
    // A fresh descriptor for "." gives the DIR stream its own descriptor to own and close, so the
    // caller's handle and its read position stay untouched.
    int fd = openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(err, why("cannot read the directory"));
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return fail(err, why("cannot read the directory"));
    }
    names->clear();
    // readdir returns null both at the end and on an error; only a changed errno tells them apart.
    errno = 0;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names->push_back(std::move(n));
    }
    bool ok = errno == 0;
    // The text is built before closedir, which can change errno.
    std::string reason = ok ? "" : why("cannot read the directory");
    closedir(d);
    return ok ? true : fail(err, reason);
}

bool lockHandle(const Handle& h, double wait, std::string* err) {
    // The deadline uses the monotonic clock, while the pauses go through sleepSeconds. With wait 0
    // a failed first try returns at once; with wait 1 there are about twenty tries 0.05 s apart.
    const double until = monotonicSeconds() + wait;
    for (;;) {
        if (flock(h.fd(), LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return fail(err, why("cannot lock"));
        // The empty text means another process holds the lock; a real error returns earlier with
        // its reason.
        if (monotonicSeconds() >= until) return fail(err, "");
        sleepSeconds(0.05);
    }
}

bool keepOnExec(const Handle& h, std::string* err) {
    // Clearing FD_CLOEXEC lets the descriptor survive execvp. A flock lock belongs to the open
    // file, so it stays held in the new program.
    if (fcntl(h.fd(), F_SETFD, 0) != 0) return fail(err, why("cannot keep a handle"));
    return true;
}

bool enterHandle(const Handle& dir, std::string* err) {
    if (fchdir(dir.fd()) != 0) return fail(err, why("cannot enter the directory"));
    return true;
}

bool spaceOf(const Handle& h, Space* space, std::string* err) {
    struct statvfs v {};
    struct statfs f {};
    // statvfs supplies the counts and statfs the type; blocks and available are in units of
    // blockSize, and available is what an unprivileged user may still use.
    if (fstatvfs(h.fd(), &v) != 0 || fstatfs(h.fd(), &f) != 0) return fail(err, why("cannot read the free space"));
    space->blocks = v.f_blocks;
    space->available = v.f_bavail;
    space->files = v.f_files;
    space->freeFiles = v.f_favail;
    space->blockSize = v.f_frsize;
    space->btrfs = static_cast<unsigned long>(f.f_type) == kBtrfsMagic;
    return true;
}

// Removes group and other bits from every later create: a file asked for with 0644 is made 0600.
void privateFilesOnly() { umask(077); }

void raiseOpenFileLimit() {
    struct rlimit r {};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    // The soft limit is raised to the hard limit, capped at 65536; a failure leaves it as it was.
    // A hard limit of 4096 gives 4096, and an unlimited one gives 65536.
    rlim_t want = r.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(r.rlim_max, 65536);
    if (want > r.rlim_cur) {
        r.rlim_cur = want;
        (void)setrlimit(RLIMIT_NOFILE, &r);
    }
}

bool replaceProcess(const std::vector<std::string>& argv, std::string* err) {
    std::vector<char*> args;
    // execvp takes non-const pointers; the strings belong to argv and outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // execvp returns only on failure, so reaching this line means the program did not start.
    return fail(err, why("cannot run " + argv[0]));
}

}  // namespace platform
