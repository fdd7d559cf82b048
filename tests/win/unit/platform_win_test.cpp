// The Windows seam under Wine: children started from a command line with
// their three handles, files through the wide calls, environment, sockets.
#include <gtest/gtest.h>

#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32.h"

namespace {

using Strings = std::vector<std::string>;

// Appends ".exe" to the name and puts it under FAKES_DIR in native form, so "child" becomes the
// child.exe beside the other fakes.
std::string fake(const std::string& name) { return platform::nativePath(std::string(FAKES_DIR) + "/" + name + ".exe"); }

// Each step becomes one more argument after child.exe, and stdout and stderr are captured by
// default, so a test reads what the child did from r.out and r.err.
platform::ChildResult child(Strings steps, platform::Output out = platform::Output::Capture,
                            platform::ErrOutput err = platform::ErrOutput::Capture) {
    platform::ChildSpec proc;
    proc.argv = {fake("child")};
    proc.argv.insert(proc.argv.end(), steps.begin(), steps.end());
    proc.out = out;
    proc.err = err;
    return platform::runChild(proc);
}

TEST(RunChildWin, FeedsStdinWhileTheChildWrites) {
    // With 8 MiB in each direction a writer that blocks on stdin before
    // reading stdout would deadlock.
    platform::ChildSpec proc;
    // The "cat" step copies stdin to stdout, so an output exactly as long as the input shows
    // nothing was dropped in either direction.
    proc.argv = {fake("child"), "cat"};
    proc.in = platform::Input::Feed;
    // 8 << 20 is 8388608 bytes.
    proc.input = std::string(8 << 20, 'x');
    proc.out = platform::Output::Capture;
    auto r = platform::runChild(proc);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), proc.input.size());
}

TEST(RunChildWin, ChildThatStopsReadingEarlyDoesNotHang) {
    platform::ChildSpec proc;
    // The child takes only a little of the 4194304 bytes offered (4 << 20) and then exits with 4,
    // so feeding has to stop once the pipe closes rather than wait for the rest to be read.
    proc.argv = {fake("child"), "read=10", "exit=4"};
    proc.in = platform::Input::Feed;
    proc.input = std::string(4 << 20, 'x');
    auto r = platform::runChild(proc);
    EXPECT_EQ(r.status, 4) << r.error;
}

TEST(RunChildWin, StderrWithStdoutAndNullStdin) {
    // With stderr merged into stdout and no input set, the output is built as "out\n", then "eee"
    // from err=3, then nothing from cat, then "end\n", which gives "out\neeeend\n".
    auto r = child({"print=out", "err=3", "cat", "print=end"}, platform::Output::Capture, platform::ErrOutput::ToOutput);
    EXPECT_EQ(r.out, "out\neeeend\n");  // cat read NUL, not our stdin
}

TEST(RunChildWin, LinesArriveOnTheCallersThread) {
    std::vector<std::string> lines;
    bool otherThread = false;
    const auto self = std::this_thread::get_id();
    // onLine must run on the thread that called runChild, so the callback records any call that
    // arrives from another thread.
    platform::ChildSpec proc;
    proc.argv = {fake("child"), "big=100000", "print=", "print=b", "raw=c"};
    proc.out = platform::Output::Lines;
    proc.onLine = [&](std::string_view l) {
        lines.emplace_back(l);
        otherThread |= std::this_thread::get_id() != self;
    };
    ASSERT_EQ(platform::runChild(proc).status, 0);
    // Exactly three lines are expected: one of 100001 bytes counting its newline, then "b\n", then
    // "c", which has no newline and is still delivered when output ends. Each line keeps its own
    // newline.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 100001u);  // longer than any read, still one line
    EXPECT_EQ(lines[1], "b\n");
    EXPECT_EQ(lines[2], "c");
    EXPECT_FALSE(otherThread);
}

