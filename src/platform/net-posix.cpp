// POSIX side of the network: non-blocking sockets that no child inherits,
// each wait bounded by poll.
#include "platform/platform.h"
#include "platform/posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace platform {

using posix::errorText;
using posix::Fd;
using posix::fail;
using posix::monotonic;

namespace {

// Waits until `fd` is ready for `events`; an error or hang-up counts as ready
// so that the next call reports it.
bool waitFor(int fd, short events, double seconds, std::string& why) {
    const double deadline = monotonic() + seconds;
    for (;;) {
        double left = deadline - monotonic();
        if (left <= 0) {
            why = "timed out";
            return false;
        }
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, int(std::min(std::ceil(left * 1000), double(INT_MAX))));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) {
            why = errorText(errno);
            return false;
        }
    }
}

struct Resolution {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    int err = 0;
    addrinfo* list = nullptr;
    ~Resolution() {
        if (list) freeaddrinfo(list);
    }
};

// getaddrinfo has no time limit we can set, so it runs in a thread of its own
// that is left behind when the limit passes.
bool resolve(const std::string& host, const std::string& port, double seconds, std::shared_ptr<Resolution>& out,
             std::string& why) {
    auto r = std::make_shared<Resolution>();
    auto lookup = [r, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        int err = errno;
        std::lock_guard<std::mutex> lock(r->m);
        r->rc = rc;
        r->err = err;
        r->list = list;
        r->done = true;
        r->cv.notify_all();
    };
    // The helper thread must never take the run's signals: it starts with all blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread(lookup).detach();
    } catch (const std::exception& e) {
        why = e.what();
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) return false;

    std::unique_lock<std::mutex> lock(r->m);
    if (!r->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return r->done; }))
        why = "name resolution timed out";
    else if (r->rc == EAI_SYSTEM)
        why = errorText(r->err);
    else if (r->rc != 0)
        why = gai_strerror(r->rc);
    else
        out = r;
    return out != nullptr;
}

bool connectOne(const addrinfo* ai, double seconds, int& fd, std::string& why) {
    Fd s;
    s.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s.fd < 0) {
        why = errorText(errno);
        return false;
    }
    if (connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            why = errorText(errno);
            return false;
        }
        if (!waitFor(s.fd, POLLOUT, seconds, why)) return false;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
        if (soerr != 0) {
            why = errorText(soerr);
            return false;
        }
    }
    fd = s.fd;
    s.fd = -1;
    return true;
}

}  // namespace

bool connectTcp(const std::string& host, const std::string& port, double seconds, Socket* sock, std::string* err) {
    const double deadline = monotonic() + seconds;
    std::shared_ptr<Resolution> res;
    std::string why;
    if (!resolve(host, port, seconds, res, why)) return fail(err, why);
    std::vector<const addrinfo*> addrs;
    for (const addrinfo* ai = res->list; ai; ai = ai->ai_next) addrs.push_back(ai);
    why = "no address found";
    for (size_t i = 0; i < addrs.size(); ++i) {
        double left = deadline - monotonic();
        if (left <= 0) return fail(err, "timed out");
        // Each address gets a share of what is left, so one that never answers
        // (an unreachable IPv6 route) cannot use up the time of the others.
        int fd = -1;
        if (connectOne(addrs[i], left / double(addrs.size() - i), fd, why)) {
            *sock = fd;
            return true;
        }
    }
    return fail(err, why);
}

bool sendAll(Socket sock, std::string_view data, double seconds, std::string* err) {
    const double deadline = monotonic() + seconds;
    std::string why;
    while (!data.empty()) {
        ssize_t n = send(int(sock), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(int(sock), POLLOUT, deadline - monotonic(), why)) return fail(err, why);
        } else {
            return fail(err, errorText(errno));
        }
    }
    return true;
}

bool receive(Socket sock, char* buf, std::size_t size, double seconds, std::size_t* got, std::string* err) {
    const double deadline = monotonic() + seconds;
    std::string why;
    for (;;) {
        ssize_t n = recv(int(sock), buf, size, 0);
        if (n >= 0) {
            *got = size_t(n);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(err, errorText(errno));
        if (!waitFor(int(sock), POLLIN, deadline - monotonic(), why)) return fail(err, why);
    }
}

void closeSocket(Socket sock) {
    if (sock >= 0) close(int(sock));
}

}  // namespace platform
