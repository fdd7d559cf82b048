// Windows side of the network: Winsock sockets, non-blocking and never
// inherited by children, each wait a select (the limits are net.cpp's).
#include "platform/platform.h"
#include "platform/netsys.h"
#include "platform/win32.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <thread>

namespace platform {

using netsys::Io;
using win32::errorText;

namespace {

std::string wsaError() { return errorText(DWORD(WSAGetLastError())); }

}  // namespace

bool netsys::start(std::string& why) {
    // The function-local static runs WSAStartup once, on the first call; later calls reuse that
    // result, and a failure is never retried.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) why = "Winsock could not be started";
    return started;
}

bool netsys::lookup(const std::string& host, const std::string& port, Addresses& out, std::string& why) {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    ADDRINFOW* list = nullptr;
    // GetAddrInfoW returns its error code directly instead of through WSAGetLastError, so `rc`
    // itself becomes the text.
    int rc = GetAddrInfoW(win32::wide(host).c_str(), win32::wide(port).c_str(), &hints, &list);
    if (rc != 0) {
        why = errorText(DWORD(rc));
        return false;
    }
    out.owner = std::shared_ptr<ADDRINFOW>(list, FreeAddrInfoW);
    for (const ADDRINFOW* ai = list; ai; ai = ai->ai_next) out.list.push_back(ai);
    return true;
}

// The thread is detached, so a lookup that outlasts the caller's wait finishes on its own. A
// thread that cannot be made throws std::system_error, caught here as std::exception.
bool netsys::startDetached(std::function<void()> work, std::string& why) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

Io netsys::startConnect(const void* address, Socket& sock, std::string& why) {
    const auto* ai = static_cast<const ADDRINFOW*>(address);
    // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket's handle out of every child process.
    SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        why = wsaError();
        return Io::Failed;
    }
    u_long nonBlocking = 1;
    // If the socket cannot be made non-blocking, the code skips the connect and takes the failure
    // path below, which closes the socket.
    if (ioctlsocket(s, FIONBIO, &nonBlocking) == 0) {
        sock = Socket(s);
        if (connect(s, ai->ai_addr, int(ai->ai_addrlen)) == 0) return Io::Done;
        // Only WSAEWOULDBLOCK means the connection is under way; any other error closes the socket
        // and leaves `sock` as kNoSocket.
        if (WSAGetLastError() == WSAEWOULDBLOCK) return Io::Again;
    }
    why = wsaError();
    closesocket(s);
    sock = kNoSocket;
    return Io::Failed;
}

bool netsys::connected(Socket sock, std::string& why) {
    int soerr = 0;
    int len = sizeof soerr;
    if (getsockopt(SOCKET(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0) {
        why = wsaError();
        return false;
    }
    if (soerr == 0) return true;
    why = errorText(DWORD(soerr));
    return false;
}

int netsys::waitOnce(Socket sock, bool write, int ms, std::string& why) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(SOCKET(sock), &ready);
    FD_SET(SOCKET(sock), &failed);
    // The wait is split into seconds and microseconds, so 2500 ms becomes {2, 500000}.
    timeval tv{long(ms / 1000), long(ms % 1000) * 1000};
    // Winsock ignores the first argument. A failed non-blocking connect is reported in the except
    // set, which counts as ready, so connected() then reads the error.
    int rc = select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &tv);
    if (rc > 0) return 1;
    if (rc == 0) return 0;
    why = wsaError();
    return -1;
}

namespace {

// What a send or receive that returned `n` did: `n` bytes, or nothing yet.
Io outcome(int n, std::size_t& count, std::string& why) {
    if (n >= 0) {
        count = size_t(n);
        return Io::Done;
    }
    // Only WSAEWOULDBLOCK means nothing yet; every other error is Failed.
    if (WSAGetLastError() == WSAEWOULDBLOCK) return Io::Again;
    why = wsaError();
    return Io::Failed;
}

}  // namespace

Io netsys::sendSome(Socket sock, std::string_view data, std::size_t& sent, std::string& why) {
    // send takes an int length, so the size is capped at 1 << 20 bytes (1048576) and the cast
    // cannot overflow. sendAll's loop sends the rest, so 3 MiB takes at least three calls.
    return outcome(send(SOCKET(sock), data.data(), int(std::min<size_t>(data.size(), 1 << 20)), 0), sent, why);
}

Io netsys::receiveSome(Socket sock, char* buf, std::size_t size, std::size_t& got, std::string& why) {
    // The buffer size is capped at 1 << 20 for the same int length; a larger buffer just gets at
    // most that much per call.
    return outcome(recv(SOCKET(sock), buf, int(std::min<size_t>(size, 1 << 20)), 0), got, why);
}

void closeSocket(Socket sock) {
    if (sock != kNoSocket) closesocket(SOCKET(sock));
}

}  // namespace platform
