// Authenticated mail and required TLS against aiosmtpd: AUTH PLAIN and
// LOGIN only inside STARTTLS, the password read from a private file and seen
// nowhere else, and no mail at all where the server offers no STARTTLS.
#include <memory>

#include "e2e/harness.h"
#include "e2e/mail_support.h"
#include "notify/notify.h"
#include "platform/platform.h"

namespace e2e {
namespace {

// The one password the tests use; the leak check searches every output for this exact string.
const std::string kPassword = "pw-S3cret!";

// Each test may start several SMTP servers; all of them are kept in peers so that TearDown stops
// each one, even after a failed assertion.
class MailAuth : public Sandbox {
protected:
    std::vector<std::unique_ptr<Peer>> peers;

    void SetUp() override {
        Sandbox::SetUp();
        const TestCerts& certs = testCerts();
        // testCerts() reports its own failures; SetUp stops here rather than pointing
        // SSL_CERT_FILE at a certificate that was never made.
        ASSERT_FALSE(HasFailure());
        // The variable goes both into env, for the runs the test starts, and into this process, so
        // that sendMail called directly here trusts the test CA too.
        env["SSL_CERT_FILE"] = certs.ca.string();
        ASSERT_TRUE(platform::setEnv("SSL_CERT_FILE", certs.ca.string(), nullptr));
    }

    void TearDown() override {
        for (auto& p : peers) p->stop();
        Sandbox::TearDown();
    }

    // aiosmtpd; `tls` offers STARTTLS, `extra` more of smtp_server.py's options.
    void startServer(bool tls, const Strings& extra, int& port, fs::path& out) {
        // Numbered by the servers started so far (smtp1, then smtp2), so that two servers in one
        // test never share a port file, a log or a mail directory.
        fs::path dir = root / ("smtp" + std::to_string(peers.size() + 1));
        out = dir / "mail";
        fs::create_directories(out);
        Strings args = {"--port-file", (dir / "port").string(), "--out", out.string()};
        // Only a TLS server gets the certificate and key, and only with them does it offer
        // STARTTLS.
        if (tls) args.insert(args.end(), {"--cert", testCerts().good.string(), "--key", testCerts().key.string()});
        args.insert(args.end(), extra.begin(), extra.end());
        peers.push_back(std::make_unique<Peer>());
        // start returns an error text, empty on success; because this helper asserts, callers wrap
        // it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(peers.back()->start("smtp_server.py", args, dir / "port", dir / "server.log"), "");
        port = peers.back()->port();
    }

    // Defaults to 0600; a caller passes a wider mode to get a file the run must refuse.
    fs::path passwordFile(fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        fs::path p = root / "smtp-password";
        writeFile(p, kPassword + "\n", mode);
        return p;
    }

