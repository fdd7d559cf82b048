// Real SMTP peers for the mail tests: aiosmtpd with STARTTLS (smtp_server.py),
// a scripted peer for odd replies (smtp_peer.py), and certificates made by
// the openssl tool.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Made once per test program: a CA the tests trust and server certificates.
struct TestCerts {
    fs::path ca;           // the trusted CA
    fs::path key;          // the one key of every server certificate below
    fs::path good;         // localhost and 127.0.0.1, from the trusted CA
    fs::path nameOnly;     // localhost only
    fs::path otherName;    // otherhost.example only
    fs::path stranger;     // localhost and 127.0.0.1, from a CA nobody trusts
};
const TestCerts& testCerts();

// A Python helper started from tests/e2e, listening on loopback.
class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { stop(); }

    // Starts `script` with `args` and waits until it wrote its port to
    // `portFile`; its output goes to `logFile`. Empty text on success.
    std::string start(const std::string& script, const Strings& args, const fs::path& portFile,
                      const fs::path& logFile);
    void stop();  // SIGTERM, then waits for it
    void wait();  // waits for it to end by itself
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// What smtp_server.py recorded of one accepted mail.
struct Received {
    std::string helo;
    bool tls = false;
    std::string from;
    Strings options, rcpt;
    std::string auth;  // "MECHANISM USER" after a login, else empty
    std::string content;
};
std::vector<Received> receivedMail(const fs::path& out);

}  // namespace e2e
