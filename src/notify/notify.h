// Result mail: through an SMTP server with STARTTLS, or the `Mail` command.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// What a notification needs from the run's settings.
struct MailSettings {
    std::string notifyprefix;  // the subject's first word
    std::string client;        // the subject's last part
    std::string recipients;    // the value of notifyok or notifyerr
    std::string smtpserver;    // empty: the `Mail` command
    std::string smtpsender;
    bool requireTls = false;   // smtptls=require
    std::string smtpuser = {};      // empty: the sender address
    std::string smtppassword = {};  // empty: no AUTH
};

// With a password the client logs in (AUTH PLAIN, else LOGIN), and only
// over STARTTLS; `requireTls` refuses to send without STARTTLS.
struct SmtpAuth {
    bool requireTls = false;
    std::string user;
    std::string password;
};

// Mails `text` to the recipients; nothing is sent when there are none. An
// SMTP failure is logged and leaves the run alone; a failed `Mail` command
// comes back as the failure that must end the run (empty when none).
[[nodiscard]] std::string notify(const MailSettings& mail, const std::string& result, const std::string& text);
// The same message by the same route, but whatever keeps it from going out
// comes back, the SMTP route's failure too: a test message must say what
// happened. Empty when it went out (or there is no recipient).
[[nodiscard]] std::string sendTestMessage(const MailSettings& mail, const std::string& result, const std::string& text);

// Submits `msg` to the SMTP server at host:port; returns an empty text when
// the server took the mail, else the error.
[[nodiscard]] std::string sendMail(const std::string& addr, const std::string& from, const std::vector<std::string>& to,
                     const std::string& msg, const SmtpAuth& auth = {});

// ---- pieces of the above, kept apart for tests ------------------------------

// The recipients value split at every single blank; empty pieces stay.
std::vector<std::string> splitRecipients(const std::string& list);
// The server address to dial: a bare host name means port 25.
std::string smtpAddress(const std::string& smtpserver);
// The complete message: three header lines, an empty line, the body as is.
std::string mailMessage(const std::string& from, const std::string& to, const std::string& subject,
                        const std::string& body);
// The Date and Message-ID header lines of a message sent at `when` from
// `host`; `unique` tells apart messages of the same second.
std::string identityHeaders(std::chrono::system_clock::time_point when, const std::string& host,
                            unsigned long long unique);
// A sender without "@" qualified with the host's name (unchanged when the
// host is unknown).
std::string qualifiedSender(const std::string& sender, const std::string& host);
// The message as it travels after DATA: bare line feeds sent as CRLF, a
// leading dot doubled, the last line completed, and the closing ".".
std::string smtpData(const std::string& msg);
std::string base64(std::string_view data);
// The mechanisms an EHLO reply's AUTH line names (the reply's text lines,
// greeting first), upper-case.
std::vector<std::string> authMechanisms(const std::vector<std::string>& ehloLines);

// How long the SMTP client waits, in seconds: for the connection (name
// resolution included), and for each reply or each stalled send.
struct SmtpLimits {
    double connect = 30;
    double reply = 120;
};
extern SmtpLimits smtpLimits;
