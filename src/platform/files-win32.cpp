// Windows side of files and directories. Paths are UTF-8 inside and go to
// the wide calls; handles are never inheritable, so a child cannot keep the
// log file open past our rename.
#include "platform/platform.h"
#include "platform/win32.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <random>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

using win32::errorText;
using win32::fail;
using win32::utf8;
using win32::wide;

namespace {

// Slashes are turned around and a root-relative path gets the tool set root first, then the UTF-8
// text becomes UTF-16 for the wide calls.
std::wstring native(const std::string& path) { return wide(nativePath(path)); }

std::string lastError() { return errorText(GetLastError()); }

// A stdio stream over a handle opened with the wide call.
bool streamOver(const std::string& path, DWORD access, DWORD disposition, const char* mode, std::FILE** file,
                std::string* err) {
    // bInheritHandle FALSE keeps this handle out of any child process.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // All three share flags let others read, write, rename or delete the file while it is open;
    // rename and delete are what let the log file be renamed while it is being written.
    HANDLE h = CreateFileW(native(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(err, lastError());
    // _O_APPEND is set when access asks for FILE_APPEND_DATA, so the CRT too writes at the end.
    int flags = _O_BINARY | (access & FILE_APPEND_DATA ? _O_APPEND : 0) | (access & GENERIC_READ ? _O_RDONLY : 0);
    // Once this succeeds, the descriptor owns the handle and closing it closes h. That is why the
    // error path below closes fd, while the one before closes h.
    int fd = _open_osfhandle(intptr_t(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        return fail(err, "no file descriptor left");
    }
    std::FILE* f = _fdopen(fd, mode);
    if (!f) {
        _close(fd);
        return fail(err, "no stream left");
    }
    *file = f;
    return true;
}

// Symbolic links and junctions carry this attribute.
bool isReparsePoint(DWORD attributes) { return attributes & FILE_ATTRIBUTE_REPARSE_POINT; }

// Removes one entry without following it: a link goes, its target stays.
void removeEntry(const std::wstring& path, DWORD attributes) {
    // A read-only attribute makes deletion fail, so it is cleared first.
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // A link to a directory has the directory attribute too; RemoveDirectoryW takes away the link,
    // not its target.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryW(path.c_str());
    else
        DeleteFileW(path.c_str());
}

void removeTreeW(const std::wstring& path, DWORD attributes) {
    // A reparse point is never entered, so the recursion stays inside the tree; its depth follows
    // the depth of the tree. Failures are ignored.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !isReparsePoint(attributes)) {
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                // Each child is removed with the attributes from the find data, without looking it
                // up again.
                if (name != L"." && name != L"..") removeTreeW(path + L"\\" + name, found.dwFileAttributes);
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
    }
    removeEntry(path, attributes);
}

}  // namespace

namespace {

std::string& chosenRoot() {
    // Set by setToolsetRoot; empty means no root has been named.
    static std::string root;
    return root;
}

// The root the tool set's own programs read "/" as: the one the
// configuration names, else the install root above bin, or the program's own
// directory when it lies in no bin.
const std::string& toolsetRoot() {
    // A named root wins on every call; the fallback is worked out once and then cached.
    if (!chosenRoot().empty()) return chosenRoot();
    static const std::string root = [] {
        fs::path dir = fs::path(wide(executablePath())).parent_path();
        // The match ignores case: for "C:\Tools\BIN\q.exe" the directory is "C:\Tools\BIN", and
        // the root becomes "C:\Tools".
        if (_wcsicmp(dir.filename().c_str(), L"bin") == 0) dir = dir.parent_path();
        return utf8(dir.native());
    }();
    return root;
}

}  // namespace

// This affects only nativePath calls made afterwards.
void setToolsetRoot(const std::string& root) { chosenRoot() = root; }

std::string nativePath(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '/') c = '\\';
    // "\etc\quelmere.conf" alone would name the current drive's, which any
    // local user can create; "\\server\share" keeps its meaning.
    if (!p.empty() && p[0] == '\\' && (p.size() == 1 || p[1] != '\\')) {
        std::string root = toolsetRoot();
        // The trailing backslash is dropped so that root "C:\" plus "\etc" gives "C:\etc", not
        // "C:\\etc".
        if (!root.empty() && root.back() == '\\') root.pop_back();
        if (!root.empty()) p = root + p;
    }
    return p;
}

fs::path fsPath(const std::string& path) { return fs::path(native(path)); }

bool nodeInfo(const std::string& path, NodeInfo* info, std::string* err) {
    // BACKUP_SEMANTICS is what allows a directory to be opened; OPEN_REPARSE_POINT makes a link
    // report itself, not its target.
    HANDLE h = CreateFileW(native(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(err, lastError());
    BY_HANDLE_FILE_INFORMATION fi;
    bool ok = GetFileInformationByHandle(h, &fi);
    // The error text is taken before CloseHandle, which may overwrite the last error.
    std::string why = ok ? "" : lastError();
    CloseHandle(h);
    if (!ok) return fail(err, why);
    // The volume serial and the 64-bit file index play the roles of device and inode, and sameFile
    // uses the same pair.
    info->device = fi.dwVolumeSerialNumber;
    info->inode = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32) | fi.nFileIndexLow;
    info->links = fi.nNumberOfLinks;
    // This is the file's length, not its allocated space as on POSIX.
    info->diskBytes = (static_cast<std::uint64_t>(fi.nFileSizeHigh) << 32) | fi.nFileSizeLow;
    info->directory = fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    info->link = isReparsePoint(fi.dwFileAttributes);
    // 100 ns steps since 1601.
    auto seconds = [](const FILETIME& t) {
        const std::uint64_t steps = (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
        // 116444736000000000 steps is 11644473600 seconds, which minus the offset gives 0, the
        // Unix epoch.
        return std::int64_t(steps / 10000000) - 11644473600LL;
    };
    info->modified = seconds(fi.ftLastWriteTime);
    // Here `changed` holds the creation time.
    info->changed = seconds(fi.ftCreationTime);
    return true;
}

bool exists(const std::string& path) { return GetFileAttributesW(native(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool makeDir(const std::string& path, Access, std::string* err) {
    // The directory takes its access rules from its parent, Private or not.
    return CreateDirectoryW(native(path).c_str(), nullptr) || fail(err, lastError());
}

std::string tempBase() {
    wchar_t base[MAX_PATH + 1];
    // The length comes back without the terminating null, and a value above the buffer means it
    // did not fit, so both that and 0 give the empty string.
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return {};
    std::wstring dir(base, n);
    while (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();  // C:\ keeps its backslash
    return utf8(dir);
}

// Owned by this account: the token's user, or the default owner it gives new
// objects (an administrator's may be the Administrators group).
bool makeOwnerOnly(const std::string&, std::string*) { return true; }

bool ownDirectory(const std::string& path) {
    const std::wstring p = native(path);
    DWORD attributes = GetFileAttributesW(p.c_str());
    // A reparse point is refused, so a junction to a directory this account owns does not count.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) || isReparsePoint(attributes))
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // sd holds the memory that owner points into, and it is freed only after every comparison.
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool mine = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        win32::Handle held(token);
        for (TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
            DWORD size = 0;
            // The first call only reports the size the buffer needs.
            GetTokenInformation(token, what, nullptr, 0, &size);
            std::vector<char> buf(size);
            if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) continue;
            PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                         : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
            // Either SID may match: the account itself, or the default owner it gives new objects.
            mine = mine || EqualSid(owner, sid);
        }
    }
    LocalFree(sd);
    return mine;
}

bool makeTempDir(std::string* created, std::string* err) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return fail(err, "cannot find the directory for temporary files: " + lastError());
    std::random_device seed;
    std::mt19937 pick(seed());
    // The 36 characters exclude the terminating null, which is why sizeof letters - 1 is used; six
    // picks give 36^6 names.
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Only a name collision leads to another try, up to 100 of them; any other error stops at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "quelmere-";
        for (int i = 0; i < 6; ++i) name += letters[pick() % (sizeof letters - 1)];
        // GetTempPathW's result ends in a backslash, so the name is appended directly.
        std::wstring dir = std::wstring(base, n) + wide(name);
        // CreateDirectoryW fails on an existing name, so two processes never receive the same
        // directory.
        if (CreateDirectoryW(dir.c_str(), nullptr)) {
            *created = utf8(dir);
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            return fail(err, "cannot create a directory in " + utf8(std::wstring(base, n)) + ": " + lastError());
    }
    return fail(err, "no unused name for a temporary directory in " + utf8(std::wstring(base, n)));
}

// Files too take the access rules of their directory, Private or not.
bool openRead(const std::string& path, std::FILE** file, std::string* err) {
    return streamOver(path, GENERIC_READ, OPEN_EXISTING, "rb", file, err);
}

bool openWrite(const std::string& path, Access, std::FILE** file, std::string* err) {
    // CREATE_ALWAYS empties an existing file; openNew's CREATE_NEW fails when the name exists;
    // openAppend's OPEN_ALWAYS creates a missing file, and FILE_APPEND_DATA without write-data
    // access makes every write land at the end.
    return streamOver(path, GENERIC_WRITE, CREATE_ALWAYS, "wb", file, err);
}

bool openNew(const std::string& path, Access, std::FILE** file, std::string* err) {
    return streamOver(path, GENERIC_WRITE, CREATE_NEW, "wb", file, err);
}

bool openAppend(const std::string& path, Access, std::FILE** file, std::string* err) {
    return streamOver(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, "ab", file, err);
}

bool makeDirs(const std::string& path, std::string* err) {
    std::error_code ec;
    // fsPath applies the same root mapping as every other call.
    fs::create_directories(fsPath(path), ec);
    return ec ? fail(err, ec.message()) : true;
}

bool makeDirLink(const std::string& link, const std::string& target, std::string* err) {
    // No command line, so nothing to quote: the target arrives as it is.
    const std::wstring from = native(link), to = native(target);
    const DWORD flags = SYMBOLIC_LINK_FLAG_DIRECTORY;
    if (CreateSymbolicLinkW(from.c_str(), to.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) return true;
    // Before Windows 10 the unprivileged flag is refused as a wrong parameter.
    if (GetLastError() == ERROR_INVALID_PARAMETER && CreateSymbolicLinkW(from.c_str(), to.c_str(), flags)) return true;
    return fail(err, lastError());
}

bool removePath(const std::string& path, std::string* err) {
    const std::wstring p = native(path);
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        // A missing file or missing parent counts as removed. A directory has to be empty.
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || fail(err, errorText(code));
    }
    BOOL ok = attributes & FILE_ATTRIBUTE_DIRECTORY ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
    return ok || fail(err, lastError());
}

void removeTree(const std::string& path) {
    const std::wstring p = native(path);
    DWORD attributes = GetFileAttributesW(p.c_str());
    // A missing path is skipped, and errors inside the tree are ignored.
    if (attributes != INVALID_FILE_ATTRIBUTES) removeTreeW(p, attributes);
}

bool renameFile(const std::string& from, const std::string& to, std::string* err) {
    // With REPLACE_EXISTING, an existing `to` is replaced.
    return MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING) || fail(err, lastError());
}

bool renameNoReplace(const std::string& from, const std::string& to, std::string* err) {
    // With no flags, MoveFileExW fails when `to` exists.
    return MoveFileExW(native(from).c_str(), native(to).c_str(), 0) || fail(err, lastError());
}

// The lock that tells a live run from a dead one: one byte far beyond any
// content. Windows locks are mandatory, so locking the data itself would
// keep this process's own writes through its other handle out.
namespace {

constexpr DWORD kLockOffsetHigh = 0x7fffffff;

bool lockMarker(HANDLE h) {
    OVERLAPPED at{};
    // The locked byte sits at offset 0x7fffffff << 32, while the low offset stays 0.
    at.OffsetHigh = kLockOffsetHigh;
    // FAIL_IMMEDIATELY returns FALSE at once when another handle holds the byte, instead of
    // waiting.
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

HANDLE openForLock(const std::wstring& path, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    // OPEN_REPARSE_POINT opens a link at the path itself, so a lock never lands on whatever it
    // points to.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool sameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x, y;
    // Volume serial number plus file index identify one file, whatever name reaches it.
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

static std::vector<std::pair<std::wstring, HANDLE>>& heldLocks() {
    static std::vector<std::pair<std::wstring, HANDLE>> held;
    return held;
}

bool createLockedFile(const std::string& path, Access, std::string* err) {
    const std::wstring target = native(path);
    // Locked under a name of its own first, then renamed into place without
    // replacing anything: the target name never shows an unlocked file.
    const std::wstring fresh = target + L".new-" + std::to_wstring(GetCurrentProcessId());
    // CREATE_NEW fails if the fresh name exists; the process id gives each process its own fresh
    // name.
    win32::Handle h(openForLock(fresh, CREATE_NEW));
    if (!h) return fail(err, lastError());
    // Flags 0 refuse an existing target, so a second run fails here. The handle is closed before
    // the delete, so the file goes at once rather than waiting for the last handle to close.
    if (!lockMarker(h.get()) || !MoveFileExW(fresh.c_str(), target.c_str(), 0)) {
        std::string why = lastError();
        h.reset();
        DeleteFileW(fresh.c_str());
        return fail(err, why);
    }
    // release hands the handle to the list; releaseLockedFile closes it.
    heldLocks().emplace_back(target, h.release());  // kept open: the lock lasts as long as the process
    return true;
}

void releaseLockedFile(const std::string& path) {
    auto& held = heldLocks();
    const std::wstring p = native(path);
    for (auto it = held.begin(); it != held.end();) {
        // The comparison ignores case, as Windows names do.
        if (_wcsicmp(it->first.c_str(), p.c_str()) == 0) {
            CloseHandle(it->second);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
}

bool withLockOfDeadRun(const std::string& path, const std::function<void()>& work) {
    win32::Handle h(openForLock(native(path), OPEN_EXISTING));
    // When the run that made the file has ended, its handle and lock are gone and this lock
    // succeeds; a live run makes it fail at once.
    if (!h || !lockMarker(h.get())) return false;
    // Another cleaner may have dealt with the file between the open and the lock.
    win32::Handle again(openForLock(native(path), OPEN_EXISTING));
    // A second open by name must reach the same file as the locked handle, or the name has moved
    // on.
    if (!again || !sameFile(h.get(), again.get())) return false;
    // The second handle is closed so that work runs with only the locked handle open.
    again.reset();
    work();
    return true;
}

bool listDir(const std::string& path, std::vector<std::string>* names, std::string* err) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((native(path) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return fail(err, lastError());
    std::vector<std::string> seen;
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") seen.push_back(utf8(name));
    } while (FindNextFileW(h, &found));
    // FindNextFileW ends a full listing with ERROR_NO_MORE_FILES; any other code is a failure, and
    // nothing is appended.
    DWORD code = GetLastError();
    FindClose(h);
    if (code != ERROR_NO_MORE_FILES) return fail(err, errorText(code));
    names->insert(names->end(), seen.begin(), seen.end());
    return true;
}

bool changeDir(const std::string& path, std::string* err) {
    return SetCurrentDirectoryW(native(path).c_str()) || fail(err, lastError());
}

bool currentDir(std::string* dir, std::string* err) {
    // With an empty buffer, the call returns the size needed including the null; the second call
    // returns the length without it, which resize keeps.
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    if (n == 0) return fail(err, lastError());
    buf.resize(n);
    *dir = utf8(buf);
    return true;
}

std::string joinPath(const std::string& a, const std::string& b) {
    return utf8((fsPath(a) / fsPath(b)).lexically_normal().native());
}

std::string executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        // A result equal to the buffer size means the path was cut short, so the room doubles:
        // 260, 520, 1040 and so on.
        if (n < buf.size()) return utf8(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);  // cut short: try again with more room
    }
}

// fsPath maps root-relative paths first, so the parent of "/etc/a.conf" is the root's etc
// directory.
std::string directoryOf(const std::string& path) { return utf8(fsPath(path).parent_path().native()); }

}  // namespace platform
