// The SMTP client: one connection per mail, STARTTLS whenever the server
// offers it, the certificate checked against the server name, and AUTH only
// over that encrypted connection.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string_view>

#include "notify/notify.h"
#include "notify/tls.h"
#include "platform/platform.h"
#include "util/text.h"

// Read at every connect, send and reply, so a change applies to any later mail.
SmtpLimits smtpLimits;

// Each group of up to three bytes becomes a 24-bit value. n+1 digits are emitted, then '='
// padding: "ab" gives three digits and "=", "a" gives two digits and "==".
std::string base64(std::string_view data) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        unsigned v = 0;
        for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k) out += k <= n ? digits[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::vector<std::string> authMechanisms(const std::vector<std::string>& ehloLines) {
    std::vector<std::string> mechs;
    // Index 0 is the greeting line and is skipped. "AUTH " and "AUTH=" are both five bytes, so
    // substr(5) leaves the mechanism list either way.
    for (size_t i = 1; i < ehloLines.size(); ++i) {
        std::string line = ehloLines[i];
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
        // "AUTH=" is the form some older servers announce.
        if (line.rfind("AUTH ", 0) != 0 && line.rfind("AUTH=", 0) != 0) continue;
        for (auto& word : splitAt(line.substr(5), ' '))
            if (!word.empty()) mechs.push_back(word);
    }
    return mechs;
}

// Doubles a dot at each line start and turns a bare line feed into CRLF: "a\n.b" becomes
// "a\r\n..b\r\n.\r\n". An empty message gives just ".\r\n".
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
    // A final CR gets only its LF, so the message never ends in CR CR LF.
    if (!msg.empty() && prev != '\n') out += prev == '\r' ? "\n" : "\r\n";
    out += ".\r\n";
    return out;
}

namespace {

constexpr const char* kHelloName = "localhost";
constexpr size_t kMaxReply = 64 * 1024;  // a server that never ends its reply
constexpr size_t kSendChunk = 64 * 1024;  // the send limit applies per chunk

double now() { return platform::monotonicSeconds(); }

// Owns the socket and the TLS session; it cannot be copied, so the destructor closes each once.
// `ended` is passed to tls::close.
struct Conn {
    platform::Socket sock = platform::kNoSocket;
    tls::Session* tls = nullptr;  // set once STARTTLS succeeded
    std::string in;               // received and not yet read as a reply
    double deadline = 0;          // of the reply being read
    bool ended = false;           // the server answered QUIT

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        tls::close(tls, ended);
        platform::closeSocket(sock);
    }
};

// ---- the dialogue ------------------------------------------------------------

// Below the dialogue: the socket itself, or TLS over it once started.
std::string sendChunk(Conn& c, std::string_view chunk) {
    std::string err;
    // Each chunk may take as long as the reply limit.
    bool sent = c.tls ? tls::send(c.tls, chunk, smtpLimits.reply, &err)
                      : platform::sendAll(c.sock, chunk, smtpLimits.reply, &err);
    return sent ? std::string() : err;
}

std::string receiveSome(Conn& c, char* buf, size_t size, size_t& got) {
    // The time left belongs to the whole reply being read, not to this one receive.
    const double seconds = c.deadline - now();
    std::string err;
    bool received = c.tls ? tls::receive(c.tls, buf, size, seconds, &got, &err)
                          : platform::receive(c.sock, buf, size, seconds, &got, &err);
    return received ? std::string() : err;
}

std::string sendRaw(Conn& c, std::string_view data) {
    while (!data.empty()) {
        // Slicing into 64 KiB pieces makes the time limit bound each piece, not the whole message.
        std::string_view chunk = data.substr(0, kSendChunk);
        std::string err = sendChunk(c, chunk);
        if (!err.empty()) return "sending: " + err;
        data.remove_prefix(chunk.size());
    }
    return {};
}

std::string readMore(Conn& c) {
    char buf[4096];
    size_t got = 0;
    std::string err = receiveSome(c, buf, sizeof buf, got);
    if (!err.empty()) return err;
    // Receiving zero bytes means the server closed its end.
    if (got == 0) return "connection closed by server";
    c.in.append(buf, got);
    return {};
}

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text of each line, after code and separator

    std::string text() const { return join(lines, " "); }
    std::string error() const { return std::to_string(code) + " " + text(); }
};

