// The event ids of the run's events, the same wherever the log is read: an
// administrator's filter names them.
#include "platform/platform.h"

namespace platform {

unsigned long eventId(RunEvent kind) {
    switch (kind) {
    case RunEvent::Started: return 1;
    case RunEvent::Succeeded: return 2;
    case RunEvent::Failed: return 3;
    case RunEvent::Interrupted: return 4;
    case RunEvent::ErrorLine: break;
    }
    return 10;
}

}  // namespace platform
