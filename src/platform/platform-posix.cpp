// POSIX side of the platform seam.
#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace platform {

namespace {

volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gHeld = 0;
volatile pid_t gChild = 0;

// Each child leads a process group of its own, so a stop reaches whatever it
// started; SIGCONT wakes members that were stopped (a prompt on a terminal).
void signalGroup(pid_t leader, int sig) {
    kill(-leader, sig);
    if (sig != SIGKILL) kill(-leader, SIGCONT);
}

void onSignal(int sig) {
    if (gHeld) return;
    if (gSignal == 0) gSignal = sig;
    pid_t child = gChild;
    if (child > 0) signalGroup(child, sig);
}

// Time limits keep to the real clock even when a test replaces nowSeconds().
double monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void ignoreSigpipeOnce() {
    static bool done = false;
    if (!done) {
        signal(SIGPIPE, SIG_IGN);
        done = true;
    }
}

std::string errText(int err) { return std::strerror(err); }

struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

bool makePipe(Fd& readEnd, Fd& writeEnd) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    readEnd.fd = p[0];
    writeEnd.fd = p[1];
    return true;
}

// Splits a byte stream into lines for Output::Lines without copying whole lines
// that already sit in one read buffer.
struct LineSplitter {
    std::string partial;
    const std::function<void(std::string_view)>& onLine;

    void feed(const char* data, size_t n) {
        std::string_view chunk(data, n);
        while (!chunk.empty()) {
            size_t nl = chunk.find('\n');
            if (nl == std::string_view::npos) {
                partial.append(chunk);
                return;
            }
            std::string_view line = chunk.substr(0, nl + 1);
            if (partial.empty()) {
                onLine(line);
            } else {
                partial.append(line);
                onLine(partial);
                partial.clear();
            }
            chunk.remove_prefix(nl + 1);
        }
    }
    void finish() {
        if (!partial.empty()) onLine(partial);
        partial.clear();
    }
};

// rsync writes each item line with a write of its own. A reader that wakes
// for every one costs both sides a context switch per line, about a quarter
// of an unchanged transfer's CPU. So once a child has written more than a
// few pieces, the reader pauses briefly after each read that emptied the
// pipe and lets the lines gather; the pipe is enlarged so that what gathers
// meanwhile fits (where the system refuses, the pause only gathers less).
// A command that answers in a line or two is read without pauses. A signal
// ends a pause at once, and its handler has passed a stop on already.
constexpr int kGatherMs = 2;
constexpr int kReadsBeforeGathering = 8;
constexpr int kGatherPipeBytes = 1 << 20;

void enlargeForGathering(int fd) { (void)fcntl(fd, F_SETPIPE_SZ, kGatherPipeBytes); }

struct Gathering {
    int reads = 0;
    void after(size_t got, size_t capacity) {
        if (++reads > kReadsBeforeGathering && got < capacity) (void)poll(nullptr, 0, kGatherMs);
    }
};

struct Streams {
    Fd inWrite, outRead, errRead;
};