// One reply, single or multi-line, within the reply time limit.
std::string readReply(Conn& c, Reply& r) {
    r = Reply();
    // One deadline covers every line of a multi-line reply.
    c.deadline = now() + smtpLimits.reply;
    size_t total = 0;
    for (;;) {
        size_t nl;
        while ((nl = c.in.find('\n')) == std::string::npos) {
            // Unread bytes stay in c.in for the next reply; the limit covers both the buffer and
            // the bytes consumed.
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
        // Three digits, then a blank (last line), a '-' (more lines follow) or nothing. "250-host"
        // and "250 OK" give lines "host" and "OK", and the code 250 is taken from the last line.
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
    // `verb` only labels the error; a refused code comes back as the reply's code and text.
    std::string err = sendRaw(c, line + "\r\n");
    if (!err.empty()) return err;
    err = readReply(c, r);
    if (!err.empty()) return "no reply to " + verb + ": " + err;
    return accept(r.code) ? std::string() : r.error();
}

std::string command(Conn& c, const std::string& line, const std::string& verb, int expected, Reply& r) {
    return command(c, line, verb, [expected](int code) { return code == expected; }, r);
}

// The first word of every line after the greeting, upper-cased: "size 1000" gives "SIZE".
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

// AUTH PLAIN where offered, else LOGIN; the credentials travel only inside
// TLS, and no error text carries them.
std::string authenticate(Conn& c, const std::vector<std::string>& mechs, const SmtpAuth& auth) {
    auto offered = [&](const char* m) { return std::find(mechs.begin(), mechs.end(), m) != mechs.end(); };
    Reply r;
    std::string err;
    if (offered("PLAIN")) {
        // PLAIN sends an empty authorization identity, a NUL, the user, a NUL and the password,
        // all base64-encoded.
        err = command(c, "AUTH PLAIN " + base64(std::string(1, '\0') + auth.user + '\0' + auth.password), "AUTH", 235, r);
    } else if (offered("LOGIN")) {
        // LOGIN takes three steps: 334 twice, then 235 after the password.
        err = command(c, "AUTH LOGIN", "AUTH", 334, r);
        if (err.empty()) err = command(c, base64(auth.user), "AUTH", 334, r);
        if (err.empty()) err = command(c, base64(auth.password), "AUTH", 235, r);
    } else {
        return "the server offers neither AUTH PLAIN nor AUTH LOGIN";
    }
    return err.empty() ? err : "authentication refused: " + err;
}

}  // namespace

std::string sendMail(const std::string& addr, const std::string& from, const std::vector<std::string>& to,
                     const std::string& msg, const SmtpAuth& auth) {
    // An address with a line break would smuggle commands into the dialogue.
    if (holdsLineBreak(from) || std::any_of(to.begin(), to.end(), holdsLineBreak))
        return "an address holds a line break";
    if (holdsLineBreak(auth.user) || holdsLineBreak(auth.password)) return "the SMTP user or password holds a line break";
    // Split at the first colon, so the host part can hold none.
    const size_t colon = addr.find(':');
    if (colon == std::string::npos) return "missing port in address " + addr;
    const std::string host = addr.substr(0, colon);

    Conn c;
    std::string err;
    if (!platform::connectTcp(host, addr.substr(colon + 1), smtpLimits.connect, &c.sock, &err))
        return "connect to " + addr + ": " + err;
    Reply r;
    err = readReply(c, r);
    if (!err.empty()) return "no greeting: " + err;
    if (r.code != 220) return r.error();

    std::set<std::string> ext;
    // Filled only after STARTTLS, so authentication reads the mechanisms from the encrypted EHLO.
    // A password without STARTTLS has already returned by then.
    std::vector<std::string> ehloLines;
    // A refused EHLO falls back to HELO and leaves no extensions, so neither STARTTLS nor any MAIL
    // parameter is used.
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
        if (!tls::start(c.sock, host, smtpLimits.reply, &c.tls, &err)) return err;
        // EHLO is repeated inside TLS, and its extensions replace the ones announced in clear.
        err = command(c, std::string("EHLO ") + kHelloName, "EHLO", 250, r);
        if (!err.empty()) return err;
        ext = extensions(r);
        ehloLines = r.lines;
    } else if (auth.requireTls || !auth.password.empty()) {
        // A stripped STARTTLS must not get the log, or a password, in clear.
        return auth.password.empty() ? "the server offers no STARTTLS, and smtptls=require sends nothing in clear"
                                     : "the server offers no STARTTLS, and the password is never sent in clear";
    }
    if (!auth.password.empty()) {
        err = authenticate(c, authMechanisms(ehloLines), auth);
        if (!err.empty()) return err;
    }

    std::string mailFrom = "MAIL FROM:<" + from + ">";
    // Each parameter is added only when the server announced it.
    if (ext.count("8BITMIME")) mailFrom += " BODY=8BITMIME";
    if (ext.count("SMTPUTF8")) mailFrom += " SMTPUTF8";
    err = command(c, mailFrom, "MAIL", 250, r);
    if (!err.empty()) return err;
    for (const auto& rcpt : to) {
        // Any code from 250 to 259 is accepted, 251 included.
        err = command(c, "RCPT TO:<" + rcpt + ">", "RCPT", [](int code) { return code / 10 == 25; }, r);
        if (!err.empty()) return err;
    }
    err = command(c, "DATA", "DATA", 354, r);
    if (!err.empty()) return err;
    err = sendRaw(c, smtpData(msg));
    if (!err.empty()) return err;
    // The reply to the closing dot must be 250, or the mail was not taken.
    err = readReply(c, r);
    if (!err.empty()) return "no reply to the message: " + err;
    if (r.code != 250) return r.error();
    err = command(c, "QUIT", "QUIT", 221, r);
    // A QUIT answered with 221 marks the dialogue ended for the destructor's TLS close.
    c.ended = err.empty();
    return err;
}
