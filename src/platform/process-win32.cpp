// Windows side of starting children. Each child gets one command line built
// by windowsCommandLine, its three standard handles (pipes or NUL) and
// nothing else, and a job object, so that a stop ends its whole tree and our
// own death takes every descendant with it. A thread per pipe feeds or
// drains it, so no child can stall on a full pipe whatever order it writes
// in; stdout reaches the caller on the caller's thread.
#include "platform/platform.h"
#include "platform/cmdline.h"
#include "platform/win32.h"

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

using win32::errorText;
using win32::Handle;
using win32::wide;

namespace {

// ---- the jobs of the children ---------------------------------------------

std::mutex gJobsLock;
std::vector<HANDLE> gRunning;     // children being waited for (their jobs)
std::vector<HANDLE> gLeftBehind;  // jobs whose child ended but left processes running

void track(std::vector<HANDLE>& list, HANDLE job) {
    std::lock_guard<std::mutex> lock(gJobsLock);
    list.push_back(job);
}

void untrack(std::vector<HANDLE>& list, HANDLE job) {
    std::lock_guard<std::mutex> lock(gJobsLock);
    list.erase(std::remove(list.begin(), list.end(), job), list.end());
}

// A job whose processes all die when its last handle closes: when we end,
// however we end, the system closes it.
Handle makeJob() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
    return job;
}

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

// ---- the streams ------------------------------------------------------------

HANDLE inheritable(HANDLE h) {
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return h;
}

Handle openNul(DWORD access) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
}

// Our end is never inheritable; the child's end becomes so only to be passed on.
bool makePipe(Handle& readEnd, Handle& writeEnd) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 1 << 16)) return false;
    readEnd.reset(r);
    writeEnd.reset(w);
    return true;
}

struct Pipes {
    Handle childIn, childOut, childErr;  // what the child gets
    Handle inWrite, outRead, errRead;    // ours
};

bool setUpPipes(const ChildSpec& proc, Pipes& p) {
    if (proc.in == Input::Feed) {
        if (!makePipe(p.childIn, p.inWrite)) return false;
    } else {
        p.childIn = openNul(GENERIC_READ);
    }
    if (proc.out != Output::Null) {
        if (!makePipe(p.outRead, p.childOut)) return false;
    } else {
        p.childOut = openNul(GENERIC_WRITE);
    }
    if (proc.err == ErrOutput::Capture) {
        if (!makePipe(p.errRead, p.childErr)) return false;
    } else if (proc.err == ErrOutput::ToOutput && proc.out != Output::Null) {
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), p.childOut.get(), GetCurrentProcess(), &dup, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return false;
        p.childErr.reset(dup);
    } else {
        p.childErr = openNul(GENERIC_WRITE);
    }
    return p.childIn && p.childOut && p.childErr;
}

// Chunks of stdout handed from the reader thread to the caller's thread.
struct Channel {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> chunks;
    size_t queued = 0;
    bool ended = false;
};

constexpr size_t kChunk = 1 << 16;
constexpr size_t kMaxQueued = 4 << 20;  // the reader waits for the caller beyond this

void readInto(HANDLE h, Channel& ch) {
    std::string buf(kChunk, '\0');
    DWORD got = 0;
    while (ReadFile(h, buf.data(), DWORD(buf.size()), &got, nullptr) && got > 0) {
        std::unique_lock<std::mutex> lock(ch.m);
        ch.cv.wait(lock, [&] { return ch.queued < kMaxQueued; });
        ch.chunks.emplace_back(buf.data(), got);
        ch.queued += got;
        ch.cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(ch.m);
    ch.ended = true;
    ch.cv.notify_all();
}

void readAll(HANDLE h, std::string& into) {
    std::string buf(kChunk, '\0');
    DWORD got = 0;
    while (ReadFile(h, buf.data(), DWORD(buf.size()), &got, nullptr) && got > 0) into.append(buf.data(), got);
}

// Closes `in` at the end, which is the child's end of input.
void feed(HANDLE in, const std::string& data) {
    for (size_t fed = 0; fed < data.size();) {
        DWORD wrote = 0;
        DWORD n = DWORD(std::min(data.size() - fed, kChunk));
        if (!WriteFile(in, data.data() + fed, n, &wrote, nullptr)) break;  // the child stopped reading
        fed += wrote;
    }
    CloseHandle(in);
}

// Splits stdout into lines on the caller's thread.
void deliver(const ChildSpec& proc, Channel& ch, ChildResult& r) {
    std::string partial;
    for (;;) {
        std::string chunk;
        {
            std::unique_lock<std::mutex> lock(ch.m);
            ch.cv.wait(lock, [&] { return !ch.chunks.empty() || ch.ended; });
            if (ch.chunks.empty()) break;
            chunk = std::move(ch.chunks.front());
            ch.chunks.pop_front();
            ch.queued -= chunk.size();
            ch.cv.notify_all();
        }
        if (proc.out != Output::Lines) {
            r.out += chunk;
            continue;
        }
        std::string_view rest(chunk);
        for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
            if (partial.empty()) {
                proc.onLine(rest.substr(0, nl + 1));
            } else {
                partial.append(rest.substr(0, nl + 1));
                proc.onLine(partial);
                partial.clear();
            }
        }
        partial.append(rest);
    }
    if (proc.out == Output::Lines && !partial.empty()) proc.onLine(partial);
}

// ---- starting ---------------------------------------------------------------

struct Started {
    Handle process, thread, job;
};

