// Result mail against real peers: aiosmtpd with STARTTLS and a test CA, a
// scripted SMTP peer for replies aiosmtpd cannot give, and a recording `Mail`.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "e2e/harness.h"
#include "e2e/mail_support.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "util/text.h"

namespace e2e {
namespace {

// Puts a CR before every LF, even one that already follows a CR: "a\r\n" becomes "a\r\r\n". Only
// the run's plain-LF output is passed through it.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The run's summary line, which is the whole text of its success mail.
std::string summaryOf(const RunResult& r) {
    // Searching for the newline first matches the summary only at the start of a line. The
    // substring runs from just after that newline through the line's own LF, which is included.
    size_t at = r.out.find("\nsummary: ");
    EXPECT_NE(at, std::string::npos) << r.out;
    if (at == std::string::npos) return "";
    return r.out.substr(at + 1, r.out.find('\n', at + 1) - at);
}

std::string hostName() {
    std::string host;
    // The error text is not asked for. On failure the EXPECT marks the test and the name stays
    // empty.
    EXPECT_TRUE(platform::hostName(&host, nullptr));
    return host;
}

// The default sender, qualified with this host's name.
std::string sender() { return "backup@" + hostName(); }

std::string header(const std::string& to, const std::string& result) {
    // The expected header block, in CRLF form and ended by a blank line. For example, result
    // "Backup failed" gives a Subject ending in "Backup failed: pc1", where pc1 is the client that
    // successConf and failureConf set.
    return "From: Backup <" + sender() + ">\r\nTo: <" + to + ">\r\nSubject: Quelmere " + result + ": pc1\r\n\r\n";
}

// The message after its Date and Message-ID lines, which must be there first.
std::string withoutIdentity(const std::string& content) {
    // match_continuous anchors the match at the very start of the content. The Date must be in
    // +0000, and the Message-ID is digits, a dot and 16 hex digits before the host.
    static const std::regex identity(
        R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d \+0000\r\n)"
        R"(Message-ID: <\d+\.[0-9a-f]{16}@([^>\r\n]+)>\r\n)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(content, m, identity, std::regex_constants::match_continuous)) << content;
    // Without a match the whole content is returned, so the caller's comparison fails and shows
    // it.
    if (m.empty()) return content;
    // The Message-ID's host part must be this machine's name.
    EXPECT_EQ(m[2].str(), hostName());
    return m.suffix().str();
}

class MailFixture : public Sandbox {
protected:
    // Held by unique_ptr because Peer cannot be copied. Peers can be added to the vector during a
    // test while earlier Peer objects keep their addresses.
    std::vector<std::unique_ptr<Peer>> peers;
    SmtpLimits savedLimits;

    void SetUp() override {
        Sandbox::SetUp();
        const TestCerts& certs = testCerts();
        // testCerts reports its failures through EXPECT, so this is what stops the setup.
        ASSERT_FALSE(HasFailure());
        // Set in two places: the env map reaches the runs started as children, and setEnv reaches
        // sendMail called in this process.
        env["SSL_CERT_FILE"] = certs.ca.string();
        ASSERT_TRUE(platform::setEnv("SSL_CERT_FILE", certs.ca.string(), nullptr));  // for sendMail called from here
        // Tests such as the scripted one lower smtpLimits, which is global; TearDown puts back
        // this copy.
        savedLimits = smtpLimits;
    }

    void TearDown() override {
        // Ends any helper still running, for example after an assertion failed partway through a
        // test.
        for (auto& p : peers) p->stop();
        smtpLimits = savedLimits;
        Sandbox::TearDown();
    }

    // aiosmtpd on 127.0.0.1, with STARTTLS when given a certificate; what it
    // accepts lands in `out`.
    void startServer(const fs::path& cert, int& port, fs::path& out, bool smtputf8 = false, const Strings& refuse = {}) {
        // Numbered by how many peers exist, so each server in a test gets its own directory. In
        // the certificate loop, the third case uses smtp3.
        fs::path dir = root / ("smtp" + std::to_string(peers.size() + 1));
        out = dir / "mail";
        fs::create_directories(out);
        Strings args = {"--port-file", (dir / "port").string(), "--out", out.string()};
        // With an empty certificate path the server offers no STARTTLS.
        if (!cert.empty()) args.insert(args.end(), {"--cert", cert.string(), "--key", testCerts().key.string()});
        if (smtputf8) args.push_back("--smtputf8");
        for (const auto& r : refuse) args.insert(args.end(), {"--refuse", r});
        peers.push_back(std::make_unique<Peer>());
        // A failed ASSERT only returns from this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(peers.back()->start("smtp_server.py", args, dir / "port", dir / "server.log"), "");
        port = peers.back()->port();
    }

