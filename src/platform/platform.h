// The one seam between quelmere and the operating system. Every other file
// goes through these plain functions. Each concept has one implementation
// file per platform, side by side: process-, files-, net-, system- and
// interrupt-posix.cpp with their -win32.cpp twins.
//
// Errors are values, one way throughout: a function that can fail returns
// [[nodiscard]] bool, true on success; on failure it puts the system's reason
// into *err, unless err is null (for a caller that needs only the outcome).
// What it finds comes back through the other pointers, which must not be
// null and hold something only after a success. A caller checks the result
// or ignores it visibly, with a cast to void and the reason beside it.
// Functions that cannot fail return their value, or nothing.
//
// The program opens every file through these functions and joins local
// paths only with joinPath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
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
    // a last piece without a line feed is delivered too. It runs on the
    // thread that called runChild, never on a reader thread, and may itself
    // start another child: runChild is reentrant from onLine (a log line's
    // `logger` while rsync runs).
    std::function<void(std::string_view)> onLine;
    // Seconds the child may run, 0 for no limit; then it is stopped as a
    // stop request stops it, with all it started.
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
    std::string note;    // what went wrong around the child without stopping it (its job)
};

// Starts argv in a group of its own (a process group on POSIX, a job on
// Windows), feeds and drains its streams together, and waits for its end.
// A stop request (see installInterruptHandlers) or the time limit ends the
// whole group; once the child has ended after that, its pipes are waited for
// only briefly. A child that did not start has started false and the reason
// in error.
[[nodiscard]] ChildResult runChild(const ChildSpec& proc);

// Kills a background child that is not waited for (the ssh agent is started
// by itself and killed by pid); only a process of this run, never a stranger.
[[nodiscard]] bool killProcess(std::int64_t pid, std::string* err);
// The run takes in the orphans of its children (ssh-agent's daemon), so that
// killProcess can tell them; Linux only, elsewhere nothing.
void adoptOrphans();

// ---- interruption ---------------------------------------------------------

// Catches the requests to stop the run (POSIX: SIGINT, SIGTERM and SIGHUP;
// Windows: the console's Ctrl-C, Ctrl-Break, close, logoff and shutdown
// events and a close request to the process): the running child is stopped
// and the first request kept for interrupted() and interruptName().
void installInterruptHandlers();
bool interrupted();  // a request arrived, before or after holdInterrupts()
// The request that arrived, for "interrupted by ...": "signal 15" on POSIX,
// "Ctrl-C" or "close request" on Windows; empty when none arrived.
std::string interruptName();
// During the final cleanup a further request must not reach its children.
void holdInterrupts();
// The request leaves only seconds before the system ends the process
// (Windows: console close, logoff, shutdown): what must not be left behind
// goes first.
bool stopHasDeadline();

// ---- who may read what the program creates ----------------------------------

// POSIX: a Private directory gets 0700 and a file 0600, a Shared one 0755
// and 0644 (the umask still applies). Windows: both take the access rules
// their parent directory passes on, as everything the program creates there.
enum class Access { Private, Shared };

// ---- locks that tell a live run from a dead one -----------------------------
//
// The system drops such a lock when its process ends, however it ends, so a
// file whose lock is free belongs to a run that is over. (POSIX: flock on a
// descriptor kept open; Windows: LockFileEx on a handle kept open.)

// Creates `path`, which must not exist yet, and locks it until the process
// ends; no other process ever finds it under that name unlocked while this
// one lives.
[[nodiscard]] bool createLockedFile(const std::string& path, Access access, std::string* err);
// Lets go of the lock createLockedFile took on `path` (the directory holding
// it can then go, also on Windows); a path it did not lock is ignored.
void releaseLockedFile(const std::string& path);
// Runs `work` while holding the lock of `path`, when `path` exists and no live
// process holds its lock; returns whether it ran (false is no error).
[[nodiscard]] bool withLockOfDeadRun(const std::string& path, const std::function<void()>& work);

// ---- network --------------------------------------------------------------

// A connected TCP socket (a descriptor on POSIX, a SOCKET on Windows).
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Resolves `host` (IPv4 and IPv6 addresses) and connects to the first address
// that accepts; resolution and all attempts together take at most `seconds`.
// `*sock` is the connected socket, for closeSocket.
[[nodiscard]] bool connectTcp(const std::string& host, const std::string& port, double seconds, Socket* sock,
                              std::string* err);
