// The end-of-run summary of real transfers over ssh, and the success mail
// that carries it.
#include <regex>

#include "e2e/sshd_fixture.h"

namespace e2e {
namespace {

using Summary = SshServer;

// The one summary line of a run's output, without its line end.
std::string summaryLineOf(const std::string& out) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex("\nsummary: [^\n]*\n"))) << out;
    return m.empty() ? "" : m.str().substr(1, m.length() - 2);
}

// rsync leaves special files out unless owners are kept, with a line of its
// own on standard output that nobody would read: the run says so.
TEST_F(Summary, SpecialFilesLeftOutAreNamedInTheLog) {
    fs::path data = root / "data";
    writeFile(data / "a.txt", "alpha\n");
    ASSERT_EQ(runTool({"mkfifo", (data / "pipe").string()}).status, 0);
    installClient("root=" + data.string() + "\n");
    RunResult r = run({});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "1 special files (fifos, sockets, device nodes) of " + data.string() +
                                    " are not in the snapshot; owners=1 keeps them\n"))
        << r.out;
}

TEST_F(Summary, CountsEveryRootsItemsAndChangesAndTheBytesTheServerRecorded) {
    fs::path docs = root / "docs", mail = root / "mail";
    writeFile(docs / "a.txt", "alpha\n");
    writeFile(docs / "sub" / "b.txt", "beta\n");
    writeFile(mail / "inbox", std::string(20000, 'm'));
    fake("Mail");
    installClient("root=" + docs.string() + " " + mail.string() + "\ncompress=0\nnotifyok=ops@example.org\n");

    RunResult first = run({});
    ASSERT_EQ(first.status, 0) << first.out;
    // docs: ".", a.txt, sub, sub/b.txt; mail: ".", inbox. All new.
    std::regex shape("summary: 2 roots, 6 files, 6 changed, ([0-9]+) bytes sent in [0-9]+ s");
    std::smatch m;
    std::string line = summaryLineOf(first.out);
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    fs::path snap = fs::canonical(backup / "pc1" / "latest");
    EXPECT_EQ(readFile(snap / "rsync.stat"), "sent " + m[1].str() + " bytes\n");
    EXPECT_GT(std::stoll(m[1]), 20000);
    // After the last root, before the server's steps.
    EXPECT_LT(first.out.find(line), first.out.find("server-side finishing"));
    EXPECT_GT(first.out.find(line), first.out.rfind("final file count"));

    // One file changed, one deleted (which changes its directory's time);
    // the rest is linked from the first snapshot.
    writeFile(docs / "a.txt", "alpha, second version\n");
    fs::remove(docs / "sub" / "b.txt");
    RunResult second = run({});
    ASSERT_EQ(second.status, 0) << second.out;
    line = summaryLineOf(second.out);
    EXPECT_TRUE(std::regex_match(line, std::regex("summary: 2 roots, 5 files, 2 changed, [0-9]+ bytes sent in [0-9]+ s")))
        << line;

    auto mails = calls("Mail");
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[0].stdinText, summaryLineOf(first.out) + "\n");
    EXPECT_EQ(mails[1].stdinText, line + "\n");
}

}  // namespace
}  // namespace e2e
