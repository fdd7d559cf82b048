/*
 * Holds the program's name and argv[0] in file-level strings that every message uses. note writes
 * "NAME: text" to standard error, ok writes the answer to standard output, and syslogWarning runs
 * logger to reach the system log. Each stream is flushed after its line, so lines keep their order
 * next to a child's output.
 */
#include "server/serverlog.h"

#include <cstdio>

#include "platform/platform.h"

namespace server {

namespace {
std::string gName = "dunfeld";
std::string gInvokedAs;
}

void setInvokedAs(const std::string& argv0) { gInvokedAs = argv0; }
const std::string& invokedAs() { return gInvokedAs; }

void setProgramName(const std::string& name) { gName = name; }
const std::string& programName() { return gName; }

void note(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", gName.c_str(), text.c_str());
    std::fflush(stderr);
}

int failed(const std::string& text) {
    note(text);
    return 1;
}

int ok() {
    std::fputs("OK\n", stdout);
    std::fflush(stdout);
    return 0;
}

void syslogWarning(const std::string& text) {
    platform::ChildSpec logger;
    // The -- ends logger's options, so text starting with a dash is logged as text.
    logger.argv = {"logger", "-p", "auth.warning", "-t", gName, "--", text};
    (void)platform::runChild(logger);  // without a system log the line is lost, as every other
}

}  // namespace server
