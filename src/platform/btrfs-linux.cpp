/*
 * Wraps the btrfs subvolume ioctls so that each one acts through an open directory handle and a
 * single entry name, never a path. Create, snapshot and delete copy the name, once fitsName
 * accepts it, into the kernel's fixed argument structure and issue the ioctl on the parent
 * directory. The read-only flag is read and changed through the subvolume's own handle. A failure
 * returns false and, when err is given, sets a message that ends in the system's error text.
 */
#include "platform/btrfs.h"

#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr unsigned long kBtrfsMagic = 0x9123683EUL;
constexpr ino_t kSubvolumeRoot = 256;  // every subvolume's top directory

// The message is set only when the caller asked for one, and errno must still hold the error of
// the call that failed.
bool fail(std::string* err, const std::string& what) {
    if (err) *err = what + ": " + std::strerror(errno);
    return false;
}

// The terminating NUL is copied too, so the name needs room for one more byte than its length: a
// name of exactly size bytes is refused. A slash, "." or ".." could reach outside the parent, so
// they are refused as well.
bool fitsName(const std::string& name, char* into, size_t size) {
    if (name.empty() || name.size() >= size || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    std::memcpy(into, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace

bool isSubvolume(const Handle& h) {
    struct statfs f {};
    struct stat st {};
    // The file-system type is checked first, so a directory on another file system that happens to
    // have inode 256 is not taken for a subvolume.
    return fstatfs(h.fd(), &f) == 0 && static_cast<unsigned long>(f.f_type) == kBtrfsMagic && fstat(h.fd(), &st) == 0 &&
           S_ISDIR(st.st_mode) && st.st_ino == kSubvolumeRoot;
}

bool createSubvolume(const Handle& parent, const std::string& name, std::string* err) {
    btrfs_ioctl_vol_args args {};
    if (!fitsName(name, args.name, sizeof args.name)) return fail(err, "not a subvolume name: " + name);
    if (ioctl(parent.fd(), BTRFS_IOC_SUBVOL_CREATE, &args) != 0) return fail(err, "cannot create the subvolume " + name);
    return true;
}

bool snapshotSubvolume(const Handle& source, const Handle& parent, const std::string& name, bool readOnly,
                       std::string* err) {
    btrfs_ioctl_vol_args_v2 args {};
    // The source is named by its descriptor inside the arguments; the snapshot's place and name
    // come from the parent handle the ioctl is issued on.
    args.fd = source.fd();
    if (readOnly) args.flags = BTRFS_SUBVOL_RDONLY;
    if (!fitsName(name, args.name, sizeof args.name)) return fail(err, "not a subvolume name: " + name);
    if (ioctl(parent.fd(), BTRFS_IOC_SNAP_CREATE_V2, &args) != 0) return fail(err, "cannot snapshot as " + name);
    return true;
}

bool deleteSubvolume(const Handle& parent, const std::string& name, std::string* err) {
    btrfs_ioctl_vol_args args {};
    if (!fitsName(name, args.name, sizeof args.name)) return fail(err, "not a subvolume name: " + name);
    if (ioctl(parent.fd(), BTRFS_IOC_SNAP_DESTROY, &args) != 0) return fail(err, "cannot delete the subvolume " + name);
    return true;
}

bool setSubvolumeReadOnly(const Handle& subvolume, bool readOnly, std::string* err) {
    __u64 flags = 0;
    if (ioctl(subvolume.fd(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) != 0) return fail(err, "cannot read the subvolume's flags");
    // Read, modify, write: any other flag bits the kernel reports are kept, and only the read-only
    // bit is set or cleared.
    flags = readOnly ? (flags | BTRFS_SUBVOL_RDONLY) : (flags & ~__u64(BTRFS_SUBVOL_RDONLY));
    if (ioctl(subvolume.fd(), BTRFS_IOC_SUBVOL_SETFLAGS, &flags) != 0) return fail(err, "cannot set the subvolume's flags");
    return true;
}

bool isSubvolumeReadOnly(const Handle& subvolume) {
    __u64 flags = 0;
    // Any failure of the flags query reads as not read-only.
    return ioctl(subvolume.fd(), BTRFS_IOC_SUBVOL_GETFLAGS, &flags) == 0 && (flags & BTRFS_SUBVOL_RDONLY);
}

}  // namespace platform
