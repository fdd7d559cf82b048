// What the layers below the run get from the run's configuration: each takes
// its settings as a small struct and never reads `config` itself.
#pragma once

#include <string>

#include "notify/notify.h"
#include "winsnap/remotewin.h"

// The settings of one notification; `notifier` names the key that holds its
// recipients ("notifyok" or "notifyerr").
MailSettings mailSettings(const std::string& notifier);

// The settings of the remote Windows routines.
WinSettings winSettings();
