// Windows stand-in for the programs quelmere starts (rsync.exe, ssh.exe,
// powershell.exe, winexe.exe, dosdev.exe, and cmd.exe for mklink, which
// Wine's own cmd takes but does nothing with), and the test child child.exe.
//
// Under any name but "child" it records like tests/fakes/recorder: its
// arguments as an ordinary Windows program reads them, one per line, in
// %FAKE_DIR%\calls\NAME.N.argv, its raw command line in NAME.N.line and its
// standard input in NAME.N.stdin; then it answers with NAME.N.out, .err and
// .rc from %FAKE_DIR% (NAME.out ... for every call not scripted), after the
// steps in NAME.N.act (or NAME.act): "chg N" prints N per-item lines,
// "stderr N" writes N bytes to standard error, "sleep MS" pauses, "wait"
// leaves NAME.N.waiting and sleeps until it is stopped, "file NAME" writes
// NAME into the directory of its last argument (a tool-set path such as
// /cygdrive/c/x/, as rsync's destination).
//
// As child.exe it runs the steps given as its arguments, in order:
// print=TEXT, raw=TEXT, big=N (N bytes on stdout), err=N (N bytes on
// stderr), lines=N ("chg=K" lines), cat, read=N, args, env=NAME,
// handle=N (prints whether that handle value is open), sleep=MS, spawn
// (starts "child.exe sleep=60000" in the background and prints its id),
// nobreak (ignores Ctrl-Break from then on), lend=PID (copies its stdout
// into process PID, which then holds the pipe open), exit=N.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

void writeAll(HANDLE h, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        DWORD n = 0;
        if (!WriteFile(h, data.data() + done, DWORD(data.size() - done), &n, nullptr)) return;
        done += n;
    }
}

std::string readAll(HANDLE h, size_t limit = size_t(-1)) {
    std::string all;
    char buf[65536];
    DWORD n = 0;
    while (all.size() < limit && ReadFile(h, buf, DWORD(std::min<size_t>(sizeof buf, limit - all.size())), &n, nullptr) &&
           n > 0)
        all.append(buf, n);
    return all;
}

bool readFile(const std::wstring& path, std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    text = readAll(h);
    CloseHandle(h);
    return true;
}

void writeFile(const std::wstring& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    writeAll(h, text);
    CloseHandle(h);
}

HANDLE out() { return GetStdHandle(STD_OUTPUT_HANDLE); }
HANDLE err() { return GetStdHandle(STD_ERROR_HANDLE); }

void chgLines(long n) {
    std::string text;
    for (long i = 1; i <= n; ++i) text += "chg=>f+++++++++:f=file" + std::to_string(i) + "\n";
    writeAll(out(), text);
}

void spawnSleeper() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"child.exe sleep=60000";
    // Like a daemon, it lets go of our streams: NUL for all three, and ours
    // not inherited.
    for (DWORD std : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
        SetHandleInformation(GetStdHandle(std), HANDLE_FLAG_INHERIT, 0);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
    CloseHandle(nul);
    if (!ok) {
        writeAll(err(), "spawn failed\n");
        ExitProcess(3);
    }
    writeAll(out(), std::to_string(pi.dwProcessId) + "\n");
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// A process outside our job keeps a copy of our stdout: the pipe stays open
// after we are gone.
void lendStdout(DWORD pid) {
    HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
    HANDLE copy = nullptr;
    if (!target || !DuplicateHandle(GetCurrentProcess(), out(), target, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        writeAll(err(), "lend failed\n");
        ExitProcess(3);
    }
    CloseHandle(target);
}

int child(const std::vector<std::wstring>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string a = utf8(args[i]);
        const size_t eq = a.find('=');
        const std::string op = a.substr(0, eq), val = eq == std::string::npos ? "" : a.substr(eq + 1);
        const long n = std::atol(val.c_str());
        if (op == "print") writeAll(out(), val + "\n");
        else if (op == "raw") writeAll(out(), val);
        else if (op == "big") writeAll(out(), std::string(size_t(n), 'a'));
        else if (op == "err") writeAll(err(), std::string(size_t(n), 'e'));
        else if (op == "lines") chgLines(n);
        else if (op == "cat") writeAll(out(), readAll(GetStdHandle(STD_INPUT_HANDLE)));
        else if (op == "read") readAll(GetStdHandle(STD_INPUT_HANDLE), size_t(n));
        else if (op == "args")
            for (size_t k = 1; k < args.size(); ++k) writeAll(out(), utf8(args[k]) + "\n");
        else if (op == "sleep") Sleep(DWORD(n));
        else if (op == "handle") {  // is this handle value open here?
            DWORD flags = 0;
            HANDLE h = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoull(val.c_str(), nullptr, 0)));
            writeAll(out(), GetHandleInformation(h, &flags) ? "open\n" : "closed\n");
        }
        else if (op == "env") {
            wchar_t value[32768];
            DWORD len = GetEnvironmentVariableW(args[i].substr(4).c_str(), value, 32768);
            writeAll(out(), (len ? utf8(std::wstring(value, len)) : "(unset)") + "\n");
        }
        else if (op == "spawn") spawnSleeper();
        else if (op == "nobreak") SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
        else if (op == "lend") lendStdout(DWORD(n));
        else if (op == "lock") {
            if (!platform::createLockedFile(val, platform::Access::Private, nullptr)) ExitProcess(4);
            writeAll(out(), "locked\n");
        }
        else if (op == "exit") ExitProcess(UINT(std::strtoul(val.c_str(), nullptr, 0)));
    }
    return 0;
}

