/*
 * Turns configuration keys into the small structs that the notification and remote-Windows layers
 * take, and keeps the SMTP password read from its own file. mailSettings copies whatever
 * smtpPassword holds when it is called, so loadSmtpPassword must run first.
 */
#include "run/settings.h"

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"

// Empty until loadSmtpPassword succeeds.
std::string smtpPassword;

MailSettings mailSettings(const std::string& notifier) {
    MailSettings m;
    m.notifyprefix = cfg("notifyprefix");
    m.client = cfg("client");
    m.recipients = cfg(notifier);
    m.smtpserver = cfg("smtpserver");
    m.smtpsender = cfg("smtpsender");
    // Any other value, including "auto" or an empty one, leaves TLS not required.
    m.requireTls = cfg("smtptls") == "require";
    m.smtpuser = cfg("smtpuser");
    m.smtppassword = smtpPassword;
    return m;
}

std::string loadSmtpPassword() {
    // Cleared first, so a failed read never leaves an earlier password in place.
    smtpPassword.clear();
    if (!isSet("smtppasswordfile")) return "";
    const std::string& path = cfg("smtppasswordfile");
    std::string text, err;
    if (!platform::readSecretFile(path, &text, &err)) return "refusing smtppasswordfile " + path + ": " + err;
    // The first line; its line end is no part of the password.
    text = text.substr(0, text.find('\n'));
    // A file written with Windows line ends reads "secret\r\n"; the find and this pop together
    // leave "secret".
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) return "refusing smtppasswordfile " + path + ": its first line is empty";
    smtpPassword = text;
    logavoid.push_back(text);
    return "";
}

WinSettings winSettings() {
    WinSettings s;
    s.initiatorfor = cfg("initiatorfor");
    s.client = cfg("client");
    s.drives = cfg("drives");
    s.share = cfg("share");
    s.shareuser = cfg("shareuser");
    s.sharepassword = cfg("sharepassword");
    s.tag = cfg("tag");
    s.vshadow = cfg("vshadow");
    s.backupdir = cfg("backupdir");
    s.standalone = isStandalone;
    // This is the same path that markerCommand touches on the server, built from the same
    // backupdir and client.
    s.marker = proto::markerPath(s.backupdir, s.client);
    return s;
}
