// POSIX side of starting children: fork and exec, each child the leader of a
// process group of its own that ends with the run on Linux, every descriptor
// of ours close-on-exec, and one poll loop that feeds stdin and drains stdout and
// stderr together.
#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/stopgrace.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif


namespace platform {

using posix::errorText;
using posix::Fd;
using posix::fail;
using posix::monotonic;
using posix::startChild;
using posix::Streams;

namespace {

// Read by the signal handler: a type it can read whole.
static_assert(sizeof(std::sig_atomic_t) >= sizeof(pid_t));
volatile std::sig_atomic_t gChild = 0;

// The stop signals wait blocked while the loop decides how long to wait, and
// come in only inside ppoll: one that lands in between would otherwise leave
// poll waiting without a limit for a child that ignores it.
struct StopSignalsHeld {
    sigset_t waitMask{};
    sigset_t before{};
    StopSignalsHeld() {
        sigset_t stops;
        sigemptyset(&stops);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
        sigprocmask(SIG_BLOCK, &stops, &before);
        waitMask = before;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, sig);
    }
    ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &before, nullptr); }
};

// The parent of `pid` as /proc tells it; 0 when it cannot.
pid_t parentOf(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The name in parentheses may hold anything; the fields follow the last ")".
    const char* close = std::strrchr(buf, ')');
    int ppid = 0;
    char state = 0;
    if (!close || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return 0;
    return pid_t(ppid);
}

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

// A pipe of the default size still works, with less gathered per pause.
void enlargeForGathering(int fd) { (void)fcntl(fd, F_SETPIPE_SZ, kGatherPipeBytes); }

struct Gathering {
    int reads = 0;
    void after(size_t got, size_t capacity) {
        if (++reads > kReadsBeforeGathering && got < capacity) (void)poll(nullptr, 0, kGatherMs);
    }
};

struct Pipes {
    Fd inRead, outWrite, errWrite;  // the child's ends, closed here once it has started
    Fd inWrite, outRead, errRead;   // ours
};

// Makes the pipes `proc` asks for. 0 or an error number; `pipeFailed` when
// it was a pipe of ours that could not be made.
int makePipes(const ChildSpec& proc, Pipes& p, Streams& s, bool& pipeFailed) {
    auto piped = [&](Fd& readEnd, Fd& writeEnd) {
        if (makePipe(readEnd, writeEnd)) return 0;
        pipeFailed = true;
        return errno;
    };
    int rc = 0;
    if (proc.in == Input::Feed) {
        rc = piped(p.inRead, p.inWrite);
        // Our end never blocks: the loop writes what the pipe takes and reads meanwhile.
        if (rc == 0 && fcntl(p.inWrite.fd, F_SETFL, O_NONBLOCK) != 0) {
            pipeFailed = true;
            rc = errno;
        }
        s.in = p.inRead.fd;
    }
    if (rc == 0 && proc.out != Output::Null) {
        rc = piped(p.outRead, p.outWrite);
        if (rc == 0 && proc.out == Output::Lines) enlargeForGathering(p.outRead.fd);
        s.out = p.outWrite.fd;
    }
    if (rc == 0 && proc.err == ErrOutput::Capture) {
        rc = piped(p.errRead, p.errWrite);
        s.err = p.errWrite.fd;
    } else if (proc.err == ErrOutput::ToOutput && proc.out != Output::Null) {
        s.err = p.outWrite.fd;
    }
    return rc;
}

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
        posix::signalGroup(pid, sig);
    }

    // Notices the end and a stop request, and escalates a stop that is not obeyed.
    void update() {
        if (!ended) ended = hasEnded();
        double now = monotonic();
        if (int sig = posix::stopSignal(); !stopping && sig != 0) stop(sig);
        if (!stopping && limitAt > 0 && now >= limitAt) {
            timedOut = true;
            stop(SIGTERM);
        }
        if (!stopping) return;
        if (!ended && !forced && now >= stopAt + kStopGrace) {
            posix::signalGroup(pid, SIGKILL);
            forced = true;
        }
        if (ended && pipesUntil == 0) {
            // What is left of a stopped command goes; its pipes get a short grace.
            posix::signalGroup(pid, SIGKILL);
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
// False when waiting failed: the child may then sit on a full pipe.
bool pump(const ChildSpec& proc, Pipes& s, ChildResult& r, Watch& w) {
    LineSplitter lines{{}, proc.onLine};
    size_t fed = 0;
    if (s.inWrite.fd >= 0 && proc.input.empty()) s.inWrite.reset();
    std::vector<char> buf(1 << 16);
    Gathering gathering;
    StopSignalsHeld held;
    bool waited = true;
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
        const int ms = w.timeout();
        timespec limit{ms / 1000, long(ms % 1000) * 1000000L};
        int rc = ppoll(fds, nfds_t(n), ms < 0 ? nullptr : &limit, &held.waitMask);
        if (rc < 0 && errno != EINTR) {
            r.error = "cannot wait for the child: " + errorText(errno);
            waited = false;
            break;
        }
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
    return waited;
}

}  // namespace

// Each child leads a process group of its own, so a stop reaches whatever it
// started; SIGCONT wakes members that were stopped (a prompt on a terminal).
void posix::signalGroup(pid_t leader, int sig) {
    kill(-leader, sig);
    if (sig != SIGKILL) kill(-leader, SIGCONT);
}

void posix::stopRunningChild(int sig) {
    pid_t child = pid_t(gChild);
    if (child > 0) signalGroup(child, sig);
}

ChildResult runChild(const ChildSpec& proc) {
    posix::ignoreSigpipe();
    ChildResult r;
    if (proc.argv.empty()) {
        r.error = "empty command";
        return r;
    }
    // Whatever fails before the start leaves it not started, with the reason.
    Pipes s;
    Streams streams;
    int rc = makePipes(proc, s, streams, r.pipeFailed);
    pid_t pid = 0;
    if (rc == 0) rc = startChild(streams, proc.argv, &pid);
    s.inRead.reset();
    s.outWrite.reset();
    s.errWrite.reset();
    if (rc != 0) {
        r.error = errorText(rc);
        return r;
    }
    r.started = true;
    pid_t outer = pid_t(gChild);  // a log line's `logger` may start while rsync runs
    gChild = pid;
    Watch w;
    w.attach(pid, proc.timeLimit);
    // Also passes on a stop that arrived just before the start.
    if (!pump(proc, s, r, w)) {
        posix::signalGroup(pid, SIGKILL);
        s.inWrite.reset();
        s.outRead.reset();
        s.errRead.reset();
    }

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    gChild = outer;
    r.timedOut = w.timedOut;
    if (waited < 0) {
        r.error = errorText(errno);
        r.status = -1;
    } else if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else {
        if (r.error.empty()) r.error = "killed by signal " + std::to_string(WTERMSIG(status));
        r.status = -1;
    }
    return r;
}

void adoptOrphans() {
#ifdef __linux__
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);  // without it killProcess refuses the agent: it stays
#endif
}

bool killProcess(std::int64_t pid, std::string* err) {
    // 0 and below would name process groups, never one background child.
    if (pid <= 0 || pid != std::int64_t(pid_t(pid))) return fail(err, "no process id: " + std::to_string(pid));
#ifdef __linux__
    // Only a process of this run: an id printed by a program must never end a
    // stranger. Our children, and the orphans of theirs that came back to us.
    if (parentOf(pid_t(pid)) != getpid())
        return fail(err, "not a process this run started: " + std::to_string(pid));
#endif
    if (kill(pid_t(pid), SIGKILL) != 0) return fail(err, errorText(errno));
    return true;
}

}  // namespace platform