    // The scripted peer: serves one connection, records what the client sent.
    Peer* startScripted(const Strings& rules, fs::path& transcript, const std::string& host = "127.0.0.1") {
        // Shares its numbering with startServer through peers.size().
        fs::path dir = root / ("peer" + std::to_string(peers.size() + 1));
        fs::create_directories(dir);
        transcript = dir / "transcript";
        // The transcript exists and is empty even when the client sends nothing. Cases expecting
        // no wire bytes compare against "".
        writeFile(transcript, "");
        Strings args = {(dir / "port").string(), transcript.string(), "--host", host};
        args.insert(args.end(), rules.begin(), rules.end());
        peers.push_back(std::make_unique<Peer>());
        std::string err = peers.back()->start("smtp_peer.py", args, dir / "port", dir / "peer.log");
        EXPECT_EQ(err, "");
        // The null return lets callers stop with ASSERT_NE, since an ASSERT cannot be used in a
        // function that returns a value.
        return err.empty() ? peers.back().get() : nullptr;
    }

    // One file in an existing data root lets the backup succeed.
    std::string successConf(const std::string& extra) {
        writeFile(root / "data" / "a.txt", "alpha\n");
        return standaloneConf(root / "data", root / "dest") + "client=pc1\n" + extra;
    }

    // rsync fails with 23 on the missing root, whose name holds the share password.
    std::string failureConf(const std::string& extra) {
        return standaloneConf(root / "missing-s3cr3tpw", root / "dest") + "client=pc1\nsharepassword=s3cr3tpw\n" + extra;
    }

    // Drops the first 19 characters of the only log's name and keeps its ending, such as "_ok.log"
    // or "_err.log".
    std::string logEnding() { return onlyLog().filename().string().substr(19); }

    // The failure mail's body: every line the run logged up to fatal's own,
    // except the first start-up lines up to "PATH: ", which go to standard
    // output only; so it also holds lines from before the log file was open.
    std::string logBeforeCleanup(const RunResult& r) {
        const std::string cleanup = "local cleanup\n";
        EXPECT_TRUE(r.out.ends_with("backup failed\n" + cleanup)) << r.out;
        // The first line, now that the directory lines show only with -D 1.
        size_t path = r.out.starts_with("PATH: ") ? 0 : r.out.find("\nPATH: ");
        EXPECT_NE(path, std::string::npos) << r.out;
        // The body begins on the line after PATH. Everything before that went to standard output
        // only.
        size_t start = r.out.find('\n', path + 1) + 1;
        // The body runs up to, but not including, the trailing cleanup line.
        std::string body = r.out.substr(start, r.out.size() - cleanup.size() - start);
        std::string log = withoutTimes(readFile(onlyLog()));
        // The log file, with its times stripped and its own cleanup line removed, must be the tail
        // of that body. Any extra lines in the body come from before the log was opened.
        EXPECT_TRUE(body.ends_with(log.substr(0, log.size() - cleanup.size()))) << log;
        return body;
    }
};

// ---- whole runs against aiosmtpd ------------------------------------------

using SmtpRun = MailFixture;

TEST_F(SmtpRun, SuccessMailTravelsOverVerifiedStartTls) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer(testCerts().good, port, out));
    install(successConf("notifyok=ops@example.org\nsmtpserver=localhost:" + std::to_string(port) + "\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.out, "smtp failed")) << r.out;
    EXPECT_EQ(logEnding(), "_ok.log");
    auto mails = receivedMail(out);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].helo, "localhost");
    EXPECT_EQ(mails[0].from, sender());
    // Only BODY=8BITMIME is sent, because this server was started without SMTPUTF8.
    EXPECT_EQ(mails[0].options, Strings{"BODY=8BITMIME"});
    EXPECT_EQ(mails[0].rcpt, Strings{"ops@example.org"});
    EXPECT_EQ(withoutIdentity(mails[0].content), header("ops@example.org", "Backup successful") + crlf(summaryOf(r)));
}

