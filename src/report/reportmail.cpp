/*
 * Mails the text report, with its subject from reportSubject and its body from renderText. With no
 * SMTP server configured the body is piped to the Mail command. Otherwise a message with identity
 * headers is built and handed to sendMail, logging in when a user or password file is set.
 * Failures come back as text in *err, and the boolean result is just whether *err ended up empty.
 */
#include "report/reportmail.h"

#include <chrono>
#include <random>

#include "notify/notify.h"
#include "platform/platform.h"
#include "report/render.h"
#include "util/text.h"

std::string reportSubject(const Fleet& fleet) {
    std::string s = "Quelmere report: " + fleet.summary;
    // A longer subject keeps 157 characters and gains "...", so it is never longer than 160.
    if (s.size() > 160) s = s.substr(0, 157) + "...";
    // Control bytes below 0x20, and DEL, become '?', so a summary cannot break the header line.
    for (char& ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    return s;
}

bool mailReport(const ServerConf& conf, const std::string& recipients, const Fleet& fleet, std::string* err) {
    std::vector<std::string> to = splitRecipients(trim(recipients));
    const std::string subject = reportSubject(fleet), body = renderText(fleet);
    if (conf.smtpserver.empty()) {
        platform::ChildSpec proc;
        proc.argv = {"Mail", "-s", subject, join(to, ", ")};
        proc.in = platform::Input::Feed;
        proc.input = body;
        platform::ChildResult r = platform::runChild(proc);
        if (!r.started) *err = "Mail failed: " + r.error;
        else if (r.status != 0) *err = "Mail failed: exit status " + std::to_string(r.status);
        // Success is read off *err alone, so callers must pass it empty.
        return err->empty();
    }
    // As the clients' mails: a qualified sender, Date and Message-ID, and a
    // login over STARTTLS where the server wants one.
    std::string host;
    // Without a host name, the sender and the identity headers are built from an empty host.
    if (!platform::hostName(&host, nullptr)) host.clear();
    const std::string from = qualifiedSender(conf.smtpsender, host);
    const std::string msg = identityHeaders(std::chrono::system_clock::now(), host, std::random_device{}()) +
                            mailMessage(from, to.front(), subject, body);
    SmtpAuth auth;
    if (!conf.smtpuser.empty() || !conf.smtppasswordfile.empty()) {
        // A login is wanted when either setting is given; with no user, the sender address is the
        // login name.
        auth.user = conf.smtpuser.empty() ? from : conf.smtpuser;
        auth.requireTls = true;
        std::string why;
        // A user without a password file fails here with "not set", before any connection is
        // tried.
        if (conf.smtppasswordfile.empty() || !platform::readSecretFile(conf.smtppasswordfile, &auth.password, &why)) {
            *err = "cannot read the SMTP password from smtppasswordfile " + conf.smtppasswordfile + ": " +
                   (why.empty() ? "not set" : why);
            return false;
        }
        // Surrounding whitespace, such as a trailing newline in the file, would otherwise be part
        // of the password.
        auth.password = trim(auth.password);
    }
    *err = sendMail(smtpAddress(conf.smtpserver), from, to, msg, auth);
    if (!err->empty()) *err = "smtp failed: " + *err;
    return err->empty();
}
