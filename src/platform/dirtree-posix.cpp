/*
 * Removes directory trees and copies files while still working only through descriptors and single
 * names. openAccessible opens a subdirectory and, where its owner bits lack read, write or search,
 * adds them through the directory's own descriptor, so that its entries can be listed and removed.
 * removeTreeAt calls drain repeatedly on the top directory: drain empties each level recursively,
 * but below kDeep it renames the deeper directories up into the top under new names instead of
 * descending. A later pass clears them, so the number of open descriptors stays bounded.
 * copyFileAt tries a clone, then copy_file_range, then plain reads and writes.
 */
#include "platform/dirtree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix.h"

namespace platform {

using posix::fail;
using posix::oneName;
using posix::why;

namespace {

// A directory below `dir` opened for reading and changing, made so first
// when it is closed (mode 0500 and the like): changed through a handle of
// its own, never a path a link could redirect.
bool openAccessible(int dir, const std::string& name, Handle* out, std::string* err) {
    int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // EACCES on a directory whose owner lacks read or search permission (mode 0000, say) is met by
    // granting the owner the permission and trying again.
    if (fd < 0 && errno == EACCES) {
        // An O_PATH descriptor pins the directory itself; fchmod does not act on such a
        // descriptor, so the chmod goes through its /proc/self/fd entry, which names that
        // directory and not a path a link could swap.
        Handle path(openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!path.valid() || fstat(path.fd(), &st) != 0) return fail(err, why("cannot open " + name));
        const std::string proc = "/proc/self/fd/" + std::to_string(path.fd());
        if (chmod(proc.c_str(), (st.st_mode & 07777) | 0700) != 0) return fail(err, why("cannot open " + name));
        fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return fail(err, why("cannot open " + name));
    *out = Handle(fd);
    struct stat st {};
    // Unlinking entries needs write and search permission on the directory: mode 0500 becomes
    // 0700.
    if (fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) (void)fchmod(fd, (st.st_mode & 07777) | 0700);
    return true;
}

// Empties `dir`. Directories deeper than kDeep move up to `top` first, so
// that a tree of any depth needs a bounded number of open handles.
constexpr int kDeep = 48;
bool drain(int top, int dir, int depth, unsigned* moved, std::string* err) {
    std::vector<std::string> names;
    // listHandle needs a Handle, and the duplicate keeps it from taking ownership of dir, which
    // belongs to the caller.
    Handle self(dup(dir));
    if (!self.valid() || !listHandle(self, &names, err)) return false;
    for (const auto& name : names) {
        struct stat st {};
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that vanished after the listing is skipped, not counted as a failure.
            if (errno == ENOENT) continue;
            return fail(err, why("cannot look at " + name));
        }
        if (!S_ISDIR(st.st_mode)) {
            if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(err, why("cannot remove " + name));
            continue;
        }
        // At depth 48 a subdirectory is not opened but renamed into top as ".removing.N"; the next
        // pass of removeTreeAt starts it again at depth 0.
        if (depth >= kDeep) {
            int r = -1;
            // The counter is shared across all passes and levels, and RENAME_NOREPLACE skips a
            // number already taken, for at most 1000 tries; any error other than EEXIST stops at
            // once.
            for (int tries = 0; tries < 1000 && r != 0; ++tries) {
                const std::string up = ".removing." + std::to_string(++*moved);
                r = renameat2(dir, name.c_str(), top, up.c_str(), RENAME_NOREPLACE);
                if (r != 0 && errno != EEXIST) break;
            }
            if (r != 0) return fail(err, why("cannot remove " + name));
            continue;
        }
        Handle sub;
        // sub stays open only for this child, so each level holds its own duplicate plus at most
        // one child handle.
        if (!openAccessible(dir, name, &sub, err) || !drain(top, sub.fd(), depth + 1, moved, err)) return false;
        if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return fail(err, why("cannot remove " + name));
    }
    return true;
}

}  // namespace

bool openDirForChange(const Handle& dir, const std::string& name, Handle* out, std::string* err) {
    return oneName(name, err) && openAccessible(dir.fd(), name, out, err);
}

bool removeTreeAt(const Handle& dir, const std::string& name, std::string* err) {
    if (!oneName(name, err)) return false;
    struct stat st {};
    if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? true : fail(err, why("cannot look at " + name));
    // A file or link at the name is simply unlinked; a link to a directory is never entered.
    if (!S_ISDIR(st.st_mode)) return unlinkAt(dir, name, err);
    Handle top;
    if (!openAccessible(dir.fd(), name, &top, err)) return false;
    unsigned moved = 0;
    for (;;) {
        unsigned before = moved;
        if (!drain(top.fd(), top.fd(), 0, &moved, err)) return false;
        // A pass that moved nothing up left only what it removed, so the top is empty; each moved
        // directory forces one more pass.
        if (moved == before) break;  // nothing deep came up: empty
    }
    // ENOENT counts as removed, as when the directory vanished during the walk.
    if (unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return fail(err, why("cannot remove " + name));
    return true;
}

bool copyFileAt(const Handle& fromDir, const std::string& from, const Handle& toDir, const std::string& to,
                std::string* err) {
    Handle src;
    if (!openFileAt(fromDir, from, &src, err) || !oneName(to, err)) return false;
    struct stat st {};
    if (fstat(src.fd(), &st) != 0) return fail(err, why("cannot read " + from));
    // O_EXCL with O_NOFOLLOW creates only where nothing stands; the mode 0600 is replaced by the
    // source's mode once the contents are in.
    Handle dst(openat(toDir.fd(), to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst.valid()) return fail(err, why("cannot create " + to));
    // FICLONE shares the source's extents where the file system supports it and fails elsewhere,
    // which leads on to copying the bytes.
    bool ok = ioctl(dst.fd(), FICLONE, src.fd()) == 0;
    // copy_file_range may copy less than asked, so the loop repeats until nothing is left or a
    // call returns 0 or an error.
    for (off_t left = st.st_size; !ok && left > 0;) {
        ssize_t n = copy_file_range(src.fd(), nullptr, dst.fd(), nullptr, size_t(left), 0);
        if (n <= 0) break;
        left -= n;
        if (left == 0) ok = true;
    }
    // A partial copy_file_range is not resumed: both offsets are rewound and the destination
    // truncated, so the plain copy starts clean.
    if (!ok && st.st_size > 0) {  // copy_file_range unavailable or failed midway: from the start
        ok = lseek(src.fd(), 0, SEEK_SET) == 0 && ftruncate(dst.fd(), 0) == 0 && lseek(dst.fd(), 0, SEEK_SET) == 0;
        char buf[65536];
        for (ssize_t n; ok && (n = read(src.fd(), buf, sizeof buf)) != 0;) {
            if (n < 0) {
                ok = errno == EINTR;
                continue;
            }
            for (ssize_t done = 0; ok && done < n;) {
                ssize_t w = write(dst.fd(), buf + done, size_t(n - done));
                ok = w > 0;
                done += w > 0 ? w : 0;
            }
        }
    }
    // An empty source counts as copied even when no method ran; the mode, then the access and
    // modification times, are taken from the source.
    ok = (ok || st.st_size == 0) && fchmod(dst.fd(), st.st_mode & 07777) == 0;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ok = ok && futimens(dst.fd(), times) == 0;
    if (!ok) {
        // The text is built before unlinkat changes errno, and the partial destination is removed,
        // so a failed copy leaves nothing behind.
        std::string reason = why("cannot copy " + from);
        (void)unlinkat(toDir.fd(), to.c_str(), 0);
        return fail(err, reason);
    }
    return true;
}

}  // namespace platform
