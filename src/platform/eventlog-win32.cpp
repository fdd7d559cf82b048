// Windows side of the system log: the run's outcome and its error lines go
// to the Application log through ReportEventW, under an event id per kind.
#include "platform/platform.h"
#include "platform/win32.h"

namespace platform {

using win32::errorText;
using win32::fail;
using win32::wide;

namespace {

WORD eventType(RunEvent kind) {
    switch (kind) {
    case RunEvent::Started:
    case RunEvent::Succeeded:
        return EVENTLOG_INFORMATION_TYPE;
    case RunEvent::Interrupted:
        return EVENTLOG_WARNING_TYPE;
    case RunEvent::Failed:
    case RunEvent::ErrorLine:
        break;
    }
    return EVENTLOG_ERROR_TYPE;
}

}  // namespace

bool hasEventLog() { return true; }

bool reportEvent(const std::string& source, RunEvent kind, const std::string& text, std::string* err) {
    // An unregistered source still reaches the Application log; the installer
    // registers it so that the viewer shows the text without a complaint.
    HANDLE log = RegisterEventSourceW(nullptr, wide(source).c_str());
    if (!log) return fail(err, errorText(GetLastError()));
    const std::wstring line = wide(text);
    LPCWSTR strings[] = {line.c_str()};
    BOOL ok = ReportEventW(log, eventType(kind), 0, eventId(kind), nullptr, 1, 0, strings, nullptr);
    const DWORD code = GetLastError();
    DeregisterEventSource(log);
    return ok || fail(err, errorText(code));
}

}  // namespace platform