// check tells whether the mail of the runs can go out: the server's name and
// port at once, and with --mail one real message through the route.
TEST_F(SmtpRun, CheckTriesTheMailRoute) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer(testCerts().good, port, out));
    const std::string rcpts = "notifyerr=ops@example.org\nnotifyok=boss@example.org ops@example.org\n";
    install(successConf(rcpts + "smtpserver=localhost:" + std::to_string(port) + "\n"));
    // A plain check only tries to reach the server and must deliver nothing.
    RunResult plain = run({"check"});
    EXPECT_EQ(plain.status, 0) << plain.out;
    EXPECT_TRUE(receivedMail(out).empty());
    RunResult mailed = run({"check", "--mail"});
    EXPECT_EQ(mailed.status, 0) << mailed.out;
    EXPECT_TRUE(contains(mailed.out, "mail: a test message went to ops@example.org, boss@example.org through the mail "
                                     "server localhost:" + std::to_string(port) + "; see that it arrived"))
        << mailed.out;
    auto mails = receivedMail(out);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    // Each recipient appears once, with notifyerr's first. Here ops comes from notifyerr, boss is
    // added from notifyok, and the repeated ops is dropped.
    EXPECT_EQ(mails[0].rcpt, (Strings{"ops@example.org", "boss@example.org"}));
    EXPECT_TRUE(contains(mails[0].content, "Subject: Quelmere Test mail: pc1\r\n")) << mails[0].content;

    // A name that does not resolve: said as it is, before any night fails.
    install(successConf(rcpts + "smtpserver=no-such-host.invalid\n"));
    RunResult unknown = run({"check"});
    EXPECT_EQ(unknown.status, 1) << unknown.out;
    EXPECT_TRUE(contains(unknown.out, "the mail server no-such-host.invalid:25 cannot be reached: ")) << unknown.out;
    RunResult unsent = run({"check", "--mail"});
    EXPECT_EQ(unsent.status, 1) << unsent.out;
    EXPECT_TRUE(contains(unsent.out, "the test message did not go out through the mail server no-such-host.invalid:25: "
                                     "connect to no-such-host.invalid:25: "))
        << unsent.out;

    // The Mail command's route.
    fake("Mail");
    install(successConf(rcpts));
    RunResult command = run({"check", "--mail"});
    EXPECT_EQ(command.status, 0) << command.out;
    ASSERT_EQ(calls("Mail").size(), 1u);
    EXPECT_EQ(calls("Mail")[0].argv,
              (Strings{"-s", "Quelmere Test mail: pc1", "--", "ops@example.org", "boss@example.org"}));
    install(successConf(""));
    // With no recipient anywhere, check --mail fails with status 1.
    RunResult nobody = run({"check", "--mail"});
    EXPECT_EQ(nobody.status, 1) << nobody.out;
    EXPECT_TRUE(contains(nobody.out, "no test message: neither notifyerr nor notifyok names a recipient")) << nobody.out;
}

