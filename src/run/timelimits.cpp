#include "run/timelimits.h"

#include "platform/platform.h"
#include "run/configstore.h"

namespace {

bool gOwnRsyncSsh = false;  // RSYNC_RSH is the one set below, not the user's
long gConnectCap = 0;       // 0: no cap

// Keep-alives unanswered this many times in a row end the login.
constexpr int kAliveCount = 4;

// The settings that are whole numbers, with the least each may be (busywait=0:
// no waiting for a busy server; loginspread=0: tries one after another).
// Anything else gives the default from the settings table, so that a
// mistyped value can neither switch a limit off nor reach a command line.
struct Number {
    const char* key;
    long least;
    const char* unit;
};
constexpr Number kNumbers[] = {{"steptimeout", 1, "seconds"},   {"connecttimeout", 1, "seconds"},
                               {"aliveinterval", 1, "seconds"}, {"iotimeout", 1, "seconds"},
                               {"logintries", 1, "tries"},      {"loginspread", 0, "seconds"},
                               {"transfertries", 1, "tries"},   {"busywait", 0, "seconds"}};
constexpr long kMost = 999999;

const Number* numberOf(const std::string& key) {
    for (const auto& n : kNumbers)
        if (key == n.key) return &n;
    return nullptr;
}

bool valid(const Number& n, const std::string& v) {
    return !v.empty() && v.size() <= 6 && v.find_first_not_of("0123456789") == std::string::npos &&
           std::stol(v) >= n.least;
}

long defaultOf(const std::string& key) {
    for (const auto& [k, v] : configDefaults())
        if (k == key) return std::stol(v);
    return 0;
}

long seconds(const std::string& key) { return settingNumber(key); }

}  // namespace

long settingNumber(const std::string& key) {
    const Number* n = numberOf(key);
    return n && valid(*n, cfg(key)) ? std::stol(cfg(key)) : defaultOf(key);
}

double stepLimit() { return double(seconds("steptimeout")); }

long ioLimit() { return seconds("iotimeout"); }

std::vector<std::string> limitNotices() {
    std::vector<std::string> notices;
    for (const auto& n : kNumbers)
        if (!valid(n, cfg(n.key)))
            notices.push_back(std::string(n.key) + " \"" + cfg(n.key) + "\" is not a whole number of " + n.unit +
                              " from " + std::to_string(n.least) + " to " + std::to_string(kMost) + ": using " +
                              std::to_string(defaultOf(n.key)));
    return notices;
}

void capConnectSeconds(long seconds) { gConnectCap = seconds; }

Argv sshLimitOptions() {
    long connect = seconds("connecttimeout");
    if (gConnectCap > 0 && connect > gConnectCap) connect = gConnectCap;
    return {"-o", "ConnectTimeout=" + std::to_string(connect),
            "-o", "ServerAliveInterval=" + std::to_string(seconds("aliveinterval")),
            "-o", "ServerAliveCountMax=" + std::to_string(kAliveCount)};
}

void limitRsyncSsh() {
    if (!platform::getEnv("RSYNC_RSH").value_or("").empty()) return;
    std::string rsh = "ssh";
    for (const auto& o : sshLimitOptions()) rsh += " " + o;
    // Not set, rsync's ssh runs without these limits; the step's own time limit still holds.
    gOwnRsyncSsh = platform::setEnv("RSYNC_RSH", rsh, nullptr);
}

void shareRsyncSsh(const Argv& options) {
    if (!gOwnRsyncSsh) return;
    std::string rsh = platform::getEnv("RSYNC_RSH").value_or("");
    for (const auto& o : options) rsh += " " + o;
    // Not set, rsync's ssh logs in on its own.
    (void)platform::setEnv("RSYNC_RSH", rsh, nullptr);
}
