// Windows: starting one child with its three standard handles and nothing
// else, suspended until it is in a job of its own, so nothing it starts can
// escape a stop.
#include "platform/platform.h"
#include "platform/cmdline.h"
#include "platform/win32.h"

#include <vector>

namespace platform::win32 {

namespace {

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

// Only the three handles in `handles` are inherited, whatever else is
// inheritable in this process.
std::string createSuspended(const std::wstring& program, std::wstring& cmd, HANDLE (&handles)[3],
                            PROCESS_INFORMATION& pi) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrBuf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return errorText(GetLastError());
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
    std::wstring env = environmentBlock(envChanged);
    // In a group of its own: a Ctrl-C at the console is ours to handle, and a
    // stop sends the child's group a Ctrl-Break; without a console, it opens
    // no window.
    DWORD flags = CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (!GetConsoleWindow()) flags |= CREATE_NO_WINDOW;
    BOOL ok = CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, flags,
                             envChanged ? env.data() : nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attrs);
    return ok ? std::string() : errorText(code);
}

}  // namespace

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

std::string startChild(const ChildSpec& proc, Pipes& p, Started& child, std::string& note) {
    std::wstring program;
    if (!findProgram(proc.argv[0], program)) return errorText(ERROR_FILE_NOT_FOUND);
    std::string line, err;
    if (!windowsCommandLine(proc.argv, &line, &err)) return err;
    std::wstring cmd = wide(line);
    HANDLE handles[3] = {inheritable(p.childIn.get()), inheritable(p.childOut.get()), inheritable(p.childErr.get())};
    PROCESS_INFORMATION pi{};
    if (std::string why = createSuspended(program, cmd, handles, pi); !why.empty()) return why;
    child.process.reset(pi.hProcess);
    child.thread.reset(pi.hThread);
    child.pid = pi.dwProcessId;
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

}  // namespace platform::win32
