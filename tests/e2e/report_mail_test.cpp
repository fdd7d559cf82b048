// The report's mail through aiosmtpd with STARTTLS and the test CA: sent when
// a client needs attention, or with --always every time.
#include <memory>

#include "e2e/harness.h"
#include "e2e/mail_support.h"
#include "e2e/report_support.h"
#include "platform/platform.h"

namespace e2e {
namespace {

// Each test gets its own SMTP server, started from smtp_server.py with the test CA's certificate,
// and the standard fleet in backup; SSL_CERT_FILE points at the CA so that the report's STARTTLS
// accepts that certificate.
class ReportMailTest : public Sandbox {
protected:
    Peer server;
    fs::path mailDir, backup;
    std::string savedCerts;

    void SetUp() override {
        Sandbox::SetUp();
        const TestCerts& certs = testCerts();
        // testCerts can fail assertions; stop before starting a server with certificate files that
        // may be missing.
        ASSERT_FALSE(HasFailure());
        // Saved for TearDown; an unset variable is put back as an empty value.
        savedCerts = platform::getEnv("SSL_CERT_FILE").value_or("");
        ASSERT_TRUE(platform::setEnv("SSL_CERT_FILE", certs.ca.string(), nullptr));
        mailDir = root / "smtp" / "mail";
        fs::create_directories(mailDir);
        // The assertion expects an empty string from start; the server writes its port to the port
        // file, which conf later uses through server.port().
        ASSERT_EQ(server.start("smtp_server.py",
                               {"--port-file", (root / "smtp" / "port").string(), "--out", mailDir.string(), "--cert",
                                certs.good.string(), "--key", certs.key.string()},
                               root / "smtp" / "port", root / "smtp" / "server.log"),
                  "");
        backup = root / "backup";
        makeFleet(backup);
    }
    void TearDown() override {
        server.stop();
        (void)platform::setEnv("SSL_CERT_FILE", savedCerts, nullptr);
        Sandbox::TearDown();
    }
    // Replaces makeFleet's dunfeld.conf with only these clients and points the report at this
    // fixture's SMTP server.
    void conf(const std::string& clients) {
        writeFile(backup / "dunfeld.conf", "keep=7\nclients=" + clients + "\nsmtpserver=localhost:" +
                                               std::to_string(server.port()) + "\nsmtpsender=backup@server\n");
    }
};

TEST_F(ReportMailTest, MailsWhenAClientNeedsAttentionAndOnlyThenUnlessAlways) {
    conf("good");
    // Only good is listed: all OK and no --always, so the status is 0 and no mail arrives.
    RunResult quiet = runReport({"-d", backup.string(), "--mail", "admin@example.org"});
    EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
    EXPECT_TRUE(receivedMail(mailDir).empty()) << "nothing to say: no mail";

    // With --always an OK report is mailed as well; this becomes got[0].
    RunResult always = runReport({"-d", backup.string(), "--mail", "admin@example.org", "--always"});
    EXPECT_EQ(always.status, 0) << always.err;
    conf("good warnage");
    // Both recipients go in one space-separated argument; warnage's age makes the status 1 and
    // sends the second mail.
    RunResult warn = runReport({"-d", backup.string(), "--mail", "admin@example.org ops@example.org"});
    EXPECT_EQ(warn.status, 1) << warn.err;

    std::vector<Received> got = receivedMail(mailDir);
    // Exactly two: the quiet run must have sent none.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].tls && got[1].tls) << "over STARTTLS";
    EXPECT_TRUE(contains(got[0].content, "Subject: Quelmere report: OK: 1 client backed up")) << got[0].content;
    EXPECT_EQ(got[1].rcpt, (Strings{"admin@example.org", "ops@example.org"}));
    EXPECT_EQ(got[1].from, "backup@server");
    EXPECT_TRUE(contains(got[1].content, "Subject: Quelmere report: WARNING: 1 warning of 2 clients: warnage"))
        << got[1].content;
    EXPECT_TRUE(contains(got[1].content, "\nwarnage  ")) << "the table is the body\n" << got[1].content;
}

TEST_F(ReportMailTest, AMailThatFailsIsUnknown) {
    // Port 1 on loopback, where no server is expected, so sending fails.
    writeFile(backup / "dunfeld.conf", "clients=warnage\nsmtpserver=127.0.0.1:1\n");
    RunResult r = runReport({"-d", backup.string(), "--mail", "admin@example.org"});
    // The mail failure makes the status 3 even though the worst client is only a warning; the
    // first line still gives that warning.
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out.rfind("WARNING: ", 0), 0u) << r.out;
    EXPECT_TRUE(contains(r.err, "dunfeld_report: cannot mail the report to admin@example.org: smtp failed: ")) << r.err;
}

}  // namespace
}  // namespace e2e
