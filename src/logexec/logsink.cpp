#include "logexec/logsink.h"

#include "platform/platform.h"

int debuglevel = 0;
std::vector<std::string> logavoid;
std::string logText;
std::FILE* logfile = nullptr;

std::string maskSecrets(std::string text) {
    static const std::string hidden = "(hidden)";
    for (const auto& secret : logavoid) {
        if (secret.empty()) continue;
        size_t pos = 0;
        while ((pos = text.find(secret, pos)) != std::string::npos) {
            text.replace(pos, secret.size(), hidden);
            pos += hidden.size();
        }
    }
    return text;
}

namespace {

LogSettings gSettings;

// Every line of `text` (which ends in a line feed) after `stamp` and a blank.
std::string stamped(const std::string& stamp, const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        out += stamp + " ";
        out.append(text, start, end - start);
        start = end;
    }
    return out;
}

void writeLine(std::FILE* f, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
}

void toSyslog(const std::string& prio, const std::string& text) {
    std::string tag = gSettings.logprefix;
    if (!gSettings.initiatorfor.empty()) tag += " " + gSettings.initiatorfor;
    platform::ChildSpec proc;
    // "--": a line such as "-f FILE" is text, never an option of logger's.
    proc.argv = {"logger", "-t", tag, "-p", "daemon." + prio, "--", text};
    // Best effort: a logger that fails must not stop the run, nor log about itself.
    (void)platform::runChild(proc);
}

}  // namespace

void setLogSettings(const LogSettings& settings) { gSettings = settings; }

void logEvent(platform::RunEvent kind, const std::string& text) {
    if (gSettings.syslog != "true" || !platform::hasEventLog()) return;
    // Best effort, like logger: an event log that refuses must not stop the run.
    (void)platform::reportEvent(kEventSource, kind, maskSecrets(text), nullptr);
}

void dolog(int level, const std::string& prio, const std::string& text) {
    if (level > debuglevel) return;
    std::string masked = maskSecrets(text);
    std::string line = masked + "\n";
    writeLine(stdout, line);
    // The file keeps each line's time; standard output and the mail stay
    // as they were (a service journal stamps its own, the mail has a Date).
    if (logfile) writeLine(logfile, stamped(platform::localTimeWithOffset(), line));
    logText += line;
    if (gSettings.syslog != "true") return;
    // The event log takes the outcome (logEvent) and the error lines, not
    // every line of the run.
    if (!platform::hasEventLog()) toSyslog(prio, masked);
    else if (prio == "err") (void)platform::reportEvent(kEventSource, platform::RunEvent::ErrorLine, masked, nullptr);
}
