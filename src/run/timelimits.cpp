#include "run/timelimits.h"

#include "platform/platform.h"
#include "run/configstore.h"
#include "run/serverprotocol.h"

namespace {

// Keep-alives unanswered this many times in a row end the login.
constexpr int kAliveCount = 4;

// A whole number of seconds from 1 up; anything else gives the default, so a
// mistyped value can neither switch a limit off nor reach ssh's command line.
long seconds(const std::string& key, long fallback) {
    const std::string& v = cfg(key);
    if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return fallback;
    long n = std::stol(v);
    return n > 0 ? n : fallback;
}

}  // namespace

double stepLimit() { return double(seconds("steptimeout", proto::kStepSeconds)); }

Argv sshLimitOptions() {
    return {"-o", "ConnectTimeout=" + std::to_string(seconds("connecttimeout", proto::kConnectSeconds)),
            "-o", "ServerAliveInterval=" + std::to_string(seconds("aliveinterval", proto::kAliveSeconds)),
            "-o", "ServerAliveCountMax=" + std::to_string(kAliveCount)};
}

void limitRsyncSsh() {
    if (!platform::getEnv("RSYNC_RSH").value_or("").empty()) return;
    std::string rsh = "ssh";
    for (const auto& o : sshLimitOptions()) rsh += " " + o;
    // Not set, rsync's ssh runs without these limits; the step's own time limit still holds.
    (void)platform::setEnv("RSYNC_RSH", rsh, nullptr);
}
