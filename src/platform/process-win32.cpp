// Windows side of starting children. Each child gets one command line built
// by windowsCommandLine, its three standard handles (pipes or NUL) and
// nothing else, and a job object, so that a stop ends its whole tree and our
// own death takes every descendant with it. A thread per pipe feeds or
// drains it, so no child can stall on a full pipe whatever order it writes
// in; the caller's thread waits for the child, its pipes and a stop in one
// loop, and hands stdout to the caller.
#include "platform/platform.h"
#include "platform/stopgrace.h"
#include "platform/win32.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

using win32::errorText;
using win32::Handle;

namespace {

// ---- the jobs left behind ---------------------------------------------------

std::mutex gJobsLock;
std::vector<HANDLE> gLeftBehind;  // jobs whose child ended but left processes running

DWORD activeProcesses(HANDLE job) {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) return 0;
    return info.ActiveProcesses;
}

bool inJob(HANDLE job, DWORD pid) {
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[255];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 256;
    if (!QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) return false;
    const ULONG n = std::min<ULONG>(ids.list.NumberOfProcessIdsInList, 256);
    return std::find(ids.list.ProcessIdList, ids.list.ProcessIdList + n, ULONG_PTR(pid)) != ids.list.ProcessIdList + n;
}

// ---- the pipe threads -------------------------------------------------------

// What the pipe threads share with the caller's thread. They hold it too: a
// thread still blocked on a pipe that a process outside the job keeps open
// is left behind with it when the run gives up on that pipe.
struct Flow {
    std::mutex m;
    std::condition_variable room;  // the stdout reader waits here while the queue is full
    Handle wake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};  // data, or a pipe's end
    std::deque<std::string> chunks;
    size_t queued = 0;
    std::string err;
    std::string input;
    int open = 0;          // pipe threads still running
    bool gaveUp = false;   // nobody reads any more
};

constexpr size_t kChunk = 1 << 16;
constexpr size_t kMaxQueued = 4 << 20;  // the reader waits for the caller beyond this

void ended(Flow& f) {
    std::lock_guard<std::mutex> lock(f.m);
    --f.open;
    SetEvent(f.wake.get());
}

void readOut(Handle h, std::shared_ptr<Flow> f) {
    std::string buf(kChunk, '\0');
    DWORD got = 0;
    while (ReadFile(h.get(), buf.data(), DWORD(buf.size()), &got, nullptr) && got > 0) {
        std::unique_lock<std::mutex> lock(f->m);
        f->room.wait(lock, [&] { return f->queued < kMaxQueued || f->gaveUp; });
        if (f->gaveUp) break;
        f->chunks.emplace_back(buf.data(), got);
        f->queued += got;
        SetEvent(f->wake.get());
    }
    ended(*f);
}

void readErr(Handle h, std::shared_ptr<Flow> f) {
    std::string buf(kChunk, '\0');
    DWORD got = 0;
    while (ReadFile(h.get(), buf.data(), DWORD(buf.size()), &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(f->m);
        f->err.append(buf.data(), got);
    }
    ended(*f);
}

// Closes `in` at the end, which is the child's end of input.
void feed(Handle in, std::shared_ptr<Flow> f) {
    const std::string& data = f->input;
    for (size_t fed = 0; fed < data.size();) {
        DWORD wrote = 0;
        DWORD n = DWORD(std::min(data.size() - fed, kChunk));
        if (!WriteFile(in.get(), data.data() + fed, n, &wrote, nullptr)) break;  // the child stopped reading
        fed += wrote;
    }
    in.reset();
    ended(*f);
}

// Starts a thread for each pipe of ours. False when one could not be had:
// the child could then stall on a full pipe.
bool startPipeThreads(const ChildSpec& proc, win32::Pipes& p, const std::shared_ptr<Flow>& f,
                      std::vector<std::thread>& threads, std::string& err) {
    f->input = proc.input;
    try {
        auto run = [&](void (*body)(Handle, std::shared_ptr<Flow>), Handle& h) {
            if (!h) return;
            ++f->open;
            try {
                threads.emplace_back(body, std::move(h), f);
            } catch (...) {
                --f->open;
                throw;
            }
        };
        run(feed, p.inWrite);
        run(readErr, p.errRead);
        run(readOut, p.outRead);
        return true;
    } catch (const std::system_error& e) {
        err = std::string("no thread for the child's pipes: ") + e.what();
        return false;
    }
}

// Splits stdout into lines for Output::Lines; Capture keeps it whole.
struct Delivery {
    const ChildSpec& proc;
    ChildResult& r;
    std::string partial;

    void take(std::string_view chunk) {
        if (proc.out != Output::Lines) {
            r.out.append(chunk);
            return;
        }
        for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
            if (partial.empty()) {
                proc.onLine(chunk.substr(0, nl + 1));
            } else {
                partial.append(chunk.substr(0, nl + 1));
                proc.onLine(partial);
                partial.clear();
            }
        }
        partial.append(chunk);
    }
    void finish() {
        if (proc.out == Output::Lines && !partial.empty()) proc.onLine(partial);
    }
};

