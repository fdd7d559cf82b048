// POSIX has no event log of that kind: every log line goes to syslog
// through `logger` instead (logsink).
#include "platform/platform.h"
#include "platform/posix.h"

namespace platform {

bool hasEventLog() { return false; }

bool reportEvent(const std::string&, RunEvent, const std::string&, std::string* err) {
    return posix::fail(err, "no event log here: the lines go to syslog");
}

}  // namespace platform
