#include "protocol/logins.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>

#include "util/text.h"

namespace proto {

namespace {

// Turned away for good: a retry would only be turned away again.
bool refusedForGood(const std::string& err) {
    return holdsAny(err, {"Permission denied", "Host key verification failed", "HOST IDENTIFICATION HAS CHANGED",
                          "Too many authentication failures", "refused:"});
}

}  // namespace

double backoffPause(const RetryPlan& plan, int retry, double unit) {
    if (plan.tries < 2 || retry < 1) return 0;
    // Four times the pause before: the first comes within seconds (a server
    // turns many away only in the first seconds of a burst, and those who
    // come back soon find it free), the last ones wait long. Measured with
    // 64 clients at once, a tripling left them waiting half a minute longer.
    constexpr double kGrowth = 4;
    double all = 0;
    for (int r = 1; r < plan.tries; ++r) all += std::pow(kGrowth, r - 1);
    return plan.spread * std::pow(kGrowth, retry - 1) / all * (0.5 + unit);
}

double randomUnit() {
    static std::mt19937_64 gen = [] {
        std::random_device device;
        // The clock too: a random device may give the same numbers on every start.
        std::seed_seq seed{std::uint64_t(device()), std::uint64_t(device()),
                           std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()),
                           std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count())};
        return std::mt19937_64(seed);
    }();
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

bool loginNeverReached(int code, const std::string& err) {
    // rsync reports its ssh's failure as 255, or 12 when the stream ended at once.
    if ((code != 255 && code != 12) || refusedForGood(err)) return false;
    return holdsAny(err, {"kex_exchange_identification", "ssh_exchange_identification", "banner exchange",
                          "Connection refused", "Connection timed out", "No route to host", "Network is unreachable",
                          "Temporary failure in name resolution", "session request failed"}) ||
           // "Connection closed by HOST port N" before the login; after it ssh says "Connection to HOST closed".
           (holdsAny(err, {"Connection closed by ", "Connection reset by "}) && holdsAny(err, {" port "}));
}

bool transferCut(int code, const std::string& err) {
    const bool cutCode = code == 10 || code == 12 || code == 30 || code == 35 || code == 255;
    // Nothing received: the other side never began (no rsync there, say).
    return cutCode && !refusedForGood(err) && err.find("(0 bytes received so far)") == std::string::npos;
}

}  // namespace proto