// Sends all of `data` within `seconds`.
[[nodiscard]] bool sendAll(Socket sock, std::string_view data, double seconds, std::string* err);
// Waits at most `seconds` for data and reads at most `size` bytes of it;
// `*got` 0 means the peer closed the connection.
[[nodiscard]] bool receive(Socket sock, char* buf, std::size_t size, double seconds, std::size_t* got,
                           std::string* err);
void closeSocket(Socket sock);  // kNoSocket is ignored

// ---- files and directories ------------------------------------------------

// Backslashes become the native separator. On Windows a path from the root
// ("/etc/quelmere.conf") lies below the tool set's root, as its programs
// read it, never on the current drive.
std::string nativePath(std::string_view path);
[[nodiscard]] bool exists(const std::string& path);  // also a link that points nowhere
[[nodiscard]] bool makeDir(const std::string& path, Access access, std::string* err);
[[nodiscard]] bool makeDirs(const std::string& path, std::string* err);  // with missing parents
// A new directory of this run's own under tempBase(); its error names the
// directory it tried.
[[nodiscard]] bool makeTempDir(std::string* created, std::string* err);
std::string tempBase();  // where makeTempDir makes its directories; empty when unknown
// A directory (not a link to one) that belongs to the user this process runs as.
[[nodiscard]] bool ownDirectory(const std::string& path);
// Takes from everyone but the owner the rights to an existing directory of
// ours (POSIX: mode 0700; a link is refused). Windows: nothing to do, the
// directory keeps the rules its parent passes on, as everything the program
// makes there.
[[nodiscard]] bool makeOwnerOnly(const std::string& dir, std::string* err);
// Binary streams, to be closed with fclose; no child inherits them.
[[nodiscard]] bool openRead(const std::string& path, std::FILE** file, std::string* err);
// Creates the file, or empties the one there.
[[nodiscard]] bool openWrite(const std::string& path, Access access, std::FILE** file, std::string* err);
// A file that must not exist yet (a link there counts as existing, and is
// never followed): for temporary files in directories others may write.
[[nodiscard]] bool openNew(const std::string& path, Access access, std::FILE** file, std::string* err);
// Creates a missing file; every write goes to the end.
[[nodiscard]] bool openAppend(const std::string& path, Access access, std::FILE** file, std::string* err);
// Calls `onLine` for each line, without its line feed; a last line without
// one too. Only the line being read is held in memory.
[[nodiscard]] bool readLines(const std::string& path, const std::function<void(std::string_view)>& onLine,
                             std::string* err);
// The whole of a small file that holds a secret, refused unless it is a
// regular file of this process's account that no other account can read
// (POSIX: owned by us, no group or other bits; Windows: no entry that
// grants reading to anyone but us, SYSTEM and Administrators).
constexpr long kMaxSecretBytes = 4096;
[[nodiscard]] bool readSecretFile(const std::string& path, std::string* text, std::string* err);
// A file, link or empty directory; one that is not there counts as removed.
[[nodiscard]] bool removePath(const std::string& path, std::string* err);
void removeTree(const std::string& path);  // whatever it can; links are removed, not followed
// Where an installer keeps the configuration, logs and keys: on Windows
// %ProgramData%\quelmere, from the system's own setting for ProgramData
// (the environment's copy is whatever the starting process passed on);
// empty where there is no such place (POSIX).
std::string installDataDir();
// Whether no one but SYSTEM, the Administrators, TrustedInstaller and this
// process's account may change `path` (POSIX: owned by root or us, not
// writable by group or others); a link or reparse point is refused. The
// reason goes into *err.
[[nodiscard]] bool changeableByAdminsOnly(const std::string& path, std::string* err);
// Windows: the directory paths from the root ("/bin/sh") lie below from now
// on; empty keeps the default, the program's directory or the one above its
// bin. Elsewhere nothing: "/" is the system's root.
void setToolsetRoot(const std::string& root);
// A symbolic link `link` to the directory `target`, which is not looked at.
[[nodiscard]] bool makeDirLink(const std::string& link, const std::string& target, std::string* err);
[[nodiscard]] bool renameFile(const std::string& from, const std::string& to, std::string* err);
// Fails, and leaves both files as they are, when `to` exists; a directory
// too (on a POSIX file system without an atomic rename that never
// replaces, a directory's target name is looked at just before).
[[nodiscard]] bool renameNoReplace(const std::string& from, const std::string& to, std::string* err);
// The names in `path`, without "." and "..".
[[nodiscard]] bool listDir(const std::string& path, std::vector<std::string>* names, std::string* err);
[[nodiscard]] bool changeDir(const std::string& path, std::string* err);
[[nodiscard]] bool currentDir(std::string* dir, std::string* err);
// The one way local paths are joined: native separator, then cleaned
// lexically. (Paths on the server and in rsync arguments are texts of their
// own protocol, with "/".)
std::string joinPath(const std::string& a, const std::string& b);
std::string executablePath();  // empty when it cannot be determined
std::string directoryOf(const std::string& path);
// `path` as std::filesystem takes it (UTF-16 on Windows), for tests and
// tools; the program itself opens files only through the functions above.
std::filesystem::path fsPath(const std::string& path);
// One entry as the file system keeps it, the entry itself (a link is not
// followed): what tells hard links to one file apart from copies.
struct NodeInfo {
    std::uint64_t device = 0, inode = 0, links = 0;
    std::uint64_t diskBytes = 0;  // allocated on disk
    bool directory = false;
    bool link = false;             // a symbolic link, junction or other reparse point
    std::int64_t modified = 0;     // last change of its data, seconds since 1970 (UTC)
    // When the entry itself last changed: POSIX its status change (ctime),
    // which a copy that keeps an old modification time still moves; Windows
    // its creation, which such a copy also moves.
    std::int64_t changed = 0;
};
[[nodiscard]] bool nodeInfo(const std::string& path, NodeInfo* info, std::string* err);

