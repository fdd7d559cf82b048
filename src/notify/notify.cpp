#include "notify/notify.h"

#include "logexec/logsink.h"
#include "platform/platform.h"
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
std::string mailCommand(const std::string& subject, const std::vector<std::string>& to, const std::string& text) {
    platform::ChildSpec proc;
    // After "--" and one argument each: a recipient is never an option of Mail's.
    proc.argv = {"Mail", "-s", subject, "--"};
    for (const auto& rcpt : to)
        if (!rcpt.empty()) proc.argv.push_back(rcpt);
    proc.in = platform::Input::Feed;
    proc.input = text;
    platform::ChildResult r = platform::runChild(proc);
    if (!r.started) return "notify via Mail failed: " + r.error;
    if (r.status != 0) return "notify via Mail failed: exit status " + std::to_string(r.status);
    return "";
}

}  // namespace

std::string notify(const MailSettings& mail, const std::string& result, const std::string& text) {
    dolog(1, "notice", "sending notification");
    const std::string subject = mail.notifyprefix + " " + result + ": " + mail.client;
    if (mail.recipients.empty()) return "";
    const std::vector<std::string> to = splitRecipients(mail.recipients);
    if (mail.smtpserver.empty()) return mailCommand(subject, to, text);
    // A mail that cannot be delivered is reported, never retried, and leaves
    // the outcome of the run alone.
    const std::string& from = mail.smtpsender;
    std::string err = sendMail(smtpAddress(mail.smtpserver), from, to, mailMessage(from, to.front(), subject, text));
    if (!err.empty()) dolog(0, "notice", "smtp failed: " + err);
    return "";
}
