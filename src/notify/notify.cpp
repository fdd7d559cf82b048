#include "notify/notify.h"

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "util/text.h"

std::vector<std::string> splitRecipients(const std::string& list) { return splitAt(list, ' '); }

std::string smtpAddress(const std::string& smtpserver) {
    if (smtpserver.find(':') != std::string::npos) return smtpserver;
    return smtpserver + ":25";
}

std::string mailMessage(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& body) {
    return "From: Backup <" + from + ">\r\n" + "To: <" + to + ">\r\n" + "Subject: " + subject + "\r\n\r\n" + body;
}

namespace {

// The `Mail` command gets the body on its standard input, fed while it runs.
void mailCommand(const std::string& subject, const std::vector<std::string>& to, const std::string& text) {
    platform::ChildSpec proc;
    proc.argv = {"Mail", "-s", subject, join(to, ", ")};
    proc.in = platform::Input::Feed;
    proc.input = text;
    platform::ChildResult r = platform::runChild(proc);
    // fatal sends the failure notice at most once, so this cannot recurse.
    if (!r.started) fatal("notify via Mail failed: " + r.error);
    if (r.status != 0) fatal("notify via Mail failed: exit status " + std::to_string(r.status));
}

}  // namespace

void notify(const std::string& result, const std::string& text, const std::string& notifier) {
    dolog(1, "notice", "sending notification");
    const std::string subject = cfg("notifyprefix") + " " + result + ": " + cfg("client");
    const std::string& list = cfg(notifier);
    if (list.empty()) return;
    const std::vector<std::string> to = splitRecipients(list);
    if (!isSet("smtpserver")) {
        mailCommand(subject, to, text);
        return;
    }
    // A mail that cannot be delivered is reported, never retried, and leaves
    // the outcome of the run alone.
    const std::string& from = cfg("smtpsender");
    std::string err = sendMail(smtpAddress(cfg("smtpserver")), from, to, mailMessage(from, to.front(), subject, text));
    if (!err.empty()) dolog(0, "notice", "smtp failed: " + err);
}
