// Directory handles, for a program that works in directories someone else
// fills (the backup server in a client's area): every operation names an
// entry relative to a directory it opened itself, never follows a link at
// that entry, never resolves a path through names it did not make, creates
// files only where nothing stands, and reads only regular files of a bounded
// size. POSIX only: the server runs on Linux.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An open file or directory, closed when it goes.
class Handle {
public:
    Handle() = default;
    explicit Handle(int fd) : fd_(fd) {}
    ~Handle();
    Handle(Handle&& other) noexcept : fd_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// The directory a plain path names (the server's own settings: the backup
// directory). Links on the way are followed: the administrator chose them.
[[nodiscard]] bool openDirPath(const std::string& path, Handle* dir, std::string* err);
// The directory `name` in `dir`; a link there is refused, as anything but a
// directory is.
[[nodiscard]] bool openDirAt(const Handle& dir, const std::string& name, Handle* out, std::string* err);

enum class Kind { Missing, File, Dir, Link, Other };
struct Entry {
    Kind kind = Kind::Missing;
    std::uint64_t size = 0, links = 0, inode = 0, device = 0;
    std::int64_t modified = 0;  // seconds since 1970
    unsigned mode = 0;          // permission bits
};
// The entry itself (a link is not followed); Missing when there is none.
Entry entryAt(const Handle& dir, const std::string& name);
Entry entryOf(const Handle& handle);

[[nodiscard]] bool makeDirAt(const Handle& dir, const std::string& name, unsigned mode, std::string* err);
// A file or link; one that is not there counts as removed. A directory is refused.
[[nodiscard]] bool unlinkAt(const Handle& dir, const std::string& name, std::string* err);
// Renames without following links at either end; `noReplace` fails when the
// target exists. A file never replaces a directory.
[[nodiscard]] bool renameAt(const Handle& fromDir, const std::string& from, const Handle& toDir,
                            const std::string& to, bool noReplace, std::string* err);
[[nodiscard]] bool symlinkAt(const std::string& target, const Handle& dir, const std::string& name, std::string* err);
std::optional<std::string> readLinkAt(const Handle& dir, const std::string& name);

// Reads `name`, refused unless it is a regular file (not a link, a FIFO or a
// device, which are never opened for reading) of at most `cap` bytes.
[[nodiscard]] bool readFileAt(const Handle& dir, const std::string& name, std::size_t cap, std::string* text,
                              std::string* err);
// Creates `name`, where nothing may stand, with `text`, flushed to the disk;
// a write that fails (a full disk) fails, and the file goes again.
[[nodiscard]] bool writeNewFileAt(const Handle& dir, const std::string& name, const std::string& text, unsigned mode,
                                  std::string* err);
// Puts a file with `text` in the place of `name` (a file or link there is
// replaced, a directory refused): written under `temp` first, then renamed.
[[nodiscard]] bool replaceFileAt(const Handle& dir, const std::string& name, const std::string& temp,
                                 const std::string& text, unsigned mode, std::string* err);
// Sets a file's modification time to now.
[[nodiscard]] bool touchHandle(const Handle& file, std::string* err);
// Opens `name` for a lock or a time (read-only, never through a link).
[[nodiscard]] bool openFileAt(const Handle& dir, const std::string& name, Handle* out, std::string* err);

// The names in a directory, without "." and "..".
[[nodiscard]] bool listHandle(const Handle& dir, std::vector<std::string>* names, std::string* err);

// flock: `wait` seconds for it (0: try once). false without an error text
// when another holds it.
[[nodiscard]] bool lockHandle(const Handle& h, double wait, std::string* err);
// The handle stays open in a program started by replaceProcess (its lock too).
[[nodiscard]] bool keepOnExec(const Handle& h, std::string* err);
// Makes `dir` the working directory.
[[nodiscard]] bool enterHandle(const Handle& dir, std::string* err);

struct Space {
    std::uint64_t blocks = 0, available = 0, files = 0, freeFiles = 0, blockSize = 0;
    bool btrfs = false;
};
[[nodiscard]] bool spaceOf(const Handle& h, Space* space, std::string* err);

// Files and directories this process creates are its account's alone (umask 077).
void privateFilesOnly();
// A walk of a deep tree holds a handle per level: as many as the system allows.
void raiseOpenFileLimit();

// Replaces this process by `argv` (argv[0] through PATH); returns only when
// that failed.
[[nodiscard]] bool replaceProcess(const std::vector<std::string>& argv, std::string* err);

}  // namespace platform
