// The one log function: standard output, the run's log file, the in-memory
// log of the run and, when configured, the system log: `logger`, or on
// Windows the Event Log.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"

extern int debuglevel;                 // lines with a higher level are dropped
extern std::vector<std::string> logavoid;  // texts shown as "(hidden)"
extern std::string logText;            // every line of the run; the failure mail's body
extern std::FILE* logfile;             // the run's open log file, or null

// What the system log route reads, as the configuration holds it: `syslog`
// (only the exact text "true" turns it on), the tag's `logprefix` and
// `initiatorfor`. Off until the run layer tells it.
struct LogSettings {
    std::string syslog;
    std::string logprefix;
    std::string initiatorfor;
};
void setLogSettings(const LogSettings& settings);

void dolog(int level, const std::string& prio, const std::string& text);

// Where the system has an event log (Windows), with `syslog` "true": the
// run's start and outcome, under the source "quelmere". Elsewhere the log
// lines themselves went to syslog, and this does nothing.
constexpr const char* kEventSource = "quelmere";
void logEvent(platform::RunEvent kind, const std::string& text);

// Every occurrence of every `logavoid` entry replaced by "(hidden)".
std::string maskSecrets(std::string text);
