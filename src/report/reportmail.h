// The report by mail, through the SMTP client the backup runs use, or the
// `Mail` command when dunfeld.conf names no SMTP server.
#pragma once

#include <string>

#include "report/model.h"
#include "settings/dunfeldconf.h"

// "Quelmere report: " and the summary line, without control characters.
std::string reportSubject(const Fleet& fleet);

// Sends the text report to the blank-separated `recipients`.
[[nodiscard]] bool mailReport(const ServerConf& conf, const std::string& recipients, const Fleet& fleet,
                              std::string* err);
