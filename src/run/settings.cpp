#include "run/settings.h"

#include "run/configstore.h"

MailSettings mailSettings(const std::string& notifier) {
    return {cfg("notifyprefix"), cfg("client"), cfg(notifier), cfg("smtpserver"), cfg("smtpsender")};
}
