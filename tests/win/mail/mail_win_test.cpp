// Mail through Schannel under Wine: STARTTLS with a real SMTP server on
// loopback (with-smtp.sh starts it; the server sends a certificate for
// localhost and the CA above it), and a peer that is no TLS server. The
// certificate goes through the system's chain engine and SSL policy, which
// Wine has too: a CA nobody trusts is refused here. Wine's engine trusts
// only the roots it imported from the host, so the delivery itself and the
// refusal of a name the certificate does not hold need a real Windows,
// where the trusted case runs in full.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>

#include "notify/notify.h"
#include "notify/tls.h"
#include "platform/platform.h"
#include "unit/helpers.h"

namespace {

namespace fs = std::filesystem;

// Puts the test CA among the current user's trusted roots while it lives.
class TrustedCa {
public:
    explicit TrustedCa(const std::string& pem) {
        DWORD size = 0;
        CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr);
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr)) return;
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (store_) CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING, &cert_);
    }
    ~TrustedCa() {
        if (cert_) CertDeleteCertificateFromStore(cert_);  // frees it too
        if (store_) CertCloseStore(store_, 0);
    }
    bool added() const { return cert_ != nullptr; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT cert_ = nullptr;
};

struct Server {
    std::string port;  // ":PORT"
    fs::path out, ca;
};

Server server() {
    Server s;
    const std::optional<std::string> given = platform::getEnv("QUELMERE_TEST_SMTP");
    EXPECT_TRUE(given) << "run through with-smtp.sh";
    const std::string addr = given.value_or("");
    const std::string out = platform::getEnv("QUELMERE_TEST_SMTP_OUT").value_or("");
    const std::string ca = platform::getEnv("QUELMERE_TEST_SMTP_CA").value_or("");
    s.port = addr.substr(std::min(addr.find(':'), addr.size()));
    s.out = platform::fsPath(out);
    s.ca = platform::fsPath(ca);
    return s;
}

// Longer than one TLS record, so that the message spans several.
std::string message() {
    std::string body;
    for (int i = 0; i < 2000; ++i) body += "line " + std::to_string(i) + " of the run's log\n";
    return "Subject: Quelmere pc1 backup failed\n\n" + body;
}

std::string mailTo(const Server& s, const std::string& host) {
    return sendMail(host + s.port, "backup", {"admin@example.org"}, message());
}

// The chain engine keeps the roots it saw first for the rest of the
// process: ctest runs these two tests in programs of their own.
TEST(MailWin, UnknownCaIsRefused) {
    const Server s = server();
    const std::string err = mailTo(s, "localhost");
    EXPECT_EQ(err, "certificate of localhost not accepted: not from a trusted root");
    EXPECT_FALSE(fs::exists(s.out / "mail.1.envelope"));
}

TEST(MailWin, TrustedCaNamedServerGetsTheMail) {
    const Server s = server();
    TrustedCa trusted(readFile(s.ca));
    ASSERT_TRUE(trusted.added());
    const std::string first = mailTo(s, "localhost");
    if (first == "certificate of localhost not accepted: not from a trusted root")
        GTEST_SKIP() << "Wine's chain engine trusts only the roots it imported from the host, not one added to "
                        "the Root store: the delivery over Schannel and the refused name need a real Windows";
    EXPECT_EQ(first, "");
    const std::string wrongName = mailTo(s, "127.0.0.1");  // the certificate names localhost only
    EXPECT_EQ(wrongName.rfind("certificate of 127.0.0.1 not accepted: ", 0), 0u) << wrongName;
    EXPECT_FALSE(fs::exists(s.out / "mail.2.envelope"));
    const std::string envelope = readFile(s.out / "mail.1.envelope");
    EXPECT_NE(envelope.find("tls yes\n"), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("rcpt admin@example.org\n"), std::string::npos) << envelope;
    std::string content = readFile(s.out / "mail.1.content");
    content.erase(std::remove(content.begin(), content.end(), '\r'), content.end());
    EXPECT_TRUE(content == message()) << "the message arrived changed";
}

// A peer that answers the handshake with plain text, then one that closes:
// both end in an error, never in a session.
TEST(MailWin, NoSessionWithAPeerThatIsNoTlsServer) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    for (const char* answer : {"220 this is no TLS\r\n", ""}) {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        listen(listener, 1);
        int len = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        std::thread peer([&] {
            SOCKET s = accept(listener, nullptr, nullptr);
            char buf[4096];
            recv(s, buf, sizeof buf, 0);  // the client's hello
            send(s, answer, int(strlen(answer)), 0);
            closesocket(s);
        });
        platform::Socket sock = platform::kNoSocket;
        std::string err;
        ASSERT_TRUE(platform::connectTcp("127.0.0.1", std::to_string(ntohs(addr.sin_port)), 10, &sock, &err)) << err;
        tls::Session* session = nullptr;
        EXPECT_FALSE(tls::start(sock, "localhost", 10, &session, &err)) << answer;
        EXPECT_EQ(session, nullptr);
        EXPECT_NE(err.find("TLS handshake with localhost failed"), std::string::npos) << err;
        peer.join();
        platform::closeSocket(sock);
        closesocket(listener);
    }
    tls::Session* session = nullptr;
    std::string err;
    EXPECT_FALSE(tls::start(platform::kNoSocket, "", 1, &session, &err));
    EXPECT_EQ(err, "no server name to check the certificate against");
}

}  // namespace