TEST_F(SmtpRun, FailureMailCarriesTheWholeMaskedLogToEveryRecipient) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer(testCerts().good, port, out));
    install(failureConf("notifyerr=ops@example.org dev@example.org\nsmtpserver=localhost:" + std::to_string(port) + "\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(logEnding(), "_err.log");
    auto mails = receivedMail(out);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    EXPECT_EQ(mails[0].rcpt, (Strings{"ops@example.org", "dev@example.org"}));
    std::string body = logBeforeCleanup(r);
    EXPECT_TRUE(body.ends_with("backup failed\n")) << body;
    // The share password inside the root path is replaced by "(hidden)". The next checks prove it
    // never reaches the mail.
    EXPECT_TRUE(contains(body, "missing-(hidden)")) << body;
    EXPECT_EQ(withoutIdentity(mails[0].content), header("ops@example.org", "Backup failed") + crlf(body));
    EXPECT_FALSE(contains(mails[0].content, "s3cr3tpw"));
}

TEST_F(SmtpRun, ServerWithoutStartTlsGetsThePlainMail) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer({}, port, out));
    install(successConf("notifyok=ops@example.org\nsmtpserver=localhost:" + std::to_string(port) + "\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    auto mails = receivedMail(out);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_FALSE(mails[0].tls);
    EXPECT_EQ(withoutIdentity(mails[0].content), header("ops@example.org", "Backup successful") + crlf(summaryOf(r)));
}

// The certificate is refused, so the mail is dropped, but the run still ends with status 0 and an
// _ok log. Exactly one "smtp failed" line is written.
TEST_F(SmtpRun, CertificateForAnotherNameStopsTheMailButNotTheRun) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer(testCerts().otherName, port, out));
    install(successConf("notifyok=ops@example.org\nsmtpserver=localhost:" + std::to_string(port) + "\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(logEnding(), "_ok.log");
    EXPECT_EQ(countOf(r.out, "smtp failed: "), 1u) << r.out;
    EXPECT_TRUE(contains(r.out, "\nsmtp failed: certificate of localhost not accepted: hostname mismatch\n")) << r.out;
    EXPECT_TRUE(receivedMail(out).empty());
}

// One refused recipient means no mail is accepted at all, not even for the other address.
TEST_F(SmtpRun, RefusedRecipientFailsTheMailNotTheRunsOutcome) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer(testCerts().good, port, out, false, {"nobody@example.org"}));
    install(failureConf("notifyerr=ops@example.org nobody@example.org\nsmtpserver=localhost:" + std::to_string(port) + "\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(logEnding(), "_err.log");
    EXPECT_EQ(countOf(r.out, "smtp failed: "), 1u) << r.out;
    EXPECT_TRUE(contains(r.out, "\nsmtp failed: 550 5.1.1 <nobody@example.org>: recipient unknown\n")) << r.out;
    EXPECT_TRUE(receivedMail(out).empty());
}

// ---- sendMail against aiosmtpd ---------------------------------------------

using SmtpDialogue = MailFixture;

TEST_F(SmtpDialogue, BodyArrivesUnchangedThroughTransparency) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer(testCerts().good, port, out, true));
    // This covers lines starting with one or two dots, a line that is only a dot, bare LF, an
    // existing CRLF, UTF-8 text and a last line with no line end.
    const std::string body = ".starts with a dot\n..two dots\n.\nbare LF\r\nCRLF\nUTF-8: \xc3\xa4\xc3\xb6\nno line end";
    const std::string msg = mailMessage("backup", "a@x.example", "dots", body);
    EXPECT_EQ(sendMail("localhost:" + std::to_string(port), "backup", {"a@x.example"}, msg), "");
    auto mails = receivedMail(out);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_TRUE(mails[0].tls);
    // SMTPUTF8 is added only because this server was started with it.
    EXPECT_EQ(mails[0].options, (Strings{"BODY=8BITMIME", "SMTPUTF8"}));
    // The dots arrive as written, so the stuffing was undone. Bare LFs became CRLF, the existing
    // CRLF was not doubled (unlike the crlf helper), and a final CRLF was added.
    EXPECT_EQ(mails[0].content,
              "From: Backup <backup>\r\nTo: <a@x.example>\r\nSubject: dots\r\n\r\n"
              ".starts with a dot\r\n..two dots\r\n.\r\nbare LF\r\nCRLF\r\nUTF-8: \xc3\xa4\xc3\xb6\r\nno line end\r\n");
}

