// POSIX side of the process-wide facts: host name, local time, clock and
// pauses, environment, arguments and the exit; and the small helpers the
// other POSIX files share.
#include "platform/platform.h"
#include "platform/posix.h"
#include "platform/realclock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace platform {

std::string posix::errorText(int err) { return std::strerror(err); }

double posix::monotonic() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::vector<std::string> programArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + std::min(argc, 1), argv + argc);
}

std::string installDataDir() { return {}; }

bool hostName(std::string* name, std::string* err) {
    char buf[256];
    if (gethostname(buf, sizeof buf) != 0) return posix::fail(err, posix::errorText(errno));
    buf[sizeof buf - 1] = '\0';
    *name = buf;
    return true;
}

std::string timeStamp() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

std::string localTimeWithOffset() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return formatLocalTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff);
}

double realclock::now() { return posix::monotonic(); }

void realclock::pause(double seconds) {
    // A stop request cuts a pause short, also one that came before it, so the
    // run ends without waiting it out; the pauses of the final cleanup (when
    // stopSignal() is 0 again) take their full time.
    if (seconds <= 0) return;
    timespec left{time_t(seconds), long((seconds - double(time_t(seconds))) * 1e9)};
    while (posix::stopSignal() == 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

std::optional<std::string> getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return v;
}

bool setEnv(const std::string& name, const std::string& value, std::string* err) {
    if (setenv(name.c_str(), value.c_str(), 1) != 0) return posix::fail(err, posix::errorText(errno));
    return true;
}

char listSeparator() { return ':'; }

bool sshSharesLogins() { return true; }

bool stdinIsTerminal() { return ::isatty(0) == 1; }

char pathSeparator() { return '/'; }

void exitProcess(int status) {
    std::fflush(nullptr);
    std::exit(status);
}


}  // namespace platform