// ---- the child while it runs ------------------------------------------------

// The direct child, whether it has ended and whether it is being stopped: a
// stop sends its group a Ctrl-Break, then ends the job after kStopGrace; once
// the child has ended, what is left of the job goes and the pipes get kPipeGrace.
struct Watch {
    HANDLE process = nullptr;
    HANDLE tree = nullptr;  // the job, or the process where it has none
    DWORD pid = 0;
    bool ended = false;
    bool stopping = false;
    bool forced = false;    // terminated: at once, or after kStopGrace
    double stopAt = 0;
    double pipesUntil = 0;  // set once a stopped child has ended
    double limitAt = 0;     // 0: no time limit
    bool timedOut = false;

    void terminate() {
        if (!TerminateJobObject(tree, 1)) TerminateProcess(process, 1);
        forced = true;
    }

    void stop(double now) {
        stopping = true;
        stopAt = now;
        // Without a console shared with the child there is nobody to carry
        // the Ctrl-Break, and nothing to wait for.
        if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid)) terminate();
    }

    // Ended at once, without a grace: it has not run yet, or its pipes have no thread.
    void endNow() {
        stopping = true;
        stopAt = monotonicSeconds();
        terminate();
    }

    void update() {
        if (!ended) ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        const double now = monotonicSeconds();
        if (!stopping && win32::stopRequested()) stop(now);
        if (!stopping && limitAt > 0 && now >= limitAt) {
            timedOut = true;
            stop(now);
        }
        if (!stopping) return;
        if (!ended && !forced && now >= stopAt + kStopGrace) terminate();
        if (ended && pipesUntil == 0) {
            terminate();  // what is left of a stopped command
            pipesUntil = now + kPipeGrace;
        }
    }

    // Milliseconds until the next thing to check without an event.
    DWORD timeout() const {
        double next = -1;
        auto earliest = [&](double at) { next = next < 0 ? at : std::min(next, at); };
        if (!stopping && limitAt > 0) earliest(limitAt);
        if (stopping && !ended && !forced) earliest(stopAt + kStopGrace);
        if (stopping && ended) earliest(pipesUntil);
        if (next < 0) return INFINITE;
        return DWORD(std::clamp(std::ceil((next - monotonicSeconds()) * 1000), 0.0, double(INFINITE - 1)));
    }

    bool givenUpOnPipes() const { return stopping && ended && monotonicSeconds() >= pipesUntil; }
};

// Hands stdout over as it comes and waits for the child, a stop and the time
// limit, until the child has ended and its pipes are closed (or, after a
// stop, their grace is over). False when it gave up on the pipes.
bool pump(Flow& f, Watch& w, Delivery& out) {
    for (;;) {
        w.update();  // also after a nested child (a log line's `logger`) saw the stop
        std::deque<std::string> chunks;
        bool open;
        {
            std::lock_guard<std::mutex> lock(f.m);
            chunks.swap(f.chunks);
            f.queued = 0;
            open = f.open > 0;
        }
        f.room.notify_all();
        for (const auto& c : chunks) out.take(c);
        if (!chunks.empty()) continue;  // onLine took its time: look again first
        if (!open && w.ended) return true;
        if (w.givenUpOnPipes()) return false;
        HANDLE waits[3];
        DWORD n = 0;
        waits[n++] = f.wake.get();
        if (!w.ended) waits[n++] = w.process;
        if (!w.stopping && !win32::interruptsHeld()) waits[n++] = win32::stopEvent();
        WaitForMultipleObjects(n, waits, FALSE, w.timeout());
    }
}