TEST(RunChildWin, MegabytesOnStderrWhileLinesAreRead) {
    size_t count = 0;
    platform::ChildSpec proc;
    // 8388608 bytes on stderr while stdout is handed out line by line. If stderr were not drained
    // at the same time, the child would block on it and the 3000 lines would never arrive.
    proc.argv = {fake("child"), "err=8388608", "lines=3000"};
    proc.out = platform::Output::Lines;
    proc.err = platform::ErrOutput::Capture;
    proc.onLine = [&](std::string_view) { ++count; };
    auto r = platform::runChild(proc);
    EXPECT_EQ(r.err.size(), 8388608u);
    EXPECT_EQ(count, 3000u);
}

TEST(RunChildWin, ArgumentsArriveWordForWord) {
    // The words cover quotes, empty and trailing-backslash words, UNC and directory paths, glob
    // patterns, an @ word, tabs, percent signs and non-ASCII text. Each one must reach the child
    // unchanged.
    const Strings args = {"args", "", "say \"hi\"", "it's", "C:\\my dir\\", "a\\\\b c", "*.txt", "{a,b}",
                          "@file", "Grüße 日本", "tab\there", "trailing\\", "\\\\server\\share", "100%"};
    auto r = child(args);
    ASSERT_EQ(r.status, 0) << r.error;
    std::string expected;
    // The expected text is every word, "args" included, each followed by a newline, so any change
    // from quoting, globbing or encoding shows up as a mismatch.
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(r.out, expected);
}

TEST(RunChildWin, OnlyItsThreeHandlesAreInherited) {
    // An inheritable handle of ours, such as another part of the program
    // might hold, stays out of the child.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // The TRUE in sa makes this event inheritable. Its handle value goes to the child as a decimal
    // number, and the child answers "closed" when that value is not a handle it holds.
    HANDLE mine = CreateEventW(&sa, TRUE, FALSE, nullptr);
    ASSERT_NE(mine, nullptr);
    const std::string value = std::to_string(reinterpret_cast<ULONG_PTR>(mine));
    EXPECT_EQ(child({"handle=" + value}).out, "closed\n");
    CloseHandle(mine);
}

TEST(RunChildWin, ExitStatusAndStartFailures) {
    EXPECT_EQ(child({"exit=3"}).status, 3);
    // 0xC0000005 is above INT_MAX, so status carries the exit code's bits reinterpreted as a
    // negative int.
    EXPECT_EQ(child({"exit=0xC0000005"}).status, int(0xC0000005u));  // widened to signed
    auto r = child({}, platform::Output::Null, platform::ErrOutput::Null);
    EXPECT_EQ(r.status, 0);
    platform::ChildSpec missing;
    // A program that cannot be found gives started false, status -1 and a non-empty error, not a
    // launch that fails later.
    missing.argv = {"no-such-program-here"};
    r = platform::runChild(missing);
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.error.empty());
}

// Saves PATH and the working directory before each test and puts them back afterwards, so a test
// that changes either does not affect later tests. An unset PATH is saved and restored as an empty
// string.
class Search : public ::testing::Test {
protected:
    std::string oldPath, oldDir;
    void SetUp() override {
        oldPath = platform::getEnv("PATH").value_or("");
        ASSERT_TRUE(platform::currentDir(&oldDir, nullptr));
    }
    void TearDown() override {
        EXPECT_TRUE(platform::setEnv("PATH", oldPath, nullptr));
        EXPECT_TRUE(platform::changeDir(oldDir, nullptr));
    }
};

TEST_F(Search, ThroughPathWithAndWithoutExtension) {
    // A directory that does not exist comes first and FAKES_DIR is quoted, so the search has to
    // skip the first and strip the quotes around the second.
    const std::string path = "C:\\nowhere;\"" + platform::nativePath(FAKES_DIR) + "\";" + oldPath;
    ASSERT_TRUE(platform::setEnv("PATH", path, nullptr));
    // A bare name, one with ".exe" already on it and one in upper case must all resolve to the
    // same child.exe.
    for (const char* name : {"child", "child.exe", "CHILD"}) {
        platform::ChildSpec proc;
        proc.argv = {name, "print=found"};
        proc.out = platform::Output::Capture;
        auto r = platform::runChild(proc);
        EXPECT_EQ(r.out, "found\n") << name << ": " << r.error;
    }
}

