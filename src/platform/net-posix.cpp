// POSIX side of the network: non-blocking sockets that no child inherits,
// each wait a poll (the limits are net.cpp's).
#include "platform/platform.h"
#include "platform/netsys.h"
#include "platform/posix.h"

#include <cerrno>
#include <csignal>
#include <thread>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

namespace platform {

using posix::errorText;
using netsys::Io;

bool netsys::start(std::string&) { return true; }

bool netsys::lookup(const std::string& host, const std::string& port, Addresses& out, std::string& why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = nullptr;
    // getaddrinfo reports its own error codes; only EAI_SYSTEM puts the real reason in errno, so
    // only that case reads errno and every other code is turned into text by gai_strerror.
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        why = rc == EAI_SYSTEM ? errorText(errno) : gai_strerror(rc);
        return false;
    }
    // The list is freed by freeaddrinfo only when the last copy of `owner` goes, so the pointers
    // pushed into `out.list` stay valid as long as `out` or a copy of it lives.
    out.owner = std::shared_ptr<addrinfo>(list, freeaddrinfo);
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) out.list.push_back(ai);
    return true;
}

// The helper thread must never take the run's signals: it starts with all blocked.
bool netsys::startDetached(std::function<void()> work, std::string& why) {
    // A new thread inherits the mask of the thread that starts it, so everything is blocked just
    // for the start. The old mask comes back afterwards whether or not the thread could be made.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::exception& e) {
        why = e.what();
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

Io netsys::startConnect(const void* address, Socket& sock, std::string& why) {
    const auto* ai = static_cast<const addrinfo*>(address);
    // Close-on-exec and non-blocking are set by the same call that makes the socket, so no child
    // started meanwhile can inherit it.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
        why = errorText(errno);
        return Io::Failed;
    }
    sock = fd;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return Io::Done;
    // On a non-blocking socket an interrupted connect goes on by itself, so EINTR counts as under
    // way. The caller waits for writability and then asks connected() for the outcome.
    if (errno == EINPROGRESS || errno == EINTR) return Io::Again;
    why = errorText(errno);
    closeSocket(sock);
    sock = kNoSocket;
    return Io::Failed;
}

bool netsys::connected(Socket sock, std::string& why) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // When getsockopt itself fails, its errno stands in as the reason.
    if (getsockopt(int(sock), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr == 0) return true;
    why = errorText(soerr);
    return false;
}

int netsys::waitOnce(Socket sock, bool write, int ms, std::string& why) {
    pollfd p{int(sock), short(write ? POLLOUT : POLLIN), 0};
    // The one pollfd never marks anything in its reply, and an interrupted poll (EINTR) returns 0,
    // not ready yet. The caller then works out the time left again and retries.
    int rc = poll(&p, 1, ms);
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) {
        why = errorText(errno);
        return -1;
    }
    return 0;
}

namespace {

// What a send or receive that returned `n` did: `n` bytes, or nothing yet.
Io outcome(ssize_t n, std::size_t& count, std::string& why) {
    // A receive of 0 is Done with count 0: the peer closed its side.
    if (n >= 0) {
        count = size_t(n);
        return Io::Done;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return Io::Again;
    why = errorText(errno);
    return Io::Failed;
}

}  // namespace

Io netsys::sendSome(Socket sock, std::string_view data, std::size_t& sent, std::string& why) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE as Failed, instead of raising
    // SIGPIPE.
    return outcome(send(int(sock), data.data(), data.size(), MSG_NOSIGNAL), sent, why);
}

Io netsys::receiveSome(Socket sock, char* buf, std::size_t size, std::size_t& got, std::string& why) {
    return outcome(recv(int(sock), buf, size, 0), got, why);
}

void closeSocket(Socket sock) {
    if (sock >= 0) close(int(sock));
}

}  // namespace platform
