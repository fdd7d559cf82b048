// TLS with OpenSSL. The library talks to the socket through a BIO of our own
// so that every wait goes through the platform seam with its time limit.
#include <algorithm>
#include <chrono>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/platform.h"
#include "platform/tls.h"

namespace platform::tls {

struct Session {
    platform::Socket sock = platform::kNoSocket;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;     // owns the socket BIO
    double limit = 0;       // seconds for each stalled send
    double deadline = 0;    // of the data being waited for
    std::string ioError;    // what the socket said below TLS

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

namespace {

double now() { return platform::monotonicSeconds(); }

// Every call into OpenSSL starts with fresh limits and no stale errors.
void begin(Session& s, double seconds) {
    s.limit = seconds;
    s.deadline = now() + seconds;
    s.ioError.clear();
    ERR_clear_error();
}

int bioWrite(BIO* b, const char* data, int len) {
    auto* s = static_cast<Session*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    if (!platform::sendAll(s->sock, std::string_view(data, size_t(len)), s->limit, &s->ioError)) return -1;
    return len;
}

int bioRead(BIO* b, char* buf, int len) {
    auto* s = static_cast<Session*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    size_t got = 0;
    if (!platform::receive(s->sock, buf, size_t(len), s->deadline - now(), &got, &s->ioError)) return -1;
    return int(got);  // 0: the server closed the connection
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quelmere socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// Why a call failed; empty when the server merely closed the connection.
std::string failure(Session& s, int rc) {
    if (!s.ioError.empty()) return s.ioError;
    if (SSL_get_error(s.ssl, rc) == SSL_ERROR_ZERO_RETURN) return {};
    unsigned long code = ERR_get_error();
    if (code == 0) return {};
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

std::string closedOr(std::string why) { return why.empty() ? "connection closed by server" : why; }

std::string setUp(Session& s, const std::string& host) {
    s.ctx = SSL_CTX_new(TLS_client_method());
    if (!s.ctx || !socketMethod()) return "TLS setup failed";
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(s.ctx);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
    s.ssl = SSL_new(s.ctx);
    if (!s.ssl) return "TLS setup failed";
    BIO* bio = BIO_new(socketMethod());
    if (!bio) return "TLS setup failed";
    BIO_set_data(bio, &s);
    SSL_set_bio(s.ssl, bio, bio);

    X509_VERIFY_PARAM* param = SSL_get0_param(s.ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        // A name, not an address literal: it is also sent as SNI.
        if (SSL_set_tlsext_host_name(s.ssl, host.c_str()) != 1 || SSL_set1_host(s.ssl, host.c_str()) != 1)
            return "TLS setup failed for the name " + host;
    }
    return {};
}

std::string handshake(Session& s, const std::string& host, double seconds) {
    begin(s, seconds);
    int rc = SSL_connect(s.ssl);
    long verify = SSL_get_verify_result(s.ssl);
    if (verify != X509_V_OK)
        return "certificate of " + host + " not accepted: " + X509_verify_cert_error_string(verify);
    if (rc != 1) return "TLS handshake with " + host + " failed: " + closedOr(failure(s, rc));
    if (!SSL_get0_peer_certificate(s.ssl)) return "TLS handshake with " + host + " failed: no certificate";
    return {};
}

}  // namespace

bool start(platform::Socket sock, const std::string& host, double seconds, Session** session, std::string* err) {
    *session = nullptr;
    if (host.empty()) {
        *err = "no server name to check the certificate against";
        return false;
    }
    auto* s = new Session;
    s->sock = sock;
    ERR_clear_error();
    *err = setUp(*s, host);
    if (err->empty()) *err = handshake(*s, host, seconds);
    if (!err->empty()) {
        close(s, false);
        return false;
    }
    *session = s;
    return true;
}

bool send(Session* s, std::string_view data, double seconds, std::string* err) {
    while (!data.empty()) {
        begin(*s, seconds);
        size_t written = 0;
        int rc = SSL_write_ex(s->ssl, data.data(), data.size(), &written);
        if (rc != 1) {
            *err = closedOr(failure(*s, rc));
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

bool receive(Session* s, char* buf, std::size_t size, double seconds, std::size_t* got, std::string* err) {
    begin(*s, seconds);
    *got = 0;
    int n = SSL_read(s->ssl, buf, int(std::min<std::size_t>(size, 1 << 30)));
    if (n > 0) {
        *got = size_t(n);
        return true;
    }
    *err = failure(*s, n);
    return err->empty();  // a clean close is no error: nothing was read
}

void close(Session* s, bool notifyPeer) {
    if (!s) return;
    if (notifyPeer) {
        begin(*s, s->limit);
        (void)SSL_shutdown(s->ssl);  // the dialogue is over; its answer changes nothing
    }
    delete s;
}

}  // namespace platform::tls