TEST_F(Search, NotInTheWorkingDirectory) {
    // A file dropped where the run works must not stand in for a tool.
    ASSERT_TRUE(platform::changeDir(FAKES_DIR, nullptr));
    // PATH is back to its original value, so the only child.exe within reach is the one in the
    // working directory.
    ASSERT_TRUE(platform::setEnv("PATH", oldPath, nullptr));
    platform::ChildSpec proc;
    proc.argv = {"child", "print=found"};
    EXPECT_FALSE(platform::runChild(proc).started);
    proc.argv = {".\\child", "print=found"};  // named with its directory, it is taken
    EXPECT_TRUE(platform::runChild(proc).started);
}

TEST(Environment, SetForUsAndInheritedUtf8) {
    // An unset variable comes back as an empty optional, not as an empty string.
    EXPECT_FALSE(platform::getEnv("QUELMERE_TEST_UNSET"));
    // The value holds non-ASCII text, a ';' and an '=' and must come back byte for byte, both here
    // and in the child's environment.
    ASSERT_TRUE(platform::setEnv("QUELMERE_TEST_VALUE", "Grüße; a=b", nullptr));
    EXPECT_EQ(platform::getEnv("QUELMERE_TEST_VALUE"), "Grüße; a=b");
    EXPECT_EQ(child({"env=QUELMERE_TEST_VALUE"}).out, "Grüße; a=b\n");
    // 5000 characters checks that long values are not cut short.
    ASSERT_TRUE(platform::setEnv("QUELMERE_TEST_VALUE", std::string(5000, 'l'), nullptr));
    EXPECT_EQ(platform::getEnv("QUELMERE_TEST_VALUE").value_or("").size(), 5000u);
}

TEST(Environment, CygwinChildrenKeepTheirPatternStep) {
    // windowsCommandLine's quoting needs it; a "noglob" we inherited is overridden.
    const std::optional<std::string> old = platform::getEnv("CYGWIN");
    ASSERT_TRUE(platform::setEnv("CYGWIN", "noglob winsymlinks", nullptr));
    // "glob" is appended after an inherited "noglob", and a value without "noglob" passes
    // unchanged.
    EXPECT_EQ(child({"env=CYGWIN"}).out, "noglob winsymlinks glob\n");
    ASSERT_TRUE(platform::setEnv("CYGWIN", "winsymlinks", nullptr));
    EXPECT_EQ(child({"env=CYGWIN"}).out, "winsymlinks\n");
    // If CYGWIN was unset before the test, it is removed again instead of being left with an empty
    // value.
    if (old) EXPECT_TRUE(platform::setEnv("CYGWIN", *old, nullptr));
    else SetEnvironmentVariableW(L"CYGWIN", nullptr);
}

TEST(KillProcess, OnlyWhatTheRunStarted) {
    // The child leaves a process behind (as ssh-agent does) and prints its id.
    auto r = child({"spawn"});
    ASSERT_EQ(r.status, 0) << r.error;
    // spawn prints the id of the process it leaves behind, and stoul reads that id from the start
    // of the output.
    const DWORD pid = DWORD(std::stoul(r.out));
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 0), DWORD(WAIT_TIMEOUT));  // still running
    std::string err;
    EXPECT_TRUE(platform::killProcess(pid, &err)) << err;
    EXPECT_EQ(WaitForSingleObject(h, 10000), DWORD(WAIT_OBJECT_0));
    CloseHandle(h);
    // An id that is not one of ours is left alone: here our own.
    EXPECT_FALSE(platform::killProcess(GetCurrentProcessId(), &err));
    EXPECT_EQ(err, "not a process this run started: " + std::to_string(GetCurrentProcessId()));
    // An id of zero or a negative id is refused outright, even with no error string to fill.
    EXPECT_FALSE(platform::killProcess(0, nullptr));
    EXPECT_FALSE(platform::killProcess(-5, nullptr));
}

