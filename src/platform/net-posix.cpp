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
using posix::monotonic;

namespace {

// Waits until `fd` is ready for `events`; an error or hang-up counts as ready
// so that the next call reports it.
std::string waitFor(int fd, short events, double seconds) {
    const double deadline = monotonic() + seconds;
    for (;;) {
        double left = deadline - monotonic();
        if (left <= 0) return "timed out";
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, int(std::min(std::ceil(left * 1000), double(INT_MAX))));
        if (rc > 0) return {};
        if (rc < 0 && errno != EINTR) return errorText(errno);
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
std::string resolve(const std::string& host, const std::string& port, double seconds,
                    std::shared_ptr<Resolution>& out) {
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
    std::string failed;
    try {
        std::thread(lookup).detach();
    } catch (const std::exception& e) {
        failed = e.what();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!failed.empty()) return failed;

    std::unique_lock<std::mutex> lock(r->m);
    if (!r->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return r->done; }))
        return "name resolution timed out";
    if (r->rc == EAI_SYSTEM) return errorText(r->err);
    if (r->rc != 0) return gai_strerror(r->rc);
    out = r;
    return {};
}

std::string connectOne(const addrinfo* ai, double seconds, int& fd) {
    Fd s;
    s.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (s.fd < 0) return errorText(errno);
    if (connect(s.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return errorText(errno);
        std::string err = waitFor(s.fd, POLLOUT, seconds);
        if (!err.empty()) return err;
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errorText(errno);
        if (soerr != 0) return errorText(soerr);
    }
    fd = s.fd;
    s.fd = -1;
    return {};
}

}  // namespace

std::string connectTcp(const std::string& host, const std::string& port, double seconds, Socket& sock) {
    sock = kNoSocket;
    const double deadline = monotonic() + seconds;
    std::shared_ptr<Resolution> res;
    std::string err = resolve(host, port, seconds, res);
    if (!err.empty()) return err;
    std::vector<const addrinfo*> addrs;
    for (const addrinfo* ai = res->list; ai; ai = ai->ai_next) addrs.push_back(ai);
    std::string last = "no address found";
    for (size_t i = 0; i < addrs.size(); ++i) {
        double left = deadline - monotonic();
        if (left <= 0) return "timed out";
        // Each address gets a share of what is left, so one that never answers
        // (an unreachable IPv6 route) cannot use up the time of the others.
        int fd = -1;
        last = connectOne(addrs[i], left / double(addrs.size() - i), fd);
        if (last.empty()) {
            sock = fd;
            return {};
        }
    }
    return last;
}

std::string sendAll(Socket sock, std::string_view data, double seconds) {
    const double deadline = monotonic() + seconds;
    while (!data.empty()) {
        ssize_t n = send(int(sock), data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::string err = waitFor(int(sock), POLLOUT, deadline - monotonic());
            if (!err.empty()) return err;
        } else {
            return errorText(errno);
        }
    }
    return {};
}

std::string receive(Socket sock, char* buf, std::size_t size, double seconds, std::size_t& got) {
    got = 0;
    const double deadline = monotonic() + seconds;
    for (;;) {
        ssize_t n = recv(int(sock), buf, size, 0);
        if (n >= 0) {
            got = size_t(n);
            return {};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errorText(errno);
        std::string err = waitFor(int(sock), POLLIN, deadline - monotonic());
        if (!err.empty()) return err;
    }
}

void closeSocket(Socket sock) {
    if (sock >= 0) close(int(sock));
}

}  // namespace platform