std::string start(const ChildSpec& proc, Pipes& p, Started& child, std::string& note) {
    std::wstring program;
    if (!win32::findProgram(proc.argv[0], program)) return errorText(ERROR_FILE_NOT_FOUND);
    std::string line, err;
    if (!windowsCommandLine(proc.argv, &line, &err)) return err;
    std::wstring cmd = wide(line);

    HANDLE handles[3] = {inheritable(p.childIn.get()), inheritable(p.childOut.get()), inheritable(p.childErr.get())};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return errorText(GetLastError());
    // Only these three are inherited, whatever else is inheritable in this process.
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                   nullptr)) {
        DWORD code = GetLastError();
        DeleteProcThreadAttributeList(attrs);
        return errorText(code);
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = handles[0];
    si.StartupInfo.hStdOutput = handles[1];
    si.StartupInfo.hStdError = handles[2];
    si.lpAttributeList = attrs;
    bool envChanged = false;
    std::wstring env = win32::environmentBlock(envChanged);
    // Suspended until it is in its job, so nothing it starts can escape. In a
    // group of its own: a Ctrl-C at the console is ours to handle, and we stop
    // the child; without a console, it opens no window.
    DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!GetConsoleWindow()) flags |= CREATE_NO_WINDOW;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                             envChanged ? env.data() : nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    if (!ok) return errorText(code);
    child.process.reset(pi.hProcess);
    child.thread.reset(pi.hThread);
    child.job = makeJob();
    // Where no job can be had (one nested in another before Windows 8), a
    // stop ends the child alone.
    if (!child.job) {
        note = "no job for " + proc.argv[0] + ": " + errorText(GetLastError()) + "; a stop ends it alone";
    } else if (!AssignProcessToJobObject(child.job.get(), pi.hProcess)) {
        note = "no job for " + proc.argv[0] + ": " + errorText(GetLastError()) + "; a stop ends it alone";
        child.job.reset();
    }
    return {};
}

}  // namespace

void win32::stopRunningChildren() {
    std::lock_guard<std::mutex> lock(gJobsLock);
    for (HANDLE h : gRunning) {
        if (!TerminateJobObject(h, 1)) TerminateProcess(h, 1);  // a process that is in no job of ours
    }
}

ChildResult runChild(const ChildSpec& proc) {
    ChildResult r;
    if (proc.argv.empty()) {
        r.error = "empty command";
        return r;
    }
    Pipes p;
    if (!setUpPipes(proc, p)) {
        r.pipeFailed = true;
        r.error = errorText(GetLastError());
        return r;
    }
    Started child;
    r.error = start(proc, p, child, r.note);
    p.childIn.reset();
    p.childOut.reset();
    p.childErr.reset();
    if (!r.error.empty()) return r;
    r.started = true;
    HANDLE stopHandle = child.job ? child.job.get() : child.process.get();
    track(gRunning, stopHandle);
    if (win32::stopRequested()) win32::stopRunningChildren();  // arrived just before the start
    ResumeThread(child.thread.get());
    child.thread.reset();

    std::thread writer, errReader, outReader;
    Channel ch;
    try {
        if (p.inWrite) {
            writer = std::thread(feed, p.inWrite.get(), std::cref(proc.input));
            p.inWrite.release();  // the writer closes it
        }
        if (p.errRead) errReader = std::thread(readAll, p.errRead.get(), std::ref(r.err));
        if (p.outRead) outReader = std::thread(readInto, p.outRead.get(), std::ref(ch));
    } catch (const std::system_error& e) {
        // Without a thread for each pipe the child could stall: it is ended instead.
        if (!TerminateJobObject(stopHandle, 1)) TerminateProcess(child.process.get(), 1);
        r.error = std::string("no thread for the child's pipes: ") + e.what();
    }
    // A time limit ends the whole tree, as a stop does; the reader threads
    // then see their pipes close.
    std::atomic<bool> timedOut{false};
    std::thread watchdog;
    if (proc.timeLimit > 0 && r.error.empty()) {
        HANDLE process = child.process.get();
        DWORD ms = DWORD(std::min(proc.timeLimit * 1000.0, double(INFINITE - 1)));
        watchdog = std::thread([process, ms, stopHandle, &timedOut] {
            if (WaitForSingleObject(process, ms) != WAIT_TIMEOUT) return;
            timedOut = true;
            if (!TerminateJobObject(stopHandle, 1)) TerminateProcess(process, 1);
        });
    }
    if (outReader.joinable()) deliver(proc, ch, r);
    for (std::thread* t : {&outReader, &errReader, &writer, &watchdog})
        if (t->joinable()) t->join();
    r.timedOut = timedOut;

    WaitForSingleObject(child.process.get(), INFINITE);
    untrack(gRunning, stopHandle);
    DWORD code = 0;
    if (!r.error.empty()) {
        // ended above, without its status
    } else if (!GetExitCodeProcess(child.process.get(), &code)) {
        r.error = errorText(GetLastError());
    } else if (r.timedOut) {
        // no status of its own, as after a stop
    } else if (win32::stopRequested()) {
        r.error = "stopped by " + interruptName();  // no status of its own, as after a signal
    } else {
        r.status = int(code);  // widened to signed: 0xC0000005 stays negative
    }
    // Something it started may live on (the ssh agent); it may run as long as
    // we do and dies with us when the system closes the job.
    if (child.job && activeProcesses(child.job.get()) > 0) track(gLeftBehind, child.job.release());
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
