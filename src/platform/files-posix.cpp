// POSIX side of files and directories, and of the locks that tell a live
// run from a dead one. Every descriptor is close-on-exec, so a child cannot
// keep the log file open past our rename.
#include "platform/platform.h"
#include "platform/posix.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

using posix::errorText;
using posix::Fd;
using posix::fail;

namespace {

// Private gives owner-only bits (0600 for files, 0700 for directories); any other Access adds read
// for group and others, and search too for a directory (0644, 0755).
mode_t fileMode(Access access) { return access == Access::Private ? 0600 : 0644; }
mode_t dirMode(Access access) { return access == Access::Private ? 0700 : 0755; }

// A stdio stream over a descriptor that no child inherits.
bool streamOver(const std::string& path, int flags, mode_t mode, const char* how, std::FILE** file,
                std::string* err) {
    Fd fd;
    // O_CLOEXEC is added here to whatever flags the caller passes, so every stream that openRead,
    // openWrite, openNew and openAppend return gets it.
    fd.fd = open(nativePath(path).c_str(), flags | O_CLOEXEC, mode);
    if (fd.fd < 0) return fail(err, errorText(errno));
    // The `how` string has to agree with the open flags: "rb" with O_RDONLY, "wb" with O_WRONLY,
    // "ab" with O_APPEND.
    std::FILE* f = fdopen(fd.fd, how);
    if (!f) return fail(err, errorText(errno));
    fd.fd = -1;  // the stream owns it now
    *file = f;
    return true;
}

}  // namespace

// Backslashes become slashes and nothing else changes, so "logs\run.txt" becomes "logs/run.txt"
// and a path with no backslash passes through untouched.
std::string nativePath(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat looks at a link itself, so a link whose target is gone still counts as existing.
    return lstat(nativePath(path).c_str(), &st) == 0;
}

bool makeDir(const std::string& path, Access access, std::string* err) {
    // mkdir still subtracts the process umask from dirMode, so the bits on disk can be narrower
    // than 0755.
    if (mkdir(nativePath(path).c_str(), dirMode(access)) != 0) return fail(err, errorText(errno));
    return true;
}

bool makeDirs(const std::string& path, std::string* err) {
    std::error_code ec;
    // create_directories reports no error when the whole path already exists, so an existing
    // directory counts as success.
    fs::create_directories(nativePath(path), ec);
    return ec ? fail(err, ec.message()) : true;
}

std::string tempBase() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // "/tmp" is used only when the standard library cannot name a temporary directory.
    return ec ? std::string("/tmp") : base.string();
}

bool makeTempDir(std::string* created, std::string* err) {
    std::string base = tempBase();
    std::string templ = (fs::path(base) / "quelmere-XXXXXX").string();
    // mkdtemp replaces the six X's in place inside templ's own buffer and creates the directory
    // with mode 0700, so on success templ already holds the full new path.
    if (!mkdtemp(templ.data())) return fail(err, "cannot create a directory in " + base + ": " + errorText(errno));
    *created = templ;
    return true;
}

