// TLS fails closed: a peer that does not complete a verified handshake gives
// an error and no session. The verified paths run against a real server in
// the mail tests.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "notify/tls.h"

namespace {

TEST(Tls, NoSessionWithoutAVerifiedHandshake) {
    const struct {
        const char* what;
        std::string host;
        std::string peerSays;  // what the peer writes after the client's hello
        bool peerHangsUp;
        std::string error;  // the library's own reason follows when it ends in ": "
    } cases[] = {
        {"no name to check", "", "", true, "no server name to check the certificate against"},
        {"a plain-text peer", "localhost", "220 not TLS at all\r\n", true, "TLS handshake with localhost failed: "},
        {"a peer that hangs up", "localhost", "", true, "TLS handshake with localhost failed: connection closed by server"},
        {"a silent peer", "localhost", "", false, "TLS handshake with localhost failed: timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        ASSERT_EQ(fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);  // as the seam's sockets are
        std::thread peer([&] {
            char buf[4096];
            if (!c.host.empty() && read(pair[1], buf, sizeof buf) <= 0) return;
            if (!c.peerSays.empty()) {
                EXPECT_GT(write(pair[1], c.peerSays.data(), c.peerSays.size()), 0);
            }
            if (c.peerHangsUp) shutdown(pair[1], SHUT_RDWR);
        });
        tls::Session* session = reinterpret_cast<tls::Session*>(&pair);  // must be overwritten
        std::string err;
        EXPECT_FALSE(tls::start(pair[0], c.host, 0.5, &session, &err));
        EXPECT_EQ(session, nullptr);
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(err.starts_with(c.error) && err.size() > c.error.size()) << err;
        } else {
            EXPECT_EQ(err, c.error);
        }
        shutdown(pair[0], SHUT_RDWR);
        peer.join();
        close(pair[0]);
        close(pair[1]);
    }
}

}  // namespace
