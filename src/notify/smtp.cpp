// The SMTP client: one connection per mail, STARTTLS whenever the server
// offers it, the certificate checked against the server name.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "notify/notify.h"
#include "platform/platform.h"

SmtpLimits smtpLimits;

std::string smtpData(const std::string& msg) {
    std::string out;
    out.reserve(msg.size() + msg.size() / 16 + 8);
    bool lineStart = true;
    char prev = '\0';
    for (char c : msg) {
        if (lineStart && c == '.') out += '.';
        if (c == '\n' && prev != '\r') out += '\r';
        out += c;
        lineStart = c == '\n';
        prev = c;
    }
    if (!msg.empty() && prev != '\n') out += prev == '\r' ? "\n" : "\r\n";
    out += ".\r\n";
    return out;
}

namespace {

constexpr const char* kHelloName = "localhost";
constexpr size_t kMaxReply = 64 * 1024;  // a server that never ends its reply
constexpr size_t kSendChunk = 64 * 1024;  // the send limit applies per chunk

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Conn {
    platform::Socket sock = platform::kNoSocket;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;      // set once STARTTLS began; owns the socket BIO
    std::string in;          // received and not yet read as a reply
    double deadline = 0;     // of the reply being read
    std::string ioError;     // what the socket said below TLS
    bool ended = false;      // the server answered QUIT

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (ssl) {
            // close_notify only after a clean end: on a stalled connection it
            // could wait out another send limit.
            if (ended) SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        if (ctx) SSL_CTX_free(ctx);
        platform::closeSocket(sock);
    }
};

// ---- TLS over the platform socket -------------------------------------------

int bioWrite(BIO* b, const char* data, int len) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    std::string err = platform::sendAll(c->sock, std::string_view(data, size_t(len)), smtpLimits.reply);
    if (!err.empty()) {
        c->ioError = err;
        return -1;
    }
    return len;
}

int bioRead(BIO* b, char* buf, int len) {
    auto* c = static_cast<Conn*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    size_t got = 0;
    std::string err = platform::receive(c->sock, buf, size_t(len), c->deadline - now(), got);
    if (!err.empty()) {
        c->ioError = err;
        return -1;
    }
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

std::string tlsError(Conn& c, int rc) {
    if (!c.ioError.empty()) return c.ioError;
    if (SSL_get_error(c.ssl, rc) == SSL_ERROR_ZERO_RETURN) return "connection closed by server";
    unsigned long code = ERR_get_error();
    if (code == 0) return "connection closed by server";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// Anything short of a verified certificate for `host` ends the dialogue.
std::string startTls(Conn& c, const std::string& host) {
    if (host.empty()) return "no server name to check the certificate against";
    ERR_clear_error();
    c.ctx = SSL_CTX_new(TLS_client_method());
    if (!c.ctx || !socketMethod()) return "TLS setup failed";
    SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c.ctx);  // honours SSL_CERT_FILE and SSL_CERT_DIR
    SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
    c.ssl = SSL_new(c.ctx);
    if (!c.ssl) return "TLS setup failed";
    BIO* bio = BIO_new(socketMethod());
    if (!bio) return "TLS setup failed";
    BIO_set_data(bio, &c);
    SSL_set_bio(c.ssl, bio, bio);

    X509_VERIFY_PARAM* param = SSL_get0_param(c.ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        // A name, not an address literal: it is also sent as SNI.
        if (SSL_set_tlsext_host_name(c.ssl, host.c_str()) != 1 || SSL_set1_host(c.ssl, host.c_str()) != 1)
            return "TLS setup failed for the name " + host;
    }

    c.deadline = now() + smtpLimits.reply;
    c.ioError.clear();
    ERR_clear_error();
    int rc = SSL_connect(c.ssl);
    long verify = SSL_get_verify_result(c.ssl);
    if (verify != X509_V_OK)
        return "certificate of " + host + " not accepted: " + X509_verify_cert_error_string(verify);
    if (rc != 1) return "TLS handshake with " + host + " failed: " + tlsError(c, rc);
    if (!SSL_get0_peer_certificate(c.ssl)) return "TLS handshake with " + host + " failed: no certificate";
    return {};
}

// ---- the dialogue ------------------------------------------------------------

std::string sendRaw(Conn& c, std::string_view data) {
    while (!data.empty()) {
        std::string_view chunk = data.substr(0, kSendChunk);
        if (c.ssl) {
            c.ioError.clear();
            ERR_clear_error();
            size_t written = 0;
            int rc = SSL_write_ex(c.ssl, chunk.data(), chunk.size(), &written);
            if (rc != 1) return "sending: " + tlsError(c, rc);
            chunk = chunk.substr(0, written);
        } else {
            std::string err = platform::sendAll(c.sock, chunk, smtpLimits.reply);
            if (!err.empty()) return "sending: " + err;
        }
        data.remove_prefix(chunk.size());
    }
    return {};
}

std::string readMore(Conn& c) {
    char buf[4096];
    if (c.ssl) {
        c.ioError.clear();
        ERR_clear_error();
        int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n <= 0) return tlsError(c, n);
        c.in.append(buf, size_t(n));
        return {};
    }
    size_t got = 0;
    std::string err = platform::receive(c.sock, buf, sizeof buf, c.deadline - now(), got);
    if (!err.empty()) return err;
    if (got == 0) return "connection closed by server";
    c.in.append(buf, got);
    return {};
}

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text of each line, after code and separator

    std::string text() const {
        std::string t;
        for (size_t i = 0; i < lines.size(); ++i) t += (i ? " " : "") + lines[i];
        return t;
    }
    std::string error() const { return std::to_string(code) + " " + text(); }
};

