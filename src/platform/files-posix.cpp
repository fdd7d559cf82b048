// POSIX side of files and directories, and of the locks that tell a live
// run from a dead one. Every descriptor is close-on-exec, so a child cannot
// keep the log file open past our rename.
#include "platform/platform.h"
#include "platform/posix.h"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace platform {

using posix::errorText;
using posix::Fd;

std::string nativePath(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(nativePath(path).c_str(), &st) == 0;
}

std::string makeDir(const std::string& path, unsigned mode) {
    if (mkdir(nativePath(path).c_str(), mode_t(mode)) != 0) return errorText(errno);
    return {};
}

std::FILE* openAppend(const std::string& path, unsigned mode, std::string& err) {
    int fd = open(nativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_t(mode));
    if (fd >= 0)
        if (std::FILE* f = fdopen(fd, "ab")) return f;
    err = errorText(errno);
    if (fd >= 0) close(fd);
    return nullptr;
}

std::FILE* openFile(const std::string& path, const char* mode, std::string* err) {
    std::FILE* f = std::fopen(nativePath(path).c_str(), mode);
    if (!f && err) *err = errorText(errno);
    return f;
}

std::string makeDirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(nativePath(path), ec);
    return ec ? ec.message() : std::string();
}

std::string tempBase() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    return ec ? std::string("/tmp") : base.string();
}

bool ownDirectory(const std::string& path) {
    struct stat st;
    return lstat(nativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

std::string makeTempDir(std::string& created) {
    std::string base = tempBase();
    std::string templ = (fs::path(base) / "quelmere-XXXXXX").string();
    if (!mkdtemp(templ.data())) return "cannot create a directory in " + base + ": " + errorText(errno);
    created = templ;
    return {};
}

std::string removePath(const std::string& path) {
    std::error_code ec;
    fs::remove(nativePath(path), ec);
    return ec ? ec.message() : std::string();
}

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(nativePath(path), ec);
}

std::string renameFile(const std::string& from, const std::string& to) {
    if (rename(nativePath(from).c_str(), nativePath(to).c_str()) != 0) return errorText(errno);
    return {};
}

std::string renameNoReplace(const std::string& from, const std::string& to) {
    std::string f = nativePath(from), t = nativePath(to);
    if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return errorText(errno);
    // A file system without it: a hard link is never made over an existing name.
    if (link(f.c_str(), t.c_str()) != 0) return errorText(errno);
    unlink(f.c_str());
    return {};
}

std::string listDir(const std::string& path, std::vector<std::string>& names) {
    std::error_code ec;
    fs::directory_iterator it(nativePath(path), ec), end;
    for (; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
    return ec ? ec.message() : std::string();
}

std::string changeDir(const std::string& path) {
    if (chdir(nativePath(path).c_str()) != 0) return errorText(errno);
    return {};
}

std::string currentDir(std::string& dir) {
    std::error_code ec;
    fs::path p = fs::current_path(ec);
    if (ec) return ec.message();
    dir = p.string();
    return {};
}

std::string joinPath(const std::string& a, const std::string& b) {
    return (fs::path(nativePath(a)) / fs::path(nativePath(b))).lexically_normal().string();
}

std::string executablePath() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string directoryOf(const std::string& path) {
    return fs::path(nativePath(path)).parent_path().string();
}

fs::path fsPath(const std::string& path) { return fs::path(nativePath(path)); }

// ---- locks ----------------------------------------------------------------

std::string createLockedFile(const std::string& path, unsigned mode) {
    const std::string target = nativePath(path);
    // Locked under a name of its own first, then linked into place: the
    // target name never shows an unlocked file.
    const std::string fresh = target + ".new-" + std::to_string(getpid());
    Fd fd;
    fd.fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
    if (fd.fd < 0) return errorText(errno);
    int err = 0;
    if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0 || link(fresh.c_str(), target.c_str()) != 0) err = errno;
    unlink(fresh.c_str());
    if (err == EPERM || err == ENOTSUP) {
        // A file system without hard links: create and lock right away.
        fd.reset();
        fd.fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
        err = fd.fd < 0 || flock(fd.fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    }
    if (err != 0) return errorText(err);
    fd.fd = -1;  // kept open on purpose: the lock lasts as long as the process
    return {};
}

bool withDeadLock(const std::string& path, const std::function<void()>& work) {
    Fd fd;
    fd.fd = open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd.fd < 0 || flock(fd.fd, LOCK_EX | LOCK_NB) != 0) return false;
    // Another cleaner may have dealt with the file between the open and the lock.
    struct stat held, named;
    if (fstat(fd.fd, &held) != 0 || stat(nativePath(path).c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev)
        return false;
    work();
    return true;
}

}  // namespace platform
