// What the layers below the run get from the run's configuration: each takes
// its settings as a small struct and never reads `config` itself.
#pragma once

#include <string>

#include "notify/notify.h"
#include "winsnap/remotewin.h"

// The settings of one notification; `notifier` names the key that holds its
// recipients ("notifyok" or "notifyerr").
MailSettings mailSettings(const std::string& notifier);

// The SMTP password read from `smtppasswordfile` at start-up (and hidden from
// the log from then on); empty when none is set.
extern std::string smtpPassword;
// Reads it; the message that must end the run, or empty.
std::string loadSmtpPassword();

// The settings of the remote Windows routines.
WinSettings winSettings();