// One reply, single or multi-line, within the reply time limit.
std::string readReply(Conn& c, Reply& r) {
    r = Reply();
    c.deadline = now() + smtpLimits.reply;
    size_t total = 0;
    for (;;) {
        size_t nl;
        while ((nl = c.in.find('\n')) == std::string::npos) {
            if (c.in.size() > kMaxReply) return "reply too long";
            std::string err = readMore(c);
            if (!err.empty()) return err;
        }
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        total += nl + 1;
        if (total > kMaxReply) return "reply too long";
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
        if (line.size() < 3 || !digit(0) || !digit(1) || !digit(2) ||
            (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
            return "malformed reply: " + line;
        r.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
        if (line.size() == 3 || line[3] == ' ') {
            r.code = std::stoi(line.substr(0, 3));
            return {};
        }
    }
}

// Sends one command line and reads its reply; `accept` judges the code.
template <typename Accept>
std::string command(Conn& c, const std::string& line, const std::string& verb, Accept accept, Reply& r) {
    std::string err = sendRaw(c, line + "\r\n");
    if (!err.empty()) return err;
    err = readReply(c, r);
    if (!err.empty()) return "no reply to " + verb + ": " + err;
    return accept(r.code) ? std::string() : r.error();
}

std::string command(Conn& c, const std::string& line, const std::string& verb, int expected, Reply& r) {
    return command(c, line, verb, [expected](int code) { return code == expected; }, r);
}

std::set<std::string> extensions(const Reply& ehlo) {
    std::set<std::string> ext;
    for (size_t i = 1; i < ehlo.lines.size(); ++i) {
        std::string word = ehlo.lines[i].substr(0, ehlo.lines[i].find(' '));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char ch) { return char(std::toupper(ch)); });
        ext.insert(word);
    }
    return ext;
}

bool holdsLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

std::string SendMail(const std::string& addr, const std::string& from, const std::vector<std::string>& to,
                     const std::string& msg) {
    // An address with a line break would smuggle commands into the dialogue.
    if (holdsLineBreak(from) || std::any_of(to.begin(), to.end(), holdsLineBreak))
        return "an address holds a line break";
    const size_t colon = addr.find(':');
    if (colon == std::string::npos) return "missing port in address " + addr;
    const std::string host = addr.substr(0, colon);

    Conn c;
    std::string err = platform::connectTcp(host, addr.substr(colon + 1), smtpLimits.connect, c.sock);
    if (!err.empty()) return "connect to " + addr + ": " + err;
    Reply r;
    err = readReply(c, r);
    if (!err.empty()) return "no greeting: " + err;
    if (r.code != 220) return r.error();

    std::set<std::string> ext;
    if (command(c, std::string("EHLO ") + kHelloName, "EHLO", 250, r).empty()) {
        ext = extensions(r);
    } else {
        err = command(c, std::string("HELO ") + kHelloName, "HELO", 250, r);
        if (!err.empty()) return err;
    }
    if (ext.count("STARTTLS")) {
        err = command(c, "STARTTLS", "STARTTLS", 220, r);
        if (!err.empty()) return err;
        // Whatever came before the handshake was not protected by it.
        c.in.clear();
        err = startTls(c, host);
        if (!err.empty()) return err;
        err = command(c, std::string("EHLO ") + kHelloName, "EHLO", 250, r);
        if (!err.empty()) return err;
        ext = extensions(r);
    }

    std::string mailFrom = "MAIL FROM:<" + from + ">";
    if (ext.count("8BITMIME")) mailFrom += " BODY=8BITMIME";
    if (ext.count("SMTPUTF8")) mailFrom += " SMTPUTF8";
    err = command(c, mailFrom, "MAIL", 250, r);
    if (!err.empty()) return err;
    for (const auto& rcpt : to) {
        err = command(c, "RCPT TO:<" + rcpt + ">", "RCPT", [](int code) { return code / 10 == 25; }, r);
        if (!err.empty()) return err;
    }
    err = command(c, "DATA", "DATA", 354, r);
    if (!err.empty()) return err;
    err = sendRaw(c, smtpData(msg));
    if (!err.empty()) return err;
    err = readReply(c, r);
    if (!err.empty()) return "no reply to the message: " + err;
    if (r.code != 250) return r.error();
    err = command(c, "QUIT", "QUIT", 221, r);
    c.ended = err.empty();
    return err;
}
