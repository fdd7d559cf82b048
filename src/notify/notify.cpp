#include "notify/notify.h"

#include "logexec/logsink.h"

// Placeholder until the mail routes land: the run logs that it would notify.
void notify(const std::string&, const std::string&, const std::string&) {
    dolog(1, "notice", "sending notification");
}