TEST(Interrupts, NoneArrivedNoName) {
    // A fresh test process has received no interrupt, so there is no name to report.
    EXPECT_FALSE(platform::interrupted());
    EXPECT_EQ(platform::interruptName(), "");
}

TEST(Facts, ExecutableHostTimeSeparators) {
    EXPECT_TRUE(platform::executablePath().ends_with("unit_tests.exe")) << platform::executablePath();
    std::string host;
    EXPECT_TRUE(platform::hostName(&host, nullptr));
    EXPECT_FALSE(host.empty());
    const std::string t = platform::timeStamp();
    ASSERT_EQ(t.size(), 19u) << t;
    // The stamp has dashes at positions 4, 7, 13 and 16 and an underscore at 10, as in the pattern
    // YYYY-MM-DD_hh-mm-ss.
    for (size_t i : {4, 7, 13, 16}) EXPECT_EQ(t[i], '-') << t;
    EXPECT_EQ(t[10], '_') << t;
    EXPECT_EQ(platform::listSeparator(), ';');
    EXPECT_EQ(platform::pathSeparator(), '\\');
}

TEST(Sockets, LoopbackRoundTripAndTimeLimit) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one and getsockname reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    platform::Socket sock = platform::kNoSocket;
    std::string err;
    ASSERT_TRUE(platform::connectTcp("127.0.0.1", port, 10, &sock, &err)) << err;
    SOCKET peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);
    EXPECT_TRUE(platform::sendAll(sock, "hello", 10, &err)) << err;
    char buf[16];
    ASSERT_EQ(recv(peer, buf, sizeof buf, 0), 5);
    send(peer, "back", 4, 0);
    size_t got = 0;
    EXPECT_TRUE(platform::receive(sock, buf, sizeof buf, 10, &got, &err)) << err;
    EXPECT_EQ(std::string(buf, got), "back");
    // With 0.2 seconds and no data pending, receive fails and reports "timed out". The socket
    // stays usable afterwards, as the next call shows.
    EXPECT_FALSE(platform::receive(sock, buf, sizeof buf, 0.2, &got, &err));  // nothing more comes
    EXPECT_EQ(err, "timed out");
    closesocket(peer);
    EXPECT_TRUE(platform::receive(sock, buf, sizeof buf, 10, &got, &err)) << err;
    EXPECT_EQ(got, 0u);  // the peer closed
    platform::closeSocket(sock);
    closesocket(listener);
    platform::Socket none = platform::kNoSocket;
    // With the listener closed, the connection is refused and the output socket keeps its
    // kNoSocket value.
    EXPECT_FALSE(platform::connectTcp("127.0.0.1", port, 5, &none, &err));  // nobody listens now
    EXPECT_EQ(none, platform::kNoSocket);
}

// The SSL policy's verdicts reach the log in words, with their code; one
// the program has no words for keeps the system's (or the bare code).
TEST(CertificateVerdicts, InWordsWithTheirCode) {
    const struct {
        DWORD code;
        std::string said;
    } cases[] = {
        {0x800B010F, "it is made out for another name than mail.example.org (0x800b010f)"},  // CERT_E_CN_NO_MATCH
        {0x800B0101, "expired or not yet valid (0x800b0101)"},                              // CERT_E_EXPIRED
        {0x800B0109, "not from a trusted root (0x800b0109)"},                               // CERT_E_UNTRUSTEDROOT
        {0x800B0110, "not for servers (0x800b0110)"},                                       // CERT_E_WRONG_USAGE
        {0x80092010, "revoked (0x80092010)"},                                               // CRYPT_E_REVOKED
    };
    for (const auto& c : cases) EXPECT_EQ(platform::win32::certificateProblem(c.code, "mail.example.org"), c.said);
    // 0x800B0111 is not in the table above, so only the code at the end is checked, because the
    // system's own wording may vary.
    const std::string other = platform::win32::certificateProblem(0x800B0111, "mail.example.org");
    EXPECT_TRUE(other.ends_with("0x800b0111") || other.ends_with("(0x800b0111)")) << other;
}

}  // namespace