// The child's status, and what it left running.
void finish(win32::Started& child, const Watch& w, ChildResult& r) {
    DWORD code = 0;
    if (!r.error.empty()) {
        // ended above, without its status
    } else if (!GetExitCodeProcess(child.process.get(), &code)) {
        r.error = errorText(GetLastError());
    } else if (w.timedOut) {
        // no status of its own, as after a stop
    } else if (w.stopping) {
        r.error = "stopped by " + interruptName();  // no status of its own, as after a signal
    } else {
        r.status = int(code);  // widened to signed: 0xC0000005 stays negative
    }
    // Something it started may live on (the ssh agent); it may run as long as
    // we do and dies with us when the system closes the job.
    if (child.job && activeProcesses(child.job.get()) > 0) {
        std::lock_guard<std::mutex> lock(gJobsLock);
        gLeftBehind.push_back(child.job.release());
    }
}

}  // namespace

ChildResult runChild(const ChildSpec& proc) {
    ChildResult r;
    if (proc.argv.empty()) {
        r.error = "empty command";
        return r;
    }
    win32::Pipes p;
    if (!win32::setUpPipes(proc, p)) {
        r.pipeFailed = true;
        r.error = errorText(GetLastError());
        return r;
    }
    win32::Started child;
    r.error = win32::startChild(proc, p, child, r.note);
    p.childIn.reset();
    p.childOut.reset();
    p.childErr.reset();
    if (!r.error.empty()) return r;
    r.started = true;
    Watch w;
    w.process = child.process.get();
    w.tree = child.job ? child.job.get() : child.process.get();
    w.pid = child.pid;
    if (proc.timeLimit > 0) w.limitAt = monotonicSeconds() + proc.timeLimit;
    if (win32::stopRequested()) w.endNow();  // arrived just before the start
    ResumeThread(child.thread.get());
    child.thread.reset();

    auto flow = std::make_shared<Flow>();
    std::vector<std::thread> threads;
    if (!flow->wake || !startPipeThreads(proc, p, flow, threads, r.error)) {
        if (r.error.empty()) r.error = "no event for the child's pipes: " + errorText(GetLastError());
        w.endNow();
    }
    Delivery out{proc, r, {}};
    const bool pipesDone = pump(*flow, w, out);
    out.finish();
    {
        std::lock_guard<std::mutex> lock(flow->m);
        flow->gaveUp = true;
        r.err = flow->err;
    }
    flow->room.notify_all();
    // Threads still blocked on a pipe held outside the job are left to it.
    for (auto& t : threads) pipesDone ? t.join() : t.detach();
    r.timedOut = w.timedOut;
    WaitForSingleObject(child.process.get(), INFINITE);  // it has ended already, or been ended
    finish(child, w, r);
    return r;
}

void adoptOrphans() {}  // the job object holds every process of the run

// Only a process that this run started: an id printed by a Cygwin program
// need not be a Windows process id at all, and must never end a stranger.
bool killProcess(std::int64_t pid, std::string* err) {
    bool ours = false;
    if (pid > 0 && pid <= std::int64_t(MAXDWORD)) {
        std::lock_guard<std::mutex> lock(gJobsLock);
        for (HANDLE job : gLeftBehind) ours = ours || inJob(job, DWORD(pid));
    }
    if (!ours) return win32::fail(err, "not a process this run started: " + std::to_string(pid));
    Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid)));
    if (process && TerminateProcess(process.get(), 1)) return true;
    return win32::fail(err, errorText(GetLastError()));
}

}  // namespace platform
