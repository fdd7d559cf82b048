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
using win32::utf8;
using win32::wide;

namespace {

std::wstring native(const std::string& path) { return wide(nativePath(path)); }

std::string lastError() { return errorText(GetLastError()); }

// A stdio stream over a handle opened with the wide call.
std::FILE* streamOver(const std::string& path, DWORD access, DWORD disposition, const char* mode, std::string& err) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    HANDLE h = CreateFileW(native(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        err = lastError();
        return nullptr;
    }
    int flags = _O_BINARY | (access & FILE_APPEND_DATA ? _O_APPEND : 0) | (access & GENERIC_READ ? _O_RDONLY : 0);
    int fd = _open_osfhandle(intptr_t(h), flags);
    if (fd < 0) {
        CloseHandle(h);
        err = "no file descriptor left";
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (!f) {
        _close(fd);
        err = "no stream left";
    }
    return f;
}

bool isReparsePoint(DWORD attributes) { return attributes & FILE_ATTRIBUTE_REPARSE_POINT; }

// Removes one entry without following it: a link goes, its target stays.
void removeEntry(const std::wstring& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveDirectoryW(path.c_str());
    else
        DeleteFileW(path.c_str());
}

void removeTreeW(const std::wstring& path, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !isReparsePoint(attributes)) {
        WIN32_FIND_DATAW found;
        HANDLE h = FindFirstFileW((path + L"\\*").c_str(), &found);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = found.cFileName;
                if (name != L"." && name != L"..") removeTreeW(path + L"\\" + name, found.dwFileAttributes);
            } while (FindNextFileW(h, &found));
            FindClose(h);
        }
    }
    removeEntry(path, attributes);
}

}  // namespace

std::string nativePath(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

fs::path fsPath(const std::string& path) { return fs::path(native(path)); }

bool exists(const std::string& path) { return GetFileAttributesW(native(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string makeDir(const std::string& path, unsigned) {
    // The directory takes its access rules from its parent; there are no mode bits.
    return CreateDirectoryW(native(path).c_str(), nullptr) ? std::string() : lastError();
}

std::string tempBase() {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return {};
    std::wstring dir(base, n);
    while (dir.size() > 3 && dir.back() == L'\\') dir.pop_back();  // C:\ keeps its backslash
    return utf8(dir);
}

// Owned by this account: the token's user, or the default owner it gives new
// objects (an administrator's may be the Administrators group).
bool ownDirectory(const std::string& path) {
    const std::wstring p = native(path);
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) || isReparsePoint(attributes))
        return false;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return false;
    bool mine = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        win32::Handle held(token);
        for (TOKEN_INFORMATION_CLASS what : {TokenUser, TokenOwner}) {
            DWORD size = 0;
            GetTokenInformation(token, what, nullptr, 0, &size);
            std::vector<char> buf(size);
            if (size == 0 || !GetTokenInformation(token, what, buf.data(), size, &size)) continue;
            PSID sid = what == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                         : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
            mine = mine || EqualSid(owner, sid);
        }
    }
    LocalFree(sd);
    return mine;
}

std::string makeTempDir(std::string& created) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) return "cannot find the directory for temporary files: " + lastError();
    std::random_device seed;
    std::mt19937 pick(seed());
    const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "quelmere-";
        for (int i = 0; i < 6; ++i) name += letters[pick() % (sizeof letters - 1)];
        std::wstring dir = std::wstring(base, n) + wide(name);
        if (CreateDirectoryW(dir.c_str(), nullptr)) {
            created = utf8(dir);
            return {};
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return "cannot create a directory in " + utf8(std::wstring(base, n)) + ": " + lastError();
    }
    return "no unused name for a temporary directory in " + utf8(std::wstring(base, n));
}

std::FILE* openAppend(const std::string& path, unsigned, std::string& err) {
    return streamOver(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, "ab", err);
}

std::FILE* openFile(const std::string& path, const char* mode, std::string* err) {
    std::string why = "unsupported mode";
    const std::string m = mode;
    std::FILE* f = nullptr;
    if (m == "wb") f = streamOver(path, GENERIC_WRITE, CREATE_ALWAYS, "wb", why);
    if (m == "rb") f = streamOver(path, GENERIC_READ, OPEN_EXISTING, "rb", why);
    if (!f && err) *err = why;
    return f;
}

std::string makeDirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(fsPath(path), ec);
    return ec ? ec.message() : std::string();
}

std::string removePath(const std::string& path) {
    const std::wstring p = native(path);
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? std::string() : errorText(code);
    }
    BOOL ok = attributes & FILE_ATTRIBUTE_DIRECTORY ? RemoveDirectoryW(p.c_str()) : DeleteFileW(p.c_str());
    return ok ? std::string() : lastError();
}

void removeTree(const std::string& path) {
    const std::wstring p = native(path);
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) removeTreeW(p, attributes);
}

std::string renameFile(const std::string& from, const std::string& to) {
    if (MoveFileExW(native(from).c_str(), native(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    return lastError();
}

std::string renameNoReplace(const std::string& from, const std::string& to) {
    if (MoveFileExW(native(from).c_str(), native(to).c_str(), 0)) return {};
    return lastError();
}

// The lock that tells a live run from a dead one: one byte far beyond any
// content. Windows locks are mandatory, so locking the data itself would
// keep this process's own writes through its other handle out.
namespace {

constexpr DWORD kLockOffsetHigh = 0x7fffffff;

bool lockMarker(HANDLE h) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

HANDLE openForLock(const std::wstring& path, DWORD disposition) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool sameFile(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x, y;
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

std::string createLockedFile(const std::string& path, unsigned) {
    win32::Handle h(openForLock(native(path), CREATE_NEW));
    if (!h) return lastError();
    if (!lockMarker(h.get())) {
        std::string err = lastError();
        h.reset();
        DeleteFileW(native(path).c_str());
        return err;
    }
    h.release();  // kept open on purpose: the lock lasts as long as the process
    return {};
}

bool withDeadLock(const std::string& path, const std::function<void()>& work) {
    win32::Handle h(openForLock(native(path), OPEN_EXISTING));
    if (!h || !lockMarker(h.get())) return false;
    // Another cleaner may have dealt with the file between the open and the lock.
    win32::Handle again(openForLock(native(path), OPEN_EXISTING));
    if (!again || !sameFile(h.get(), again.get())) return false;
    again.reset();
    work();
    return true;
}

std::string listDir(const std::string& path, std::vector<std::string>& names) {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((native(path) + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return lastError();
    do {
        std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(utf8(name));
    } while (FindNextFileW(h, &found));
    DWORD code = GetLastError();
    FindClose(h);
    return code == ERROR_NO_MORE_FILES ? std::string() : errorText(code);
}

std::string changeDir(const std::string& path) {
    return SetCurrentDirectoryW(native(path).c_str()) ? std::string() : lastError();
}

std::string currentDir(std::string& dir) {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    if (n == 0) return lastError();
    buf.resize(n);
    dir = utf8(buf);
    return {};
}

std::string joinPath(const std::string& a, const std::string& b) {
    return utf8((fsPath(a) / fsPath(b)).lexically_normal().native());
}

std::string executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return utf8(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);  // cut short: try again with more room
    }
}

std::string directoryOf(const std::string& path) { return utf8(fsPath(path).parent_path().native()); }

}  // namespace platform