bool ownDirectory(const std::string& path) {
    struct stat st;
    // Because lstat does not follow links, a link to a directory fails the S_ISDIR test. Ownership
    // is compared with the effective user id, not the real one.
    return lstat(nativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

bool makeOwnerOnly(const std::string& dir, std::string* err) {
    // Opened without following a link, then changed through that descriptor.
    int fd = open(nativePath(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(err, errorText(errno));
    int rc = fchmod(fd, 0700);
    // errno is saved before close, which may change it.
    int saved = errno;
    close(fd);
    return rc == 0 ? true : fail(err, errorText(saved));
}

bool openRead(const std::string& path, std::FILE** file, std::string* err) {
    return streamOver(path, O_RDONLY, 0, "rb", file, err);
}

bool openWrite(const std::string& path, Access access, std::FILE** file, std::string* err) {
    // O_TRUNC empties an existing file; openNew uses O_EXCL instead and fails with EEXIST when the
    // name is taken; openAppend creates a missing file and writes every line at its end.
    return streamOver(path, O_WRONLY | O_CREAT | O_TRUNC, fileMode(access), "wb", file, err);
}

bool openNew(const std::string& path, Access access, std::FILE** file, std::string* err) {
    return streamOver(path, O_WRONLY | O_CREAT | O_EXCL, fileMode(access), "wb", file, err);
}

bool openAppend(const std::string& path, Access access, std::FILE** file, std::string* err) {
    return streamOver(path, O_WRONLY | O_APPEND | O_CREAT, fileMode(access), "ab", file, err);
}

bool removePath(const std::string& path, std::string* err) {
    std::error_code ec;
    // fs::remove reports no error for a path that is not there, so a missing path counts as
    // removed. A directory that still has entries fails.
    fs::remove(nativePath(path), ec);
    return ec ? fail(err, ec.message()) : true;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // Errors are dropped. remove_all removes a link rather than following it.
    fs::remove_all(nativePath(path), ec);
}

// Nothing to record here: on POSIX, nativePath prefixes no root.
void setToolsetRoot(const std::string&) {}

bool makeDirLink(const std::string& link, const std::string& target, std::string* err) {
    // The target is stored as text, so a relative target resolves from the link's own directory.
    if (symlink(nativePath(target).c_str(), nativePath(link).c_str()) != 0) return fail(err, errorText(errno));
    return true;
}

bool renameFile(const std::string& from, const std::string& to, std::string* err) {
    if (rename(nativePath(from).c_str(), nativePath(to).c_str()) != 0) return fail(err, errorText(errno));
    return true;
}

bool renameNoReplace(const std::string& from, const std::string& to, std::string* err) {
    std::string f = nativePath(from), t = nativePath(to);
    // With RENAME_NOREPLACE the call fails with EEXIST when `to` exists. EINVAL means the file
    // system does not support the flag; ENOSYS means the kernel lacks the call. Only those two
    // fall through to the steps below.
    if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return fail(err, errorText(errno));
    // A file system without it: a hard link is never made over an existing name.
    if (link(f.c_str(), t.c_str()) == 0) {
        // `from` goes only after `to` exists, so the file is never without a name.
        unlink(f.c_str());
        return true;
    }
    // link refuses a directory with EPERM, which leads to the existence check and a plain rename.
    if (errno != EPERM) return fail(err, errorText(errno));
    // A directory has no second name: the name is looked at first.
    if (exists(to)) return fail(err, errorText(EEXIST));
    return std::rename(f.c_str(), t.c_str()) == 0 || fail(err, errorText(errno));
}

bool listDir(const std::string& path, std::vector<std::string>* names, std::string* err) {
    std::error_code ec;
    std::vector<std::string> found;
    // The names go into `found` first and reach `names` only on success, so a failed listing
    // leaves the caller's vector as it was. Entries are appended in directory order; "." and ".."
    // never appear.
    fs::directory_iterator it(nativePath(path), ec), end;
    for (; !ec && it != end; it.increment(ec)) found.push_back(it->path().filename().string());
    if (ec) return fail(err, ec.message());
    names->insert(names->end(), found.begin(), found.end());
    return true;
}

bool changeDir(const std::string& path, std::string* err) {
    if (chdir(nativePath(path).c_str()) != 0) return fail(err, errorText(errno));
    return true;
}

bool currentDir(std::string* dir, std::string* err) {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (ec) return fail(err, ec.message());
    *dir = p.string();
    return true;
}

std::string joinPath(const std::string& a, const std::string& b) {
    // An absolute b replaces a: joinPath("/x", "/y") gives "/y". lexically_normal then folds
    // "a/./b" and "a/c/../b" into "a/b" without touching the disk.
    return (fs::path(nativePath(a)) / fs::path(nativePath(b))).lexically_normal().string();
}

std::string executablePath() {
    std::error_code ec;
    // This reads /proc/self/exe, a Linux link; the empty string means the path could not be read.
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string directoryOf(const std::string& path) {
    // "a/b/c" gives "a/b"; a bare name such as "c" gives the empty string.
    return fs::path(nativePath(path)).parent_path().string();
}

fs::path fsPath(const std::string& path) { return fs::path(nativePath(path)); }

bool nodeInfo(const std::string& path, NodeInfo* info, std::string* err) {
    struct stat st;
    // lstat again, so a link reports its own device, inode and times.
    if (lstat(nativePath(path).c_str(), &st) != 0) return fail(err, errorText(errno));
    info->device = static_cast<std::uint64_t>(st.st_dev);
    info->inode = static_cast<std::uint64_t>(st.st_ino);
    info->links = static_cast<std::uint64_t>(st.st_nlink);
    // st_blocks counts 512-byte units of allocated space: 8 blocks give 4096 bytes, which a sparse
    // or small file may not match with its length.
    info->diskBytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    info->directory = S_ISDIR(st.st_mode);
    info->link = S_ISLNK(st.st_mode);
    info->modified = static_cast<std::int64_t>(st.st_mtime);
    // ctime is the last change of status, not a creation time.
    info->changed = static_cast<std::int64_t>(st.st_ctime);
    return true;
}

// ---- locks ----------------------------------------------------------------

static std::vector<std::pair<std::string, int>>& heldLocks() {
    // A function-local static, built on the first call. It holds every lock descriptor this
    // process has taken, for as long as the process lives.
    static std::vector<std::pair<std::string, int>> held;
    return held;
}

void releaseLockedFile(const std::string& path) {
    auto& held = heldLocks();
    const std::string target = nativePath(path);
    for (auto it = held.begin(); it != held.end();) {
        if (it->first == target) {
            // Closing the descriptor drops its flock. Every entry for the path goes, duplicates
            // included.
            close(it->second);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
}

bool createLockedFile(const std::string& path, Access access, std::string* err) {
    const std::string target = nativePath(path);
    // Locked under a name of its own first, then linked into place: the
    // target name never shows an unlocked file.
    const std::string fresh = target + ".new-" + std::to_string(getpid());
    Fd fd;
    fd.fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, fileMode(access));
    if (fd.fd < 0) return fail(err, errorText(errno));
    int code = 0;
    // link fails with EEXIST when the target name is already taken, which makes a second run fail
    // here. errno comes from whichever of the two calls failed first.
    if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0 || link(fresh.c_str(), target.c_str()) != 0) code = errno;
    // The fresh name is removed in every case; after a successful link the target still names the
    // locked file.
    unlink(fresh.c_str());
    if (code == EPERM || code == ENOTSUP) {
        // A file system without hard links: create and lock right away.
        fd.reset();
        fd.fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, fileMode(access));
        // code is 0 only when both the exclusive create and the non-blocking lock succeed.
        code = fd.fd < 0 || flock(fd.fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    }
    if (code != 0) return fail(err, errorText(code));
    // The descriptor is filed under the normalized path, the same key releaseLockedFile looks for.
    heldLocks().emplace_back(target, fd.fd);
    fd.fd = -1;  // kept open on purpose: the lock lasts as long as the process
    return true;
}

bool withLockOfDeadRun(const std::string& path, const std::function<void()>& work) {
    Fd fd;
    // O_NOFOLLOW makes open fail when the name is a link, so a link there ends in false.
    fd.fd = open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A live run's flock makes LOCK_NB fail at once: false means that run is alive, or the file is
    // gone.
    if (fd.fd < 0 || flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Another cleaner may have dealt with the file between the open and the lock.
    struct stat held, named;
    // Device and inode identify the file; a different pair means the name now points at a newer
    // file than the one that was locked.
    if (fstat(fd.fd, &held) != 0 || stat(nativePath(path).c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
        return false;
    // work runs while the lock is held, so it cannot overlap with another cleaner that locked the
    // same file.
    work();
    return true;
}

}  // namespace platform
