// The network's time limits and the order of its attempts, the same on every
// system; the system calls are in net-posix.cpp and net-win32.cpp. Limits
// keep to the real clock even when a test replaces nowSeconds().
#include "platform/platform.h"
#include "platform/netsys.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace platform {

namespace {

using netsys::Io;

bool fail(std::string* err, const std::string& why) {
    if (err) *err = why;
    return false;
}

bool waitFor(Socket sock, bool write, double seconds, std::string& why) {
    const double deadline = monotonicSeconds() + seconds;
    for (;;) {
        double left = deadline - monotonicSeconds();
        if (left <= 0) {
            why = "timed out";
            return false;
        }
        int rc = netsys::waitOnce(sock, write, int(std::min(std::ceil(left * 1000), double(INT_MAX))), why);
        if (rc != 0) return rc > 0;
    }
}

struct Resolution {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool found = false;
    std::string why;
    netsys::Addresses addresses;
};

// A lookup has no time limit we can set, so it runs in a thread of its own
// that is left behind when the limit passes.
bool resolve(const std::string& host, const std::string& port, double seconds, netsys::Addresses& out,
             std::string& why) {
    auto r = std::make_shared<Resolution>();
    auto lookup = [r, host, port] {
        netsys::Addresses addresses;
        std::string why;
        bool found = netsys::lookup(host, port, addresses, why);
        std::lock_guard<std::mutex> lock(r->m);
        r->found = found;
        r->why = why;
        r->addresses = std::move(addresses);
        r->done = true;
        r->cv.notify_all();
    };
    if (!netsys::startDetached(lookup, why)) return false;
    std::unique_lock<std::mutex> lock(r->m);
    if (!r->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return r->done; })) {
        why = "name resolution timed out";
        return false;
    }
    if (!r->found) {
        why = r->why;
        return false;
    }
    out = r->addresses;
    return true;
}

bool connectOne(const void* address, double seconds, Socket& out, std::string& why) {
    Socket sock = kNoSocket;
    const Io io = netsys::startConnect(address, sock, why);
    if (io == Io::Failed) return false;
    if (io == Io::Again && !(waitFor(sock, true, seconds, why) && netsys::connected(sock, why))) {
        closeSocket(sock);
        return false;
    }
    out = sock;
    return true;
}

}  // namespace

bool connectTcp(const std::string& host, const std::string& port, double seconds, Socket* sock, std::string* err) {
    std::string why;
    if (!netsys::start(why)) return fail(err, why);
    const double deadline = monotonicSeconds() + seconds;
    netsys::Addresses addresses;
    if (!resolve(host, port, seconds, addresses, why)) return fail(err, why);
    const auto& list = addresses.list;
    why = "no address found";
    for (size_t i = 0; i < list.size(); ++i) {
        double left = deadline - monotonicSeconds();
        if (left <= 0) return fail(err, "timed out");
        // Each address gets a share of what is left, so one that never answers
        // (an unreachable IPv6 route) cannot use up the time of the others.
        if (connectOne(list[i], left / double(list.size() - i), *sock, why)) return true;
    }
    return fail(err, why);
}

bool sendAll(Socket sock, std::string_view data, double seconds, std::string* err) {
    const double deadline = monotonicSeconds() + seconds;
    std::string why;
    while (!data.empty()) {
        size_t sent = 0;
        switch (netsys::sendSome(sock, data, sent, why)) {
        case Io::Done: data.remove_prefix(sent); break;
        case Io::Again:
            if (!waitFor(sock, true, deadline - monotonicSeconds(), why)) return fail(err, why);
            break;
        case Io::Failed: return fail(err, why);
        }
    }
    return true;
}

bool receive(Socket sock, char* buf, std::size_t size, double seconds, std::size_t* got, std::string* err) {
    const double deadline = monotonicSeconds() + seconds;
    std::string why;
    for (;;) {
        switch (netsys::receiveSome(sock, buf, size, *got, why)) {
        case Io::Done: return true;
        case Io::Again:
            if (!waitFor(sock, false, deadline - monotonicSeconds(), why)) return fail(err, why);
            break;
        case Io::Failed: return fail(err, why);
        }
    }
}

}  // namespace platform
