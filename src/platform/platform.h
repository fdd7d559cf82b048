// The one seam between quelmere and the operating system. Every other file
// goes through these plain functions. Each concept has one implementation
// file per platform, side by side: process-, files-, net-, system- and
// interrupt-posix.cpp with their -win32.cpp twins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// ---- children -------------------------------------------------------------

enum class Input { Null, Feed };                 // stdin: null device, or `input` fed by a pipe
enum class Output { Null, Capture, Lines };      // stdout: null, all into `out`, or `onLine`
enum class ErrOutput { Null, Capture, ToOutput }; // stderr: null, all into `err`, or with stdout

struct ChildSpec {
    std::vector<std::string> argv;  // argv[0] is found through PATH
    Input in = Input::Null;
    std::string input;
    Output out = Output::Null;
    ErrOutput err = ErrOutput::Null;
    // Called for every line of stdout (line end included) when out == Lines;
    // a last piece without a line feed is delivered too. Always called on the
    // thread that called runChild, never on a reader thread.
    std::function<void(std::string_view)> onLine;
    // Seconds the child may run, 0 for no limit; then it is stopped like a
    // run that is stopped (its whole process group).
    double timeLimit = 0;
};

struct ChildResult {
    bool started = false;
    bool pipeFailed = false;  // its pipes could not be made; nothing was started
    bool timedOut = false;    // stopped at its time limit
    std::string error;   // why it did not start, or why waiting failed
    int status = -1;     // exit status; -1 when there is none (signal, wait failure)
    std::string out;     // stdout when Output::Capture
    std::string err;     // stderr when ErrOutput::Capture
};

// Starts argv as the leader of a process group of its own, feeds and drains
// its streams in one loop, and reaps it. A stop (a signal caught by the
// interrupt handlers) or the time limit goes to the whole group; once the child
// has ended after that, its pipes are waited for only briefly.
ChildResult runChild(const ChildSpec& proc);

// A background child that is not waited for (the ssh agent is started by
// itself and killed by pid); returns false when it cannot be killed.
bool killProcess(std::int64_t pid);

// ---- interruption ---------------------------------------------------------

// Catches SIGINT, SIGTERM and SIGHUP (on Windows the console's Ctrl-C,
// Ctrl-Break, close, logoff and shutdown events): the running child is
// stopped and the event kept for pendingSignal() and interruptName().
void installInterruptHandlers();
int pendingSignal();  // 0 when none arrived
// What arrived, for "interrupted by ...": "signal 15", "Ctrl-C"; empty when none.
std::string interruptName();
// During the final cleanup a further signal must not reach its children.
void holdInterrupts();

// ---- locks that tell a live run from a dead one -----------------------------
//
// The system drops such a lock when its process ends, however it ends, so a
// file whose lock is free belongs to a run that is over. (POSIX: flock on a
// descriptor kept open; Windows: LockFileEx on a handle kept open.)

// Creates `path`, which must not exist yet, with permission bits `mode` (at
// most), and locks it until the process ends; no other process ever finds it
// under that name unlocked while this one lives. Empty text, else the error.
std::string createLockedFile(const std::string& path, unsigned mode);
// Runs `work` while holding the lock of `path`, when `path` exists and no live
// process holds its lock; returns whether it ran.
bool withDeadLock(const std::string& path, const std::function<void()>& work);

// ---- network --------------------------------------------------------------

// A connected TCP socket (a descriptor on POSIX, a SOCKET on Windows).
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Resolves `host` (IPv4 and IPv6 addresses) and connects to the first address
// that accepts; resolution and all attempts together take at most `seconds`.
// Returns an empty text and sets `sock`, else the error.
std::string connectTcp(const std::string& host, const std::string& port, double seconds, Socket& sock);
// Sends all of `data` within `seconds`.
std::string sendAll(Socket sock, std::string_view data, double seconds);
// Waits at most `seconds` for data and reads at most `size` bytes of it;
// `got` 0 means the peer closed the connection.
std::string receive(Socket sock, char* buf, std::size_t size, double seconds, std::size_t& got);
void closeSocket(Socket sock);

// ---- files and directories ------------------------------------------------

// Backslashes become the native separator.
std::string nativePath(std::string_view path);
bool exists(const std::string& path);
// Each returns an empty text on success, else the system's error text.
std::string makeDir(const std::string& path, unsigned mode);
std::string makeTempDir(std::string& created);  // its error names the directory it tried
std::string tempBase();  // where makeTempDir makes its directories
// A directory (not a link to one) that belongs to the user this process runs as.
bool ownDirectory(const std::string& path);
// Opens for appending, creating a missing file with `mode` (at most); null
// and `err` set on failure.
std::FILE* openAppend(const std::string& path, unsigned mode, std::string& err);
// fopen with a UTF-8 path; on Windows only "wb" and "rb" modes. On failure
// null, and the system's reason in `err` when given.
std::FILE* openFile(const std::string& path, const char* mode, std::string* err = nullptr);
std::string makeDirs(const std::string& path);  // with missing parents
std::string removePath(const std::string& path);  // a file, link or empty directory
void removeTree(const std::string& path);          // errors ignored, links not followed
std::string renameFile(const std::string& from, const std::string& to);
// Fails, and leaves both files as they are, when `to` exists.
std::string renameNoReplace(const std::string& from, const std::string& to);
std::string listDir(const std::string& path, std::vector<std::string>& names);
std::string changeDir(const std::string& path);
std::string currentDir(std::string& dir);
std::string joinPath(const std::string& a, const std::string& b);  // native join, cleaned
std::string executablePath();  // empty when it cannot be determined
std::string directoryOf(const std::string& path);
// `path` for the standard library's file streams (UTF-16 on Windows).
std::filesystem::path fsPath(const std::string& path);

// ---- process-wide facts ---------------------------------------------------

std::string hostName(std::string& name);
// Local time as "YYYY-MM-DD_hh-mm-ss".
std::string timeStamp();
// Monotonic seconds; tests may replace the clock and the pause.
double nowSeconds();
void sleepSeconds(double seconds);
void setClockForTests(std::function<double()> now, std::function<void(double)> sleep);

// The program's arguments after its name, as UTF-8 (on Windows read from
// the wide command line, not the code-page copy in argv).
std::vector<std::string> programArguments(int argc, char** argv);

bool getEnv(const std::string& name, std::string& value);  // false when undefined
void setEnv(const std::string& name, const std::string& value);
char listSeparator();  // ':' on POSIX, ';' on Windows
char pathSeparator();  // '/' on POSIX, '\\' on Windows

[[noreturn]] void exitProcess(int status);

}  // namespace platform
