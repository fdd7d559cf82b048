// Windows side of the network: Winsock, with the same time limits as the
// POSIX side. Sockets are non-blocking and never inherited by children.
#include "platform/platform.h"
#include "platform/win32.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {

using win32::errorText;
using win32::fail;
using win32::wide;

namespace {

std::string wsaError() { return errorText(DWORD(WSAGetLastError())); }

bool startWinsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Time limits keep to the real clock even when a test replaces nowSeconds().
double monotonic() { return monotonicSeconds(); }

// Waits until `sock` can be written (or read); an error counts as ready so
// that the next call reports it.
bool waitFor(SOCKET sock, bool write, double seconds, std::string& why) {
    const double deadline = monotonic() + seconds;
    for (;;) {
        double left = deadline - monotonic();
        if (left <= 0) {
            why = "timed out";
            return false;
        }
        fd_set ready, failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(sock, &ready);
        FD_SET(sock, &failed);
        double ms = std::min(std::ceil(left * 1000), 1e9);
        timeval tv{long(ms / 1000), long(std::fmod(ms, 1000) * 1000)};
        int rc = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
        if (rc > 0) return true;
        if (rc < 0) {
            why = wsaError();
            return false;
        }
    }
}

struct Resolution {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    ADDRINFOW* list = nullptr;
    ~Resolution() {
        if (list) FreeAddrInfoW(list);
    }
};

// The lookup has no time limit we can set, so it runs in a thread of its own
// that is left behind when the limit passes.
bool resolve(const std::string& host, const std::string& port, double seconds, std::shared_ptr<Resolution>& out,
             std::string& why) {
    auto r = std::make_shared<Resolution>();
    auto lookup = [r, host = wide(host), port = wide(port)] {
        ADDRINFOW hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        ADDRINFOW* list = nullptr;
        int rc = GetAddrInfoW(host.c_str(), port.c_str(), &hints, &list);
        std::lock_guard<std::mutex> lock(r->m);
        r->rc = rc;
        r->list = list;
        r->done = true;
        r->cv.notify_all();
    };
    try {
        std::thread(lookup).detach();
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    std::unique_lock<std::mutex> lock(r->m);
    if (!r->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return r->done; }))
        why = "name resolution timed out";
    else if (r->rc != 0)
        why = errorText(DWORD(r->rc));
    else
        out = r;
    return out != nullptr;
}

// Connects the non-blocking socket `s`, waiting at most `seconds`.
bool connectWithin(SOCKET s, const ADDRINFOW* ai, double seconds, std::string& why) {
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
        (connect(s, ai->ai_addr, int(ai->ai_addrlen)) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
        why = wsaError();
        return false;
    }
    if (!waitFor(s, true, seconds, why)) return false;
    int soerr = 0;
    int len = sizeof soerr;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
        why = wsaError();
        return false;
    }
    if (soerr != 0) {
        why = errorText(DWORD(soerr));
        return false;
    }
    return true;
}

bool connectOne(const ADDRINFOW* ai, double seconds, SOCKET& out, std::string& why) {
    SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        why = wsaError();
        return false;
    }
    if (!connectWithin(s, ai, seconds, why)) {
        closesocket(s);
        return false;
    }
    out = s;
    return true;
}

}  // namespace

bool connectTcp(const std::string& host, const std::string& port, double seconds, Socket* sock, std::string* err) {
    if (!startWinsock()) return fail(err, "Winsock could not be started");
    const double deadline = monotonic() + seconds;
    std::shared_ptr<Resolution> res;
    std::string why;
    if (!resolve(host, port, seconds, res, why)) return fail(err, why);
    std::vector<const ADDRINFOW*> addrs;
    for (const ADDRINFOW* ai = res->list; ai; ai = ai->ai_next) addrs.push_back(ai);
    why = "no address found";
    for (size_t i = 0; i < addrs.size(); ++i) {
        double left = deadline - monotonic();
        if (left <= 0) return fail(err, "timed out");
        // Each address gets a share of what is left, so one that never answers
        // cannot use up the time of the others.
        SOCKET s = INVALID_SOCKET;
        if (connectOne(addrs[i], left / double(addrs.size() - i), s, why)) {
            *sock = Socket(s);
            return true;
        }
    }
    return fail(err, why);
}

bool sendAll(Socket sock, std::string_view data, double seconds, std::string* err) {
    const double deadline = monotonic() + seconds;
    std::string why;
    while (!data.empty()) {
        int n = send(SOCKET(sock), data.data(), int(std::min<size_t>(data.size(), 1 << 20)), 0);
        if (n > 0) {
            data.remove_prefix(size_t(n));
        } else if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            if (!waitFor(SOCKET(sock), true, deadline - monotonic(), why)) return fail(err, why);
        } else {
            return fail(err, wsaError());
        }
    }
    return true;
}

bool receive(Socket sock, char* buf, std::size_t size, double seconds, std::size_t* got, std::string* err) {
    const double deadline = monotonic() + seconds;
    std::string why;
    for (;;) {
        int n = recv(SOCKET(sock), buf, int(std::min<size_t>(size, 1 << 20)), 0);
        if (n >= 0) {
            *got = size_t(n);
            return true;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK) return fail(err, wsaError());
        if (!waitFor(SOCKET(sock), false, deadline - monotonic(), why)) return fail(err, why);
    }
}

void closeSocket(Socket sock) {
    if (sock != kNoSocket) closesocket(SOCKET(sock));
}

}  // namespace platform