void fileInto(const std::wstring& dir, const std::string& name) {
    std::wstring d = dir;
    if (d.rfind(L"/cygdrive/", 0) == 0 && d.size() > 11) d = d.substr(10, 1) + L":" + d.substr(11);
    writeFile(d + L"/" + std::wstring(name.begin(), name.end()), "restored\n");
}

int record(const std::wstring& name, const std::vector<std::wstring>& args) {
    wchar_t dirBuf[32768];
    DWORD len = GetEnvironmentVariableW(L"FAKE_DIR", dirBuf, 32768);
    if (len == 0 || len >= 32768) {
        writeAll(err(), "FAKE_DIR not set\n");
        return 99;
    }
    const std::wstring dir(dirBuf, len);
    CreateDirectoryW((dir + L"\\calls").c_str(), nullptr);
    int n = 1;
    while (GetFileAttributesW((dir + L"\\calls\\" + name + L"." + std::to_wstring(n) + L".argv").c_str()) !=
           INVALID_FILE_ATTRIBUTES)
        ++n;
    const std::wstring call = dir + L"\\calls\\" + name + L"." + std::to_wstring(n);
    std::string argv;
    for (size_t i = 1; i < args.size(); ++i) argv += utf8(args[i]) + "\n";
    writeFile(call + L".line", utf8(GetCommandLineW()));
    writeFile(call + L".stdin", readAll(GetStdHandle(STD_INPUT_HANDLE)));
    writeFile(call + L".argv", argv);  // last: its presence says the call is recorded

    auto pick = [&](const wchar_t* ext, std::string& text) {
        return readFile(dir + L"\\" + name + L"." + std::to_wstring(n) + ext, text) ||
               readFile(dir + L"\\" + name + ext, text);
    };
    std::string text;
    if (pick(L".act", text)) {
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const long count = std::atol(line.c_str() + std::min(line.size(), line.find(' ') + 1));
            if (line.rfind("chg ", 0) == 0) chgLines(count);
            else if (line.rfind("stderr ", 0) == 0) writeAll(err(), std::string(size_t(count), 'e'));
            else if (line.rfind("sleep ", 0) == 0) Sleep(DWORD(count));
            else if (line.rfind("file ", 0) == 0 && args.size() > 1) fileInto(args.back(), line.substr(5));
            else if (line == "wait") {
                writeFile(call + L".waiting", "");
                Sleep(INFINITE);
            }
        }
    }
    if (pick(L".out", text)) writeAll(out(), text);
    if (pick(L".err", text)) writeAll(err(), text);
    return pick(L".rc", text) ? std::atoi(text.c_str()) : 0;
}

}  // namespace

int main() {
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::wstring> args(argv, argv + n);
    LocalFree(argv);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring name = self;
    name = name.substr(name.find_last_of(L"\\/") + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) name.resize(name.size() - 4);
    for (auto& c : name) c = wchar_t(towlower(c));
    return name == L"child" ? child(args) : record(name, args);
}
