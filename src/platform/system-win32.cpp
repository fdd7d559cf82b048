// Windows side of the process-wide facts: host name, local time, clock and
// pauses, environment, arguments and the exit.
#include "platform/platform.h"
#include "platform/realclock.h"
#include "platform/win32.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <shellapi.h>
#include <shlobj.h>
#include <initguid.h>
#include <knownfolders.h>

namespace {

// Before main: every DLL loaded after the start (crypt32, secur32, which are
// loaded when first called) comes from the system directory, never from the
// program's folder or the working directory, where they could be planted.
const bool gDllSearchRestricted = SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0;

// Our lines are UTF-8: the console shows them so while we run, and gets its
// code page back at the end (it is shared with the prompt we came from).
const UINT gConsoleCodePage = GetConsoleOutputCP();
const bool gUtf8Console = gConsoleCodePage != 0 && SetConsoleOutputCP(CP_UTF8);

}  // namespace

namespace platform {

using win32::utf8;
using win32::wide;

bool win32::dllSearchRestricted() { return gDllSearchRestricted; }

// ---- facts ----------------------------------------------------------------

std::vector<std::string> programArguments(int, char**) {
    // The CRT's narrow argv is in the ANSI code page; the wide line is exact.
    std::vector<std::string> args;
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!argv) return args;
    for (int i = 1; i < n; ++i) args.push_back(utf8(argv[i]));
    LocalFree(argv);
    return args;
}

std::string installDataDir() {
    // The known folder comes from the machine's registry, which only
    // administrators change; %ProgramData% is whatever our parent passed on.
    PWSTR dir = nullptr;
    std::string found;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &dir)) && dir && *dir)
        found = utf8(std::wstring(dir) + L"\\quelmere");
    CoTaskMemFree(dir);
    return found;
}

bool hostName(std::string* name, std::string* err) {
    wchar_t buf[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size))
        return win32::fail(err, win32::errorText(GetLastError()));
    *name = utf8(std::wstring_view(buf, size));
    return true;
}

std::string timeStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u_%02u-%02u-%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return buf;
}

std::string localTimeWithOffset() {
    SYSTEMTIME utc, local;
    GetSystemTime(&utc);
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME u, l;
    SystemTimeToFileTime(&utc, &u);
    SystemTimeToFileTime(&local, &l);
    auto ticks = [](const FILETIME& f) { return (static_cast<long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    const long offset = static_cast<long>((ticks(l) - ticks(u)) / 10000000);
    return formatLocalTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond, offset);
}

double realclock::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void realclock::pause(double seconds) {
    if (seconds <= 0) return;
    // A stop request cuts a pause short, so the run ends without waiting it
    // out; the pauses of the final cleanup take their full time.
    const DWORD ms = DWORD(std::min(seconds * 1000, double(INFINITE - 1)));
    if (win32::interruptsHeld())
        Sleep(ms);
    else
        WaitForSingleObject(win32::stopEvent(), ms);
}

std::optional<std::string> getEnv(const std::string& name) {
    std::wstring key = wide(name);
    std::wstring buf(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(key.c_str(), buf.data(), DWORD(buf.size()));
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        if (n < buf.size()) return utf8(std::wstring_view(buf.data(), n));
        buf.resize(n);
    }
}

bool setEnv(const std::string& name, const std::string& value, std::string* err) {
    if (SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str())) return true;
    return win32::fail(err, win32::errorText(GetLastError()));
}

char listSeparator() { return ';'; }

bool sshSharesLogins() { return false; }

bool stdinIsTerminal() {
    DWORD mode = 0;
    const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

char pathSeparator() { return '\\'; }

void exitProcess(int status) {
    std::fflush(nullptr);
    if (gUtf8Console) SetConsoleOutputCP(gConsoleCodePage);
    std::exit(status);
}

}  // namespace platform
