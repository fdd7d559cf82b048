// Result mail: through an SMTP server with STARTTLS, or the `Mail` command.
#pragma once

#include <string>
#include <vector>

// Mails `text` to the recipients held by the config key `notifier`; nothing
// is sent when that key is empty.
void notify(const std::string& result, const std::string& text, const std::string& notifier);

// Submits `msg` to the SMTP server at host:port; returns an empty text when
// the server took the mail, else the error.
std::string SendMail(const std::string& addr, const std::string& from, const std::vector<std::string>& to,
                     const std::string& msg);