TEST_F(SmtpDialogue, CertificateIsCheckedAgainstTheServerName) {
    // nameOnly has no IP entry, so it fails for 127.0.0.1. stranger's CA has the trusted CA's name
    // but not its key.
    const struct {
        fs::path cert;
        std::string host, error;
    } cases[] = {
        {testCerts().good, "localhost", ""},
        {testCerts().good, "127.0.0.1", ""},
        {testCerts().nameOnly, "127.0.0.1", "certificate of 127.0.0.1 not accepted: IP address mismatch"},
        {testCerts().otherName, "localhost", "certificate of localhost not accepted: hostname mismatch"},
        {testCerts().stranger, "localhost",
         "certificate of localhost not accepted: unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert.filename().string() + " as " + c.host);
        int port = 0;
        fs::path out;
        // A fresh server per case, each with its own output directory.
        ASSERT_NO_FATAL_FAILURE(startServer(c.cert, port, out));
        EXPECT_EQ(sendMail(c.host + ":" + std::to_string(port), "backup", {"a@x.example"}, "Subject: s\r\n\r\nb\n"),
                  c.error);
        // A refused certificate means nothing was delivered.
        EXPECT_EQ(receivedMail(out).size(), c.error.empty() ? 1u : 0u);
    }
}

// ---- sendMail against the scripted peer ------------------------------------

TEST_F(SmtpDialogue, ScriptedRepliesAndTheBytesOnTheWire) {
    // Compared with data: the leading dot is doubled, the bare LF becomes CRLF, a CRLF ends the
    // last line, and a lone dot closes the message.
    const std::string msg = "Subject: s\r\n\r\n.dot\nx";
    const std::string data = "DATA\r\nSubject: s\r\n\r\n..dot\r\nx\r\n.\r\n";
    const std::string ehlo = "EHLO localhost\r\n";
    // The wire column is everything the client sent. Each error case therefore also proves that
    // nothing after the failing command went out.
    const std::string plain = ehlo + "MAIL FROM:<b>\r\nRCPT TO:<a@x>\r\n" + data;
    // Cases worth noting: a lowercase 8bitmime still counts. A reply code without text yields "550
    // ". The empty recipient is sent as RCPT TO:<> and stops c@y from being sent. A 251 accepts
    // the recipient. A 250 to QUIT is an error. A refused STARTTLS ends the dialogue instead of
    // continuing in plain text.
    const struct {
        std::string what;
        Strings rules;
        Strings to;
        std::string error, wire;
    } cases[] = {
        {"all well", {}, {"a@x"}, "", plain + "QUIT\r\n"},
        {"EHLO refused: HELO, no extensions", {"EHLO=502 not here"}, {"a@x"}, "",
         ehlo + "HELO localhost\r\nMAIL FROM:<b>\r\nRCPT TO:<a@x>\r\n" + data + "QUIT\r\n"},
        {"both greetings refused", {"EHLO=502 no", "HELO=504 go away"}, {"a@x"}, "504 go away",
         ehlo + "HELO localhost\r\n"},
        {"extensions announced", {"EHLO=250-peer|250-8bitmime|250-SIZE 1000|250 SMTPUTF8"}, {"a@x"}, "",
         ehlo + "MAIL FROM:<b> BODY=8BITMIME SMTPUTF8\r\nRCPT TO:<a@x>\r\n" + data + "QUIT\r\n"},
        {"greeting not 220", {"GREETING=554 no service here"}, {"a@x"}, "554 no service here", ""},
        {"malformed greeting", {"GREETING=hello"}, {"a@x"}, "no greeting: malformed reply: hello", ""},
        {"multi-line refusal of the sender", {"MAIL=451-try|451 later"}, {"a@x"}, "451 try later",
         ehlo + "MAIL FROM:<b>\r\n"},
        {"code without text", {"MAIL=550"}, {"a@x"}, "550 ", ehlo + "MAIL FROM:<b>\r\n"},
        {"empty recipient refused, the rest not sent", {"RCPT2=553 bad address"}, {"a@x", "", "c@y"},
         "553 bad address", ehlo + "MAIL FROM:<b>\r\nRCPT TO:<a@x>\r\nRCPT TO:<>\r\n"},
        {"251 accepts a recipient", {"RCPT=251 will forward"}, {"a@x"}, "", plain + "QUIT\r\n"},
        {"DATA refused", {"DATA=503 bad sequence"}, {"a@x"}, "503 bad sequence",
         ehlo + "MAIL FROM:<b>\r\nRCPT TO:<a@x>\r\nDATA\r\n"},
        {"message refused", {"END=552 too big"}, {"a@x"}, "552 too big", plain},
        {"odd QUIT reply", {"QUIT=250 bye"}, {"a@x"}, "250 bye", plain + "QUIT\r\n"},
        {"STARTTLS offered, then refused: no plain fallback",
         {"EHLO=250-peer|250 STARTTLS", "STARTTLS=454 TLS not available"}, {"a@x"}, "454 TLS not available",
         ehlo + "STARTTLS\r\n"},
        {"silent greeting", {"GREETING=SILENT"}, {"a@x"}, "no greeting: timed out", ""},
        {"silent after the data", {"END=SILENT"}, {"a@x"}, "no reply to the message: timed out", plain},
    };
    // A one-second reply limit makes the silent cases time out quickly.
    smtpLimits.reply = 1;  // the silent peers
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path transcript;
        Peer* peer = startScripted(c.rules, transcript);
        ASSERT_NE(peer, nullptr);
        EXPECT_EQ(sendMail("127.0.0.1:" + std::to_string(peer->port()), "b", c.to, msg), c.error);
        // The transcript is read only after the peer has ended, so it is complete.
        peer->wait();  // it ends once the client has hung up
        EXPECT_EQ(readFile(transcript), c.wire);
    }
}

