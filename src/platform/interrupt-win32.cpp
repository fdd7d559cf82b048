// Windows side of interruption: the console's Ctrl-C, Ctrl-Break, close,
// logoff and shutdown events, and the close request that Task Scheduler's
// End and taskkill send to a process's windows, all take one path: the event
// is kept for the run layer, which ends the run through its failure exit,
// and the stop event wakes whoever waits: the running child's loop stops its
// tree, and a pause in progress is cut short.
#include "platform/platform.h"
#include "platform/win32.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace platform {

namespace {

constexpr DWORD kCloseRequest = 0x100;  // beside the console's own event codes

std::atomic<DWORD> gEvent{0};  // the first event, plus one; 0 when none
std::atomic<bool> gHeld{false};
std::atomic<bool> gDeadline{false};  // a close, logoff or shutdown arrived

void arrive(DWORD type) {
    if (gHeld) return;
    DWORD none = 0;
    gEvent.compare_exchange_strong(none, type + 1);
    SetEvent(win32::stopEvent());
}

// A console program has no window of its own, so Task Scheduler's End and a
// taskkill without /F find none to send WM_CLOSE to: it gets a hidden one.
LRESULT CALLBACK onWindowMessage(HWND window, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_CLOSE:
        arrive(kCloseRequest);
        return 0;  // the window stays: the run ends by itself
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        if (!wp) return 0;
        gDeadline = true;
        arrive(lp & ENDSESSION_LOGOFF ? CTRL_LOGOFF_EVENT : CTRL_SHUTDOWN_EVENT);
        Sleep(INFINITE);  // the session ends when this returns: let the run clean up first
        return 0;
    default:
        return DefWindowProcW(window, msg, wp, lp);
    }
}

// The first window of a session makes Wine start its desktop process, which
// gets our standard error and lives on: a parent reading that pipe would
// wait for its end for ever. It gets none.
struct NoStdErrForTheDesktop {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    NoStdErrForTheDesktop() { SetStdHandle(STD_ERROR_HANDLE, nullptr); }
    ~NoStdErrForTheDesktop() { SetStdHandle(STD_ERROR_HANDLE, err); }
};

HWND makeHiddenWindow() {
    NoStdErrForTheDesktop guard;
    WNDCLASSW wc{};
    wc.lpfnWndProc = onWindowMessage;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"quelmere";
    if (!RegisterClassW(&wc)) return nullptr;
    return CreateWindowExW(0, wc.lpszClassName, L"quelmere", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                           wc.hInstance, nullptr);
}

void watchCloseRequests() {
    if (!makeHiddenWindow()) return;  // no desktop to make it on: console events still arrive
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
}

}  // namespace

BOOL WINAPI win32::onConsoleEvent(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) gDeadline = true;
    arrive(type);
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    // Close, logoff and shutdown end the process as soon as this returns (and
    // after a few seconds anyway): hold on so that the run can clean up.
    Sleep(INFINITE);
    return TRUE;
}

HANDLE win32::stopEvent() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

bool win32::stopRequested() { return gEvent != 0 && !gHeld; }

bool win32::interruptsHeld() { return gHeld; }

void installInterruptHandlers() {
    win32::stopEvent();
    SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl-C may have been disabled by our parent
    SetConsoleCtrlHandler(win32::onConsoleEvent, TRUE);
    try {
        std::thread(watchCloseRequests).detach();
    } catch (const std::system_error&) {
        // Without the window only a close request goes unseen; console events still arrive.
    }
}

bool interrupted() { return gEvent != 0; }

std::string interruptName() {
    switch (gEvent.load()) {
    case 0: return {};
    case CTRL_C_EVENT + 1: return "Ctrl-C";
    case CTRL_BREAK_EVENT + 1: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT + 1: return "console close";
    case CTRL_LOGOFF_EVENT + 1: return "logoff";
    case CTRL_SHUTDOWN_EVENT + 1: return "shutdown";
    case kCloseRequest + 1: return "close request";
    default: return "console event " + std::to_string(gEvent.load() - 1);
    }
}

void holdInterrupts() { gHeld = true; }

bool stopHasDeadline() { return gDeadline; }

}  // namespace platform
