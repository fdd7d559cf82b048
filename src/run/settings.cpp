#include "run/settings.h"

#include "run/configstore.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"

MailSettings mailSettings(const std::string& notifier) {
    return {cfg("notifyprefix"), cfg("client"), cfg(notifier), cfg("smtpserver"), cfg("smtpsender")};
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
    s.marker = proto::markerPath(s.backupdir, s.client);
    return s;
}