    // A run that fails (rsync finds no root), so that its whole log is mailed.
    std::string failingConf(int port, const std::string& extra) {
        // root/missing does not exist, so the run fails, and notifyerr makes it mail its log to
        // the server on port.
        return standaloneConf(root / "missing", root / "dest") + "client=pc1\nnotifyerr=ops@example.org\n" +
               "smtpserver=localhost:" + std::to_string(port) + "\n" + extra;
    }
};

TEST_F(MailAuth, SendMailLogsInOnlyInsideTls) {
    const struct {
        std::string what;
        bool tls;
        Strings server;
        SmtpAuth auth;
        // loggedIn "-" means the mail arrives with no login, so its recorded auth must be empty.
        std::string error, loggedIn;  // loggedIn empty: no mail arrives
    } cases[] = {
        {"PLAIN", true, {"--auth", "u@x:" + kPassword}, {false, "u@x", kPassword}, "", "PLAIN u@x"},
        {"LOGIN where it is all that is offered", true, {"--auth", "u@x:" + kPassword, "--auth-only", "LOGIN"},
         {false, "u@x", kPassword}, "", "LOGIN u@x"},
        {"wrong password", true, {"--auth", "u@x:" + kPassword}, {false, "u@x", "wrong"},
         "authentication refused: 535 5.7.8 Authentication credentials invalid", ""},
        {"no login where one is required", true, {"--auth", "u@x:" + kPassword}, {},
         "530 5.7.0 Authentication required", ""},
        {"no STARTTLS: the password stays home", false, {}, {false, "u@x", kPassword},
         "the server offers no STARTTLS, and the password is never sent in clear", ""},
        {"no STARTTLS and smtptls=require", false, {}, {true, "", ""},
         "the server offers no STARTTLS, and smtptls=require sends nothing in clear", ""},
        {"STARTTLS and smtptls=require", true, {}, {true, "", ""}, "", "-"},
        {"no STARTTLS, not required", false, {}, {}, "", "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        fs::path out;
        ASSERT_NO_FATAL_FAILURE(startServer(c.tls, c.server, port, out));
        EXPECT_EQ(sendMail("localhost:" + std::to_string(port), "b@x", {"a@x"}, "Subject: s\r\n\r\nb\n", c.auth),
                  c.error);
        auto mails = receivedMail(out);
        // An assertion, so that mails[0] is never read when the count is wrong.
        ASSERT_EQ(mails.size(), c.loggedIn.empty() ? 0u : 1u);
        if (!mails.empty()) {
            EXPECT_EQ(mails[0].auth, c.loggedIn == "-" ? "" : c.loggedIn);
            // Wherever the server offers STARTTLS, the mail travels inside TLS, with or without a
            // login.
            EXPECT_EQ(mails[0].tls, c.tls);
        }
    }
}

TEST_F(MailAuth, RunMailsItsLogAfterLoginAndThePasswordAppearsNowhere) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer(true, {"--auth", "relay-user:" + kPassword}, port, out));
    // The password also stands in the prepare command, which the log announces.
    install(failingConf(port, "smtpuser=relay-user\nsmtppasswordfile=" + passwordFile().string() + "\n" +
                                  "prepare=echo " + kPassword + "\n"));
    RunResult r = run({"-D", "2"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto mails = receivedMail(out);
    ASSERT_EQ(mails.size(), 1u) << r.out;
    EXPECT_EQ(mails[0].auth, "PLAIN relay-user");
    EXPECT_TRUE(mails[0].tls);
    EXPECT_TRUE(contains(mails[0].content, "backup failed\r\n")) << mails[0].content;
    // The password must appear in none of standard output, standard error, the run's log file or
    // the mailed log.
    for (const std::string& seen : {r.out, r.err, readFile(onlyLog()), mails[0].content})
        EXPECT_FALSE(contains(seen, kPassword)) << seen;
    EXPECT_TRUE(contains(r.out, "(hidden)")) << r.out;
}

TEST_F(MailAuth, RequiredTlsSendsNothingToAServerWithoutStartTls) {
    int port = 0;
    fs::path out;
    ASSERT_NO_FATAL_FAILURE(startServer(false, {}, port, out));
    install(failingConf(port, "smtptls=require\n"));
    RunResult r = run({});
    EXPECT_EQ(r.status, 1) << r.out;
    // The newlines on both sides make the message match a whole line of output.
    EXPECT_TRUE(contains(r.out, "\nsmtp failed: the server offers no STARTTLS, and smtptls=require sends nothing in clear\n"))
        << r.out;
    EXPECT_TRUE(receivedMail(out).empty());
}

TEST_F(MailAuth, PasswordFileOthersCanReadEndsTheRunBeforeAnyBackup) {
    // Group read gives mode 0640, which the expected message names.
    const fs::path pw = passwordFile(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const struct {
        std::string conf, message;
    } cases[] = {
        {"smtppasswordfile=" + pw.string() + "\n",
         "refusing smtppasswordfile " + pw.string() + ": others may read or change it (mode 0640); make it 0600"},
        {"smtptls=always\n", "refusing smtptls \"always\": it must be auto or require"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conf);
        // The data root exists here, so the run's end comes from the configuration check alone.
        writeFile(root / "data" / "a.txt", "alpha\n");
        install(standaloneConf(root / "data", root / "dest") + "client=pc1\n" + c.conf);
        RunResult r = run({});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(contains(r.out, "\n" + c.message + "\n")) << r.out;
        // No rsync in the output and no dest directory show that the refusal came before any
        // transfer began.
        EXPECT_FALSE(contains(r.out, "rsync")) << r.out;
        EXPECT_FALSE(fs::exists(root / "dest")) << r.out;
    }
}

}  // namespace
}  // namespace e2e