// Child side of the file actions: each stream is a pipe end or the null device.
bool setupActions(const ChildSpec& proc, posix_spawn_file_actions_t& fa, Fd& inRead, Fd& outWrite,
                  Fd& errWrite, Streams& s) {
    if (proc.in == Input::Feed) {
        if (!makePipe(inRead, s.inWrite)) return false;
        fcntl(s.inWrite.fd, F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_adddup2(&fa, inRead.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (proc.out != Output::Null) {
        if (!makePipe(s.outRead, outWrite)) return false;
        if (proc.out == Output::Lines) enlargeForGathering(s.outRead.fd);
        posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    if (proc.err == ErrOutput::Capture) {
        if (!makePipe(s.errRead, errWrite)) return false;
        posix_spawn_file_actions_adddup2(&fa, errWrite.fd, 2);
    } else if (proc.err == ErrOutput::ToOutput && proc.out != Output::Null) {
        posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    return true;
}

// After a stop, the command's group gets this long to end before SIGKILL, and
// once the direct child has ended its pipes get this long to reach their end:
// something that left the group may hold them for ever.
constexpr double kStopGrace = 5;
constexpr double kPipeGrace = 2;

// The direct child while it runs: whether it has ended (it stays unreaped
// until the streams are done, so its group id cannot be reused meanwhile) and
// whether it is being stopped.
struct Watch {
    pid_t pid = 0;
    int pidfd = -1;  // readable once the child has ended; -1 where the kernel has none
    bool ended = false;
    bool stopping = false;
    bool forced = false;    // SIGKILL after kStopGrace
    double stopAt = 0;
    double pipesUntil = 0;  // set once a stopped child has ended
    double limitAt = 0;     // 0: no time limit
    bool timedOut = false;

    ~Watch() {
        if (pidfd >= 0) close(pidfd);
    }

    void attach(pid_t child, double timeLimit) {
        pid = child;
        if (timeLimit > 0) limitAt = monotonic() + timeLimit;
        pidfd = int(syscall(SYS_pidfd_open, child, 0));
    }

    bool hasEnded() {
        siginfo_t info{};
        return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

    void stop(int sig) {
        stopping = true;
        stopAt = monotonic();
        signalGroup(pid, sig);
    }

    // Notices the end and a stop request, and escalates a stop that is not obeyed.
    void update() {
        if (!ended) ended = hasEnded();
        double now = monotonic();
        if (!stopping && gSignal != 0 && !gHeld) stop(gSignal);
        if (!stopping && limitAt > 0 && now >= limitAt) {
            timedOut = true;
            stop(SIGTERM);
        }
        if (!stopping) return;
        if (!ended && !forced && now >= stopAt + kStopGrace) {
            signalGroup(pid, SIGKILL);
            forced = true;
        }
        if (ended && pipesUntil == 0) {
            // What is left of a stopped command goes; its pipes get a short grace.
            signalGroup(pid, SIGKILL);
            pipesUntil = now + kPipeGrace;
        }
    }

    // Milliseconds until the next thing to check without an event; -1 for none.
    int timeout() const {
        double next = -1;
        auto earliest = [&](double at) { next = next < 0 ? at : std::min(next, at); };
        if (!stopping && limitAt > 0) earliest(limitAt);
        if (stopping && !ended && !forced) earliest(stopAt + kStopGrace);
        if (stopping && ended) earliest(pipesUntil);
        if (!ended && pidfd < 0) earliest(monotonic() + 0.05);  // no pidfd: look now and then
        if (next < 0) return -1;
        return int(std::clamp(std::ceil((next - monotonic()) * 1000), 0.0, double(INT_MAX)));
    }

    bool givenUpOnPipes() const { return stopping && ended && monotonic() >= pipesUntil; }
};

// The one loop that feeds stdin and drains stdout and stderr together, so no
// child can stall on a full pipe whatever order it writes in. It ends when the
// child has ended and its pipes are closed (or, after a stop, their grace is over).
void pump(const ChildSpec& proc, Streams& s, ChildResult& r, Watch& w) {
    LineSplitter lines{{}, proc.onLine};
    size_t fed = 0;
    if (s.inWrite.fd >= 0 && proc.input.empty()) s.inWrite.reset();
    std::vector<char> buf(1 << 16);
    Gathering gathering;
    for (;;) {
        w.update();  // also after a nested child (a log line's `logger`) took the signal
        bool open = s.inWrite.fd >= 0 || s.outRead.fd >= 0 || s.errRead.fd >= 0;
        if ((!open && w.ended) || w.givenUpOnPipes()) break;
        pollfd fds[4];
        int n = 0;
        int iIn = -1, iOut = -1, iErr = -1;
        if (s.inWrite.fd >= 0) { iIn = n; fds[n++] = {s.inWrite.fd, POLLOUT, 0}; }
        if (s.outRead.fd >= 0) { iOut = n; fds[n++] = {s.outRead.fd, POLLIN, 0}; }
        if (s.errRead.fd >= 0) { iErr = n; fds[n++] = {s.errRead.fd, POLLIN, 0}; }
        if (!w.ended && w.pidfd >= 0) fds[n++] = {w.pidfd, POLLIN, 0};
        int rc = poll(fds, nfds_t(n), w.timeout());
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        if (iIn >= 0 && fds[iIn].revents) {
            ssize_t wrote = write(s.inWrite.fd, proc.input.data() + fed, proc.input.size() - fed);
            if (wrote > 0) fed += size_t(wrote);
            if ((wrote < 0 && errno != EAGAIN && errno != EINTR) || fed == proc.input.size())
                s.inWrite.reset();  // done, or the child stopped reading
        }
        auto drain = [&](int idx, Fd& fd, bool isOut) -> ssize_t {
            if (idx < 0 || !fds[idx].revents) return 0;
            ssize_t got = read(fd.fd, buf.data(), buf.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
            if (got <= 0) { fd.reset(); return 0; }
            if (!isOut) r.err.append(buf.data(), size_t(got));
            else if (proc.out == Output::Lines) lines.feed(buf.data(), size_t(got));
            else r.out.append(buf.data(), size_t(got));
            return got;
        };
        ssize_t gotOut = drain(iOut, s.outRead, true);
        drain(iErr, s.errRead, false);
        if (proc.out == Output::Lines && gotOut > 0) gathering.after(size_t(gotOut), buf.size());
    }
    if (proc.out == Output::Lines) lines.finish();
}

}  // namespace

ChildResult runChild(const ChildSpec& proc) {
    ignoreSigpipeOnce();
    ChildResult r;
    if (proc.argv.empty()) {
        r.error = "empty command";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // the leader of a group of its own
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    Fd inRead, outWrite, errWrite;
    Streams s;
    if (!setupActions(proc, fa, inRead, outWrite, errWrite, s)) {
        r.pipeFailed = true;
        r.error = errText(errno);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        return r;
    }
    std::vector<char*> argv;
    for (const auto& a : proc.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    if (rc != 0) {
        r.error = errText(rc);
        return r;
    }
    r.started = true;
    pid_t outer = gChild;  // a log line's `logger` may start while rsync runs
    gChild = pid;
    Watch w;
    w.attach(pid, proc.timeLimit);
    pump(proc, s, r, w);  // also passes on a stop that arrived just before the start

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    gChild = outer;
    r.timedOut = w.timedOut;
    if (waited < 0) {
        r.error = errText(errno);
        r.status = -1;
    } else if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else {
        r.error = "killed by signal " + std::to_string(WTERMSIG(status));
        r.status = -1;
    }
    return r;
}

bool killProcess(std::int64_t pid) {
    if (pid <= 0) return false;
    return kill(pid_t(pid), SIGKILL) == 0;
}

// ---- locks ----------------------------------------------------------------

std::string createLockedFile(const std::string& path, unsigned mode) {
    const std::string target = nativePath(path);
    // Locked under a name of its own first, then linked into place: the
    // target name never shows an unlocked file.
    const std::string fresh = target + ".new-" + std::to_string(getpid());
    Fd fd;
    fd.fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
    if (fd.fd < 0) return errText(errno);
    int err = 0;
    if (flock(fd.fd, LOCK_EX | LOCK_NB) != 0 || link(fresh.c_str(), target.c_str()) != 0) err = errno;
    unlink(fresh.c_str());
    if (err == EPERM || err == ENOTSUP) {
        // A file system without hard links: create and lock right away.
        fd.reset();
        fd.fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode_t(mode));
        err = fd.fd < 0 || flock(fd.fd, LOCK_EX | LOCK_NB) != 0 ? errno : 0;
    }
    if (err != 0) return errText(err);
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

// ---- network --------------------------------------------------------------

namespace {

// Waits until `fd` is ready for `events`; an error or hang-up counts as ready
// so that the next call reports it.
std::string waitFor(int fd, short events, double seconds) {
    const double deadline = monotonic() + seconds;
    for (;;) {
        double left = deadline - monotonic();
        if (left <= 0) return "timed out";
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, int(std::min(std::ceil(left * 1000), double(INT_MAX))));
        if (rc > 0) return {};
        if (rc < 0 && errno != EINTR) return errText(errno);
    }
}

struct Resolution {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int err = 0;
    addrinfo* list = nullptr;
    ~Resolution() {
        if (list) freeaddrinfo(list);
    }
};

// getaddrinfo has no time limit we can set, so it runs in a thread of its own
// that is left behind when the limit passes.
std::string resolve(const std::string& host, const std::string& port, double seconds,
                    std::shared_ptr<Resolution>& out) {
    auto r = std::make_shared<Resolution>();
    auto lookup = [r, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        int err = errno;
        std::lock_guard<std::mutex> lock(r->m);
        r->rc = rc;
        r->err = err;
        r->list = list;
        r->done = true;
        r->cv.notify_all();
    };
    // The helper thread must never take the run's signals: it starts with all blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::string failed;
    try {
        std::thread(lookup).detach();
    } catch (const std::exception& e) {
        failed = e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!failed.empty()) return failed;

    std::unique_lock<std::mutex> lock(r->m);
    if (!r->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return r->done; }))
        return "name resolution timed out";
    if (r->rc == EAI_SYSTEM) return errText(r->err);
    if (r->rc != 0) return gai_strerror(r->rc);
    out = r;
    return {};
}

std::string connectOne(const addrinfo* ai, double seconds, int& fd) {
    Fd s;
    s.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s.fd < 0) return errText(errno);
    if (connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return errText(errno);
        std::string err = waitFor(s.fd, POLLOUT, seconds);
        if (!err.empty()) return err;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errText(errno);
        if (soerr != 0) return errText(soerr);
    }
    fd = s.fd;
    s.fd = -1;
    return {};
}

}  // namespace

std::string connectTcp(const std::string& host, const std::string& port, double seconds, Socket& sock) {
    sock = kNoSocket;
    const double deadline = monotonic() + seconds;
    std::shared_ptr<Resolution> res;
    std::string err = resolve(host, port, seconds, res);
    if (!err.empty()) return err;
    std::vector<const addrinfo*> addrs;
    for (const addrinfo* ai = res->list; ai; ai = ai->ai_next) addrs.push_back(ai);
    std::string last = "no address found";
    for (size_t i = 0; i < addrs.size(); ++i) {
        double left = deadline - monotonic();
        if (left <= 0) return "timed out";
        // Each address gets a share of what is left, so one that never answers
        // (an unreachable IPv6 route) cannot use up the time of the others.
        int fd = -1;
        last = connectOne(addrs[i], left / double(addrs.size() - i), fd);
        if (last.empty()) {
            sock = fd;
            return {};
        }
    }
    return last;
}

std::string sendAll(Socket sock, std::string_view data, double seconds) {
    const double deadline = monotonic() + seconds;
    while (!data.empty()) {
        ssize_t n = send(int(sock), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::string err = waitFor(int(sock), POLLOUT, deadline - monotonic());
            if (!err.empty()) return err;
        } else {
            return errText(errno);
        }
    }
    return {};
}

std::string receive(Socket sock, char* buf, std::size_t size, double seconds, std::size_t& got) {
    got = 0;
    const double deadline = monotonic() + seconds;
    for (;;) {
        ssize_t n = recv(int(sock), buf, size, 0);
        if (n >= 0) {
            got = size_t(n);
            return {};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errText(errno);
        std::string err = waitFor(int(sock), POLLIN, deadline - monotonic());
        if (!err.empty()) return err;
    }
}

void closeSocket(Socket sock) {
    if (sock >= 0) close(int(sock));
}

void installInterruptHandlers() {
    ignoreSigpipeOnce();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked wait or poll returns and retries
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

int pendingSignal() { return gSignal; }

std::string interruptName() { return gSignal ? "signal " + std::to_string(gSignal) : std::string(); }

void holdInterrupts() { gHeld = 1; }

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
    if (mkdir(nativePath(path).c_str(), mode_t(mode)) != 0) return errText(errno);
    return {};
}

std::FILE* openAppend(const std::string& path, unsigned mode, std::string& err) {
    int fd = open(nativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode_t(mode));
    if (fd >= 0)
        if (std::FILE* f = fdopen(fd, "ab")) return f;
    err = errText(errno);
    if (fd >= 0) close(fd);
    return nullptr;
}

std::FILE* openFile(const std::string& path, const char* mode, std::string* err) {
    std::FILE* f = std::fopen(nativePath(path).c_str(), mode);
    if (!f && err) *err = errText(errno);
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
    if (!mkdtemp(templ.data())) return "cannot create a directory in " + base + ": " + errText(errno);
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
    if (rename(nativePath(from).c_str(), nativePath(to).c_str()) != 0) return errText(errno);
    return {};
}

std::string renameNoReplace(const std::string& from, const std::string& to) {
    std::string f = nativePath(from), t = nativePath(to);
    if (renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return errText(errno);
    // A file system without it: a hard link is never made over an existing name.
    if (link(f.c_str(), t.c_str()) != 0) return errText(errno);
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
    if (chdir(nativePath(path).c_str()) != 0) return errText(errno);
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

std::vector<std::string> programArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::string hostName(std::string& name) {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return errText(errno);
    buf[sizeof buf - 1] = '\0';
    name = buf;
    return {};
}

std::string timeStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

namespace {
std::function<double()> gNow;
std::function<void(double)> gSleep;
}  // namespace

double nowSeconds() {
    if (gNow) return gNow();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void sleepSeconds(double seconds) {
    if (gSleep) return gSleep(seconds);
    // A stop request cuts a pause short, so the run ends without waiting it out.
    timespec left{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR && gSignal == 0) {
    }
}

void setClockForTests(std::function<double()> now, std::function<void(double)> sleep) {
    gNow = std::move(now);
    gSleep = std::move(sleep);
}

bool getEnv(const std::string& name, std::string& value) {
    const char* v = std::getenv(name.c_str());
    if (!v) return false;
    value = v;
    return true;
}

void setEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }

char listSeparator() { return ':'; }
char pathSeparator() { return '/'; }

void exitProcess(int status) {
    std::fflush(nullptr);
    std::exit(status);
}

}  // namespace platform