// ---- the system's event log (Windows) ------------------------------------

// What a run reports there; each kind has its event id (eventId).
enum class RunEvent { Started, Succeeded, Failed, Interrupted, ErrorLine };
// 1 started, 2 succeeded, 3 failed, 4 interrupted, 10 a line of priority "err".
unsigned long eventId(RunEvent kind);
// Whether the system has an event log for the run's events (Windows);
// elsewhere every log line goes to syslog through `logger`.
bool hasEventLog();
// Writes `text` to the Application log under `source`.
[[nodiscard]] bool reportEvent(const std::string& source, RunEvent kind, const std::string& text, std::string* err);

// ---- process-wide facts ---------------------------------------------------

[[nodiscard]] bool hostName(std::string* name, std::string* err);
// Local time as "YYYY-MM-DD_hh-mm-ss".
std::string timeStamp();
// Local time with its offset from UTC, "YYYY-MM-DDThh:mm:ss+hh:mm": a line
// read years later, or beside another machine's, still says when it was.
std::string localTimeWithOffset();
// That text from the local clock's fields and the offset in seconds east of
// UTC (`localTimeWithOffset` reads them from the system).
std::string formatLocalTime(int year, int month, int day, int hour, int minute, int second, long offset);
// Monotonic seconds; tests may replace the clock and the pause, and a test
// of a whole run may move it on through the file named by QUELMERE_TEST_CLOCK.
double nowSeconds();
// The calendar clock, seconds since 1970 (UTC): what file times compare with.
std::int64_t calendarSeconds();
// The system's monotonic seconds, never replaced: network time limits keep
// to them even in a test that steps nowSeconds() through hours.
double monotonicSeconds();
void sleepSeconds(double seconds);
void setClockForTests(std::function<double()> now, std::function<void(double)> sleep);

// The program's arguments after its name, as UTF-8 (on Windows read from
// the wide command line, not the code-page copy in argv).
std::vector<std::string> programArguments(int argc, char** argv);

std::optional<std::string> getEnv(const std::string& name);  // none when undefined
[[nodiscard]] bool setEnv(const std::string& name, const std::string& value, std::string* err);
char listSeparator();  // ':' on POSIX, ';' on Windows
// Whether the tool set's ssh can share one login among many (a Unix socket):
// POSIX yes; Windows no, the emulated sockets of Cygwin-style ssh builds
// are not relied on.
bool sshSharesLogins();
char pathSeparator();  // '/' on POSIX, '\\' on Windows
// Whether the program's standard input is a terminal (a console on
// Windows): a person started it and waits for its answer.
bool stdinIsTerminal();

[[noreturn]] void exitProcess(int status);

}  // namespace platform
