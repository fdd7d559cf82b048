/*
 * Builds the result mail and hands it to one of two routes. With no recipients nothing is sent.
 * With no SMTP server the `Mail` command gets the body on its standard input. Otherwise Date and
 * Message-ID headers are put before From, To and Subject, and sendMail submits the message. notify
 * and sendTestMessage share deliver and differ only in an SMTP failure: notify logs it and returns
 * empty, while the test returns it.
 */
#include "notify/notify.h"

#include <cstdio>
#include <random>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "util/text.h"

// Doubled blanks give empty pieces: "a  b" yields "a", "", "b".
std::vector<std::string> splitRecipients(const std::string& list) { return splitAt(list, ' '); }

std::string smtpAddress(const std::string& smtpserver) {
    // Any colon counts as a port already given: "mail:587" stays, "mail" becomes "mail:25".
    if (smtpserver.find(':') != std::string::npos) return smtpserver;
    return smtpserver + ":25";
}

std::string mailMessage(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& body) {
    // The body is appended unchanged; line endings and leading dots are handled later, when the
    // message is sent.
    return "From: Backup <" + from + ">\r\n" + "To: <" + to + ">\r\n" + "Subject: " + subject + "\r\n\r\n" + body;
}

// Formats `when` in UTC. c_encoding() counts from 0 for Sunday, which matches dayNames, and months
// are numbered 1 to 12, hence the minus one.
std::string identityHeaders(std::chrono::system_clock::time_point when, const std::string& host,
                            unsigned long long unique) {
    using namespace std::chrono;
    static const char* const dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto secs = floor<seconds>(when);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{secs - day};
    char date[64], id[96];
    std::snprintf(date, sizeof date, "%s, %u %s %d %02d:%02d:%02d +0000", dayNames[weekday{day}.c_encoding()],
                  unsigned(ymd.day()), months[unsigned(ymd.month()) - 1], int(ymd.year()), int(tod.hours().count()),
                  int(tod.minutes().count()), int(tod.seconds().count()));
    // Seconds since the epoch, a dot, then `unique` as 16 hex digits: 255 gives
    // "00000000000000ff".
    std::snprintf(id, sizeof id, "%lld.%016llx", (long long)secs.time_since_epoch().count(), unique);
    return std::string("Date: ") + date + "\r\nMessage-ID: <" + id + "@" + (host.empty() ? "localhost" : host) + ">\r\n";
}

std::string qualifiedSender(const std::string& sender, const std::string& host) {
    // "backup" with host "srv" becomes "backup@srv"; an address already holding "@", or an empty
    // host, is returned unchanged.
    if (sender.find('@') != std::string::npos || host.empty()) return sender;
    return sender + "@" + host;
}

namespace {

// The `Mail` command gets the body on its standard input, fed while it runs.
std::string mailCommand(const std::string& subject, const std::vector<std::string>& to, const std::string& text) {
    platform::ChildSpec proc;
    // After "--" and one argument each: a recipient is never an option of Mail's.
    proc.argv = {"Mail", "-s", subject, "--"};
    // Empty recipients, left by doubled blanks in the list, are skipped.
    for (const auto& rcpt : to)
        if (!rcpt.empty()) proc.argv.push_back(rcpt);
    proc.in = platform::Input::Feed;
    proc.input = text;
    platform::ChildResult r = platform::runChild(proc);
    // An empty return means the command started and exited with status 0.
    if (!r.started) return "notify via Mail failed: " + r.error;
    if (r.status != 0) return "notify via Mail failed: exit status " + std::to_string(r.status);
    return "";
}

// Sends the message; what kept it from going out, with `smtpFailed` telling
// a failure of the SMTP route from one of the `Mail` command.
std::string deliver(const MailSettings& mail, const std::string& result, const std::string& text, bool* smtpFailed) {
    *smtpFailed = false;
    // For example "<notifyprefix> <result>: <client>".
    const std::string subject = mail.notifyprefix + " " + result + ": " + mail.client;
    if (mail.recipients.empty()) return "";
    const std::vector<std::string> to = splitRecipients(mail.recipients);
    if (mail.smtpserver.empty()) return mailCommand(subject, to, text);
    std::string host;
    // When the host name is unknown, the sender stays unqualified and the Message-ID falls back to
    // "localhost".
    if (!platform::hostName(&host, nullptr)) host.clear();  // the sender then stays as configured
    const std::string from = qualifiedSender(mail.smtpsender, host);
    // Only the first recipient appears in the To header; every recipient still gets a RCPT
    // command. random_device yields an unsigned int, widened to serve as `unique`.
    const std::string msg = identityHeaders(std::chrono::system_clock::now(), host, std::random_device{}()) +
                            mailMessage(from, to.front(), subject, text);
    // Without a configured user, the login name is the qualified sender address.
    const SmtpAuth auth{mail.requireTls, mail.smtpuser.empty() ? from : mail.smtpuser, mail.smtppassword};
    std::string err = sendMail(smtpAddress(mail.smtpserver), from, to, msg, auth);
    *smtpFailed = !err.empty();
    return err;
}

}  // namespace

std::string notify(const MailSettings& mail, const std::string& result, const std::string& text) {
    dolog(1, "notice", "sending notification");
    // A mail that cannot be delivered is reported, never retried, and leaves
    // the outcome of the run alone.
    bool smtpFailed = false;
    std::string err = deliver(mail, result, text, &smtpFailed);
    // A `Mail` failure, or an empty result, goes back to the caller; an SMTP failure is logged and
    // swallowed.
    if (!smtpFailed) return err;
    dolog(0, "notice", "smtp failed: " + err);
    return "";
}

// Unlike notify, nothing is logged here, and every failure is returned.
std::string sendTestMessage(const MailSettings& mail, const std::string& result, const std::string& text) {
    bool smtpFailed = false;
    return deliver(mail, result, text, &smtpFailed);
}
