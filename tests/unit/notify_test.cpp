// The pure parts of the result mail: recipients, server address, message
// bytes and SMTP transparency.
#include <gtest/gtest.h>

#include "notify/notify.h"

namespace {

using Strings = std::vector<std::string>;

// Splitting happens at each single space and nowhere else. Two spaces give an empty recipient
// between them, a leading or trailing space gives an empty first or last entry, and a tab is not a
// separator, so "a@x\tb@y" stays one address.
TEST(Notify, RecipientsSplitAtEverySingleBlank) {
    const struct {
        std::string value;
        Strings want;
    } cases[] = {
        {"a@x", {"a@x"}},
        {"a@x b@y", {"a@x", "b@y"}},
        {"a@x  b@y", {"a@x", "", "b@y"}},
        {" a@x", {"", "a@x"}},
        {"a@x ", {"a@x", ""}},
        {"a@x\tb@y", {"a@x\tb@y"}},
    };
    // Bracketing the input in the failure message makes leading and trailing blanks visible.
    for (const auto& c : cases) EXPECT_EQ(splitRecipients(c.value), c.want) << "[" << c.value << "]";
}

// ":25" is appended only when the server has no colon at all. Any colon leaves the text as given,
// even "host:" with nothing after it.
TEST(Notify, BareHostNameGoesToPort25) {
    const struct {
        std::string server, want;
    } cases[] = {
        {"mail.example.org", "mail.example.org:25"},
        {"mail.example.org:587", "mail.example.org:587"},
        {"localhost:2525", "localhost:2525"},
        {"10.0.0.1", "10.0.0.1:25"},
        {"host:", "host:"},
    };
    for (const auto& c : cases) EXPECT_EQ(smtpAddress(c.server), c.want);
}

// The three headers end in CRLF, but the body is appended untouched, bare LFs included. The
// display name is always "Backup", the sender is not qualified here, an empty recipient still
// becomes "<>", and a non-ASCII subject passes through unencoded.
TEST(Notify, MessageIsThreeHeaderLinesAnEmptyLineAndTheBodyAsIs) {
    EXPECT_EQ(mailMessage("backup", "ops@example.org", "Quelmere Backup successful: pc1", ""),
              "From: Backup <backup>\r\nTo: <ops@example.org>\r\nSubject: Quelmere Backup successful: pc1\r\n\r\n");
    EXPECT_EQ(mailMessage("b@h", "", "S: ä", "line 1\nline 2\n"),
              "From: Backup <b@h>\r\nTo: <>\r\nSubject: S: ä\r\n\r\nline 1\nline 2\n");
}

// The Message-ID joins the Unix seconds of the send time with the third argument as 16 zero-padded
// lowercase hex digits, so 0xabc becomes "0000000000000abc". An empty host name falls back to
// "localhost", and the day of the month carries no leading zero ("1 Jan").
TEST(Notify, DateAndMessageIdOfTheSecondSent) {
    using namespace std::chrono;
    // 2026-12-14 01:30:05 UTC, a Monday.
    const system_clock::time_point when{seconds{1797211805}};
    EXPECT_EQ(identityHeaders(when, "pc1.example.org", 0xabcULL),
              "Date: Mon, 14 Dec 2026 01:30:05 +0000\r\nMessage-ID: <1797211805.0000000000000abc@pc1.example.org>\r\n");
    EXPECT_EQ(identityHeaders(system_clock::time_point{seconds{0}}, "", 1),
              "Date: Thu, 1 Jan 1970 00:00:00 +0000\r\nMessage-ID: <0.0000000000000001@localhost>\r\n");
}

// A sender that already holds an '@' is kept as it is. Otherwise '@' and the host name are
// appended, unless the host name is empty, which leaves the bare name with no dangling '@'.
TEST(Notify, SenderWithoutDomainTakesTheHostsName) {
    EXPECT_EQ(qualifiedSender("backup", "pc1.example.org"), "backup@pc1.example.org");
    EXPECT_EQ(qualifiedSender("b@h", "pc1"), "b@h");
    EXPECT_EQ(qualifiedSender("backup", ""), "backup");
}

// smtpData turns each LF not preceded by CR into CRLF and completes an unterminated last line. It
// doubles a dot only where one begins a line, then appends the ".\r\n" terminator, so an empty
// message is the terminator alone.
TEST(Notify, DataTransparency) {
    const struct {
        std::string msg, wire;
    } cases[] = {
        {"", ".\r\n"},
        {"a\n", "a\r\n.\r\n"},
        {"a", "a\r\n.\r\n"},                      // the last line is completed
        {"a\r\n", "a\r\n.\r\n"},                  // CRLF stays as it is
        {"a\r", "a\r\n.\r\n"},                    // a trailing CR only lacks its LF
        {"a\r\r\n", "a\r\r\n.\r\n"},              // the LF follows a CR: unchanged
        {"\n\n", "\r\n\r\n.\r\n"},
        {".x\n", "..x\r\n.\r\n"},                 // the message's first line
        {"a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},     // a lone dot must not end the data
        {"a\n..b\r\n.c", "a\r\n...b\r\n..c\r\n.\r\n"},
        {"a.b\n x.\n", "a.b\r\n x.\r\n.\r\n"},    // dots inside a line are data
        {"a\r.b\n", "a\r.b\r\n.\r\n"},            // a bare CR does not start a line
    };
    // PrintToString shows the CRs and LFs of a failing case escaped.
    for (const auto& c : cases) EXPECT_EQ(smtpData(c.msg), c.wire) << testing::PrintToString(c.msg);
}

TEST(Notify, AddressWithLineBreakIsRefusedBeforeAnyConnection) {
    // Port 1 on loopback has no listener: a connection attempt would report that instead.
    EXPECT_EQ(sendMail("127.0.0.1:1", "b\r\nRCPT TO:<x@y>", {"a@x"}, ""), "an address holds a line break");
    // A line break in any recipient is caught as well, not only in the sender. Otherwise it would
    // let an address carry its own SMTP command such as DATA.
    EXPECT_EQ(sendMail("127.0.0.1:1", "b", {"a@x", "c@y\nDATA"}, ""), "an address holds a line break");
    // A host without a port is refused rather than sent to 25, so sendMail needs the host:port
    // form that smtpAddress produces.
    EXPECT_EQ(sendMail("localhost", "b", {"a@x"}, ""), "missing port in address localhost");
    // The trailing braced argument carries a flag, then a user and a password. A line break in
    // either of the last two is refused with one shared message.
    EXPECT_EQ(sendMail("127.0.0.1:1", "b", {"a@x"}, "", {false, "u\r\nDATA", "pw"}),
              "the SMTP user or password holds a line break");
    EXPECT_EQ(sendMail("127.0.0.1:1", "b", {"a@x"}, "", {false, "u", "pw\nQUIT"}),
              "the SMTP user or password holds a line break");
}

// Standard base64 with '=' padding: one leftover byte gives two pad signs, two give one, and a
// whole group of three gives none. The explicit length 11 keeps the embedded NULs of the
// user/password string, the layout SMTP AUTH PLAIN sends.
TEST(Notify, Base64OfEveryRemainder) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0user\0p\xc3\xa4ss", 11), "AHVzZXIAcMOkc3M="},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
}

// Only lines after the first one count. A line must start with the word AUTH, in any case,
// followed by a blank or '='. Its mechanisms come back uppercased with runs of blanks skipped, and
// "AUTHX" does not match.
TEST(Notify, AuthMechanismsFromTheEhloReply) {
    const struct {
        Strings lines;
        Strings want;
    } cases[] = {
        {{"mail.example", "PIPELINING", "AUTH PLAIN LOGIN"}, {"PLAIN", "LOGIN"}},
        {{"mail.example", "auth login  cram-md5"}, {"LOGIN", "CRAM-MD5"}},
        {{"mail.example", "AUTH=LOGIN"}, {"LOGIN"}},
        {{"mail.example", "AUTHX PLAIN"}, {}},
        {{"AUTH PLAIN"}, {}},  // the greeting line names the server, no extension
        {{"mail.example", "8BITMIME"}, {}},
    };
    // A failing case is named by its last reply line.
    for (const auto& c : cases) EXPECT_EQ(authMechanisms(c.lines), c.want) << c.lines.back();
}

}  // namespace
