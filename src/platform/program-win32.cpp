// Windows side of what a child is started with: its program, found the way
// CreateProcess finds one but never in the working directory, and the
// environment it gets.
#include "platform/platform.h"
#include "platform/win32.h"

#include <algorithm>
#include <vector>

namespace platform {

using win32::wide;

namespace {

bool isFile(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// As CreateProcess does: ".exe" is added to a name without an extension.
std::wstring withExtension(std::wstring name) {
    size_t base = name.find_last_of(L"\\/:");
    base = base == std::wstring::npos ? 0 : base + 1;
    if (name.find(L'.', base) == std::wstring::npos) name += L".exe";
    return name;
}

std::wstring systemDir(UINT (*get)(LPWSTR, UINT)) {
    wchar_t buf[MAX_PATH + 1];
    UINT n = get(buf, MAX_PATH + 1);
    return n && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// The directories CreateProcess searches, in its order, but without the
// current directory: a file dropped in the working directory must not
// stand in for a tool (as with NoDefaultCurrentDirectoryInExePath).
std::vector<std::wstring> searchDirs() {
    std::vector<std::wstring> dirs;
    dirs.push_back(wide(directoryOf(executablePath())));
    dirs.push_back(systemDir(GetSystemDirectoryW));
    dirs.push_back(systemDir(GetWindowsDirectoryW));
    const std::string path = getEnv("PATH").value_or("");
    for (size_t start = 0; start <= path.size();) {
        size_t end = std::min(path.find(';', start), path.size());
        std::string dir = path.substr(start, end - start);
        dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
        if (!dir.empty()) dirs.push_back(wide(dir));
        start = end + 1;
    }
    return dirs;
}

}  // namespace

namespace {

// The system's own shells run as whoever runs us (SYSTEM, often): only the
// system directory's copies, whatever lies in bin or on PATH.
const wchar_t* systemProgram(const std::string& name) {
    if (_stricmp(name.c_str(), "cmd") == 0 || _stricmp(name.c_str(), "cmd.exe") == 0) return L"\\cmd.exe";
    if (_stricmp(name.c_str(), "powershell") == 0 || _stricmp(name.c_str(), "powershell.exe") == 0)
        return L"\\WindowsPowerShell\\v1.0\\powershell.exe";
    return nullptr;
}

}  // namespace

bool win32::findProgram(const std::string& name, std::wstring& found) {
    if (const wchar_t* inSystem = systemProgram(name)) {
        const std::wstring dir = systemDir(GetSystemDirectoryW);
        found = dir + inSystem;
        return !dir.empty() && isFile(found);
    }
    const std::wstring file = withExtension(wide(nativePath(name)));
    if (file.find_first_of(L"\\:") != std::wstring::npos) {
        found = file;
        return isFile(found);
    }
    for (const auto& dir : searchDirs()) {
        if (dir.empty()) continue;
        found = dir + (dir.back() == L'\\' ? L"" : L"\\") + file;
        if (isFile(found)) return true;
    }
    return false;
}

// A Cygwin child reads its command line as windowsCommandLine writes it only
// with its pattern step on: a "noglob" in an inherited CYGWIN is overridden.
std::wstring win32::environmentBlock(bool& changed) {
    changed = false;
    if (getEnv("CYGWIN").value_or("").find("noglob") == std::string::npos) return {};
    changed = true;
    std::wstring block;
    wchar_t* env = GetEnvironmentStringsW();
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
        std::wstring entry = p;
        if (_wcsnicmp(entry.c_str(), L"CYGWIN=", 7) == 0) entry += L" glob";
        block += entry;
        block += L'\0';
    }
    FreeEnvironmentStringsW(env);
    return block + L'\0';
}

}  // namespace platform
