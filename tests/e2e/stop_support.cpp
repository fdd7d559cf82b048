#include "e2e/stop_support.h"

#include <csignal>
#include <sstream>

#include "platform/platform.h"

namespace e2e {

long long readPid(const fs::path& file) {
    std::istringstream in(readFile(file));
    long long pid = -1;
    in >> pid;
    return in ? pid : -1;
}

bool running(long long pid) {
    if (pid <= 0) return false;
    // The state follows the command name in parentheses; Z is a zombie.
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

bool gone(long long pid, double seconds) {
    for (double waited = 0; waited < seconds; waited += 0.05) {
        if (!running(pid)) return true;
        platform::sleepSeconds(0.05);
    }
    return !running(pid);
}

// The test's own kill: the program's killProcess ends only processes of its
// run, and these are the server's or a finished run's.
void endProcess(long long pid) {
    if (pid > 0) (void)::kill(pid_t(pid), SIGKILL);  // it may have ended by itself
}

}  // namespace e2e