TEST_F(SmtpDialogue, ClosedPortIsReportedWithTheAddress) {
    // The zeroed address has port 0, so bind lets the system pick a free loopback port, which
    // getsockname then reads back.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    close(s);  // bound, never listening: the port now refuses
    std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The connect fails before anything is sent, so the empty message never matters.
    EXPECT_EQ(sendMail(addr, "b", {"a@x"}, ""), "connect to " + addr + ": Connection refused");
}

TEST_F(SmtpDialogue, ConnectsOverIpv6) {
    fs::path transcript;
    Peer* peer = startScripted({}, transcript, "::1");
    ASSERT_NE(peer, nullptr);
    platform::Socket sock = platform::kNoSocket;
    std::string err;
    // Talks to the peer directly, with a 5-second limit for connect and receive.
    ASSERT_TRUE(platform::connectTcp("::1", std::to_string(peer->port()), 5, &sock, &err)) << err;
    char buf[64];
    size_t got = 0;
    EXPECT_TRUE(platform::receive(sock, buf, sizeof buf, 5, &got, &err)) << err;
    EXPECT_EQ(std::string(buf, got), "220 peer ready\r\n");
    platform::closeSocket(sock);
    peer->wait();
}

// ---- the Mail command --------------------------------------------------------

using MailCommand = MailFixture;

TEST_F(MailCommand, SuccessGetsSubjectAndJoinedRecipientsAndTheSummary) {
    fake("Mail");
    // The $(id) appears literally in the subject because Mail gets it as an argument. The double
    // space still yields exactly three recipients.
    install(successConf("client=pc1 $(id)\nnotifyok=a@x b@y  c@z\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 0) << r.out;
    auto mail = calls("Mail");
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].argv, (Strings{"-s", "Quelmere Backup successful: pc1 $(id)", "--", "a@x", "b@y", "c@z"}));
    EXPECT_TRUE(summaryOf(r).starts_with("summary: 1 root, 2 files, 2 changed, ")) << r.out;
    // Mail's standard input is exactly the summary line, including its LF.
    EXPECT_EQ(mail[0].stdinText, summaryOf(r));
}

