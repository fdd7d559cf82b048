#include "run/timelimits.h"

#include "platform/platform.h"
#include "run/configstore.h"
#include "run/serverprotocol.h"

namespace {

bool gOwnRsyncSsh = false;  // RSYNC_RSH is the one set below, not the user's
long gConnectCap = 0;       // 0: no cap

// Keep-alives unanswered this many times in a row end the login.
constexpr int kAliveCount = 4;

struct Limit {
    const char* key;
    long fallback;
};
constexpr Limit kLimits[] = {{"steptimeout", proto::kStepSeconds},
                             {"connecttimeout", proto::kConnectSeconds},
                             {"aliveinterval", proto::kAliveSeconds},
                             {"iotimeout", proto::kIoSeconds}};

bool validSeconds(const std::string& v) {
    return !v.empty() && v.size() <= 6 && v.find_first_not_of("0123456789") == std::string::npos && std::stol(v) > 0;
}

// A whole number of seconds from 1 up; anything else gives the default, so a
// mistyped value can neither switch a limit off nor reach a command line.
long seconds(const std::string& key) {
    for (const auto& limit : kLimits)
        if (key == limit.key) return validSeconds(cfg(key)) ? std::stol(cfg(key)) : limit.fallback;
    return 0;
}

}  // namespace

long settingNumber(const std::string& key, long fallback) {
    return validSeconds(cfg(key)) ? std::stol(cfg(key)) : fallback;
}

double stepLimit() { return double(seconds("steptimeout")); }

long ioLimit() { return seconds("iotimeout"); }

std::vector<std::string> limitNotices() {
    std::vector<std::string> notices;
    for (const auto& limit : kLimits)
        if (!validSeconds(cfg(limit.key)))
            notices.push_back(std::string(limit.key) + " \"" + cfg(limit.key) +
                              "\" is not a whole number of seconds from 1 to 999999: using " +
                              std::to_string(limit.fallback));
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
