// TLS as a client over a socket that is already connected (STARTTLS). One
// implementation per platform: OpenSSL with the default trust store on POSIX
// (tls-posix.cpp), Schannel with the Windows certificate store on Windows
// (tls-win32.cpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace platform::tls {

struct Session;  // the library's state; the socket stays the caller's

// Runs the handshake on `sock` and checks the server's certificate: it must
// chain to a trusted root and name `host` (a DNS name, or an address literal
// matched against the certificate's addresses). Anything less fails: there is
// no unverified mode. Each wait for the peer takes at most `seconds`. On
// success `*session` is the new session, to be ended with close().
[[nodiscard]] bool start(Socket sock, const std::string& host, double seconds, Session** session,
                         std::string* err);

// Sends all of `data`; each stalled send may take `seconds`.
[[nodiscard]] bool send(Session* session, std::string_view data, double seconds, std::string* err);

// Waits at most `seconds` for data and reads at most `size` bytes of it;
// `*got` 0 means the server closed the connection.
[[nodiscard]] bool receive(Session* session, char* buf, std::size_t size, double seconds, std::size_t* got,
                           std::string* err);

// Frees the session. With `notifyPeer` it first sends the closing alert,
// which is worth it only after a clean end: on a stalled connection it could
// wait out another send limit.
void close(Session* session, bool notifyPeer);

}  // namespace platform::tls
