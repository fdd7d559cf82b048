// Private to the Windows side of the seam: text conversion at the system
// calls, handles, and the state that the console handler shares with the
// child starter. Nothing outside src/platform includes this but the Windows
// tests of the stop path.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform::win32 {

// Whether DLLs loaded after the start come from the system directory only.
bool dllSearchRestricted();

// UTF-8 inside the program, UTF-16 at every call into Windows.
std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
// The system's message for an error code, without its line end.
std::string errorText(DWORD code);

// What the SSL policy's verdict `code` on the certificate of `host` means,
// in words, with the code (tls-win32.cpp).
std::string certificateProblem(DWORD code, const std::string& host);

// Puts `why` into *err when err is not null; false, for `return fail(...)`.
inline bool fail(std::string* err, const std::string& why) {
    if (err) *err = why;
    return false;
}

// Owns one kernel handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : h_(other.release()) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr) {
        if (h_) CloseHandle(h_);
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }

private:
    HANDLE h_ = nullptr;
};

// The console's event handler. The system runs it on a new thread for each
// event; Wine delivers none, so tests call it the same way.
BOOL WINAPI onConsoleEvent(DWORD type);

// Set once a console event asked the run to stop (manual reset): a pause
// waits on it, so a stop cuts the pause short.
HANDLE stopEvent();
bool stopRequested();  // an event arrived and interruptions are not held
bool interruptsHeld();

// What a child is started with (program-win32.cpp): its program, found as
// CreateProcess finds one but never in the working directory, and its
// environment block (`changed` false: it inherits ours as it is).
bool findProgram(const std::string& name, std::wstring& found);
std::wstring environmentBlock(bool& changed);

// A child's standard handles (spawn-win32.cpp): its ends, closed here once it
// has started, and ours.
struct Pipes {
    Handle childIn, childOut, childErr;
    Handle inWrite, outRead, errRead;
};
// The pipes or null devices `proc` asks for; false with GetLastError's reason.
bool setUpPipes(const ChildSpec& proc, Pipes& p);

struct Started {
    Handle process, thread, job;  // no job where none could be had
    DWORD pid = 0;
};
// Starts `proc` suspended, in a process group and a job of its own, with the
// child's ends of `p`; empty, or why it could not start. `note` tells of a
// child that got no job.
std::string startChild(const ChildSpec& proc, Pipes& p, Started& child, std::string& note);

}  // namespace platform::win32