TEST_F(MailCommand, FailureFeedsTheLogToMail) {
    fake("Mail");
    install(failureConf("notifyerr=ops@example.org\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(logEnding(), "_err.log");
    auto mail = calls("Mail");
    ASSERT_EQ(mail.size(), 1u);
    EXPECT_EQ(mail[0].argv, (Strings{"-s", "Quelmere Backup failed: pc1", "--", "ops@example.org"}));
    EXPECT_EQ(mail[0].stdinText, logBeforeCleanup(r));
}

TEST_F(MailCommand, FailingDuringTheFailureNoticeIsNotRetried) {
    // This fake Mail exits with status 3.
    fake("Mail", "", 3);
    install(failureConf("notifyerr=ops@example.org\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(logEnding(), "_err.log");
    EXPECT_EQ(calls("Mail").size(), 1u);
    EXPECT_EQ(countOf(r.out, "notify via Mail failed: "), 1u) << r.out;
    // One attempt only. Its error line comes after "backup failed" and before the cleanup.
    EXPECT_TRUE(r.out.ends_with("backup failed\nnotify via Mail failed: exit status 3\nlocal cleanup\n")) << r.out;
}

TEST_F(MailCommand, FailingAfterASuccessfulBackupFailsTheRun) {
    fake("Mail", "", 3);
    install(successConf("notifyok=ok@example.org\nnotifyerr=err@example.org\n"));
    // The success mail fails, which fails the run. The failure notice then fails too, but it is
    // not retried: two Mail calls, and the error is reported twice.
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(logEnding(), "_err.log");
    auto mail = calls("Mail");
    ASSERT_EQ(mail.size(), 2u);
    EXPECT_EQ(mail[0].argv, (Strings{"-s", "Quelmere Backup successful: pc1", "--", "ok@example.org"}));
    EXPECT_EQ(mail[1].argv, (Strings{"-s", "Quelmere Backup failed: pc1", "--", "err@example.org"}));
    EXPECT_TRUE(mail[1].stdinText.ends_with("backup done\nnotify via Mail failed: exit status 3\n")) << mail[1].stdinText;
    EXPECT_EQ(countOf(r.out, "notify via Mail failed: exit status 3\n"), 2u) << r.out;
}

TEST_F(MailCommand, MissingMailEndsTheRunWithTheStartError) {
    // A search path with the fakes and rsync only: this machine may have a real Mail.
    fs::create_directories(root / "tools");
    // rsync is linked in so the run still gets as far as the notice. It fails with 23 on the
    // missing root.
    fs::create_symlink("/usr/bin/rsync", root / "tools" / "rsync");
    env["PATH"] = fakes.string() + ":" + (root / "tools").string();
    install(failureConf("notifyerr=ops@example.org\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(logEnding(), "_err.log");
    EXPECT_TRUE(contains(r.out, "rsync returned exit code 23\n")) << r.out;
    EXPECT_EQ(countOf(r.out, "notify via Mail failed: "), 1u) << r.out;
    // The start error is the system's text for a missing file.
    EXPECT_TRUE(r.out.ends_with("backup failed\nnotify via Mail failed: No such file or directory\nlocal cleanup\n")) << r.out;
}

TEST_F(MailCommand, NoRecipientsNoMail) {
    fake("Mail");
    install(successConf(""));
    // -D 1 shows the debug line, which proves the notice step ran even though nothing was sent.
    RunResult r = run({"-D", "1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "\nsending notification\n")) << r.out;
    EXPECT_TRUE(calls("Mail").empty());
}

// In-process: a body far larger than a pipe holds, to a Mail that reads it
// all and to one that exits without reading.
TEST_F(MailCommand, LargeBodyNeverBlocks) {
    // Kept so that PATH can be restored after both loops.
    const std::string savedPath = platform::getEnv("PATH").value_or("");
    fake("Mail");
    // This Mail exits without reading its input.
    writeFile(root / "quick" / "Mail", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    std::string body;
    // More than 6 MiB of body.
    for (int i = 0; body.size() < 6 * 1024 * 1024; ++i) body += "log line " + std::to_string(i) + "\n";
    const MailSettings mail{"Quelmere", "pc1", "ops@example.org", "", "backup"};
    // Set in this process because notify spawns Mail from here, not through a run's env map.
    ASSERT_TRUE(platform::setEnv("FAKE_DIR", fakes.string(), nullptr));
    for (const fs::path& dir : {fakes, root / "quick"}) {
        ASSERT_TRUE(platform::setEnv("PATH", dir.string() + ":" + savedPath, nullptr));
        // Both return empty text: the early exit of the Mail that does not read is not reported,
        // and writing the body does not block.
        EXPECT_EQ(notify(mail, "Backup failed", body), "");
    }
    ASSERT_TRUE(platform::setEnv("PATH", savedPath, nullptr));
    // Only the recording fake leaves a call; the quick Mail records nothing.
    auto mailed = calls("Mail");
    ASSERT_EQ(mailed.size(), 1u);
    // Compared with == instead of EXPECT_EQ, so a mismatch prints the two sizes rather than
    // megabytes of text.
    EXPECT_TRUE(mailed[0].stdinText == body) << "got " << mailed[0].stdinText.size() << " of " << body.size() << " bytes";
}

}  // namespace
}  // namespace e2e
