// The Windows command line: the exact text for tricky arguments, and a round
// trip through both readers a child may have: the MSVCRT/UCRT rule and the
// Cygwin start-up code (word splitting, then its pattern step).
#include <gtest/gtest.h>

#include <random>

#include "platform/cmdline.h"
#include "unit/cmdline_readers.h"

namespace {

using Strings = std::vector<std::string>;

using cmdreaders::cygwinRead;
using cmdreaders::msvcrtRead;
using cmdreaders::Reading;

std::string lineOf(const Strings& argv) {
    std::string line, err;
    // A refusal is recorded as a non-fatal failure carrying the error text, so the caller still
    // gets whatever line came back and goes on comparing it.
    EXPECT_TRUE(platform::windowsCommandLine(argv, &line, &err)) << err;
    return line;
}

// Every test below that expects a line to be built sends its argv through here: the line must read
// back as exactly argv under both readers, and neither may report a problem.
void expectRoundTrip(const Strings& argv) {
    const std::string line = lineOf(argv);
    // Holding each reader by function pointer lets one loop cover both, and the name in each
    // message tells which child would misread the line.
    for (auto [name, read] : {std::pair{"MSVCRT", &msvcrtRead}, std::pair{"Cygwin", &cygwinRead}}) {
        Reading r = read(line);
        EXPECT_EQ(r.argv, argv) << name << " reads " << line;
        // An empty problem means the reader took the line as it is. In the rows below, an unquoted
        // *.txt, {a,b}, ~x or @file gives Cygwin a problem, while the quoted forms do not.
        EXPECT_EQ(r.problem, "") << name << " reads " << line;
    }
}

// The readers themselves, on lines whose reading the parsers' sources give.
TEST(WindowsCommandLine, ReadersFollowTheChildren) {
    // Each row pairs a line with the argv and the problem flag each reader must give. For "p it's
    // x", MSVCRT keeps three words, but Cygwin takes the single quotes as quoting and joins "its
    // x".
    const struct {
        std::string line;
        Strings msvcrt, cygwin;
        // Only whether a problem was reported is compared, never its wording, which is shown in
        // the failure message.
        bool msvcrtProblem, cygwinProblem;
    } cases[] = {
        {R"(p "a\\b c" d\\e)", {"p", R"(a\\b c)", R"(d\\e)"}, {"p", R"(a\b c)", R"(d\\e)"}, false, false},
        {R"(p "C:\d\\")", {"p", R"(C:\d\)"}, {"p", R"(C:\d\\)"}, false, false},
        {R"(p it's x)", {"p", "it's", "x"}, {"p", "its x"}, false, false},
        {R"(p *.txt)", {"p", "*.txt"}, {"p", "*.txt"}, false, true},
        {R"(p "*.txt")", {"p", "*.txt"}, {"p", "*.txt"}, false, false},
        {R"(p {a,b})", {"p", "{a,b}"}, {"p", "{a,b}"}, false, true},
        {R"(p ~x)", {"p", "~x"}, {"p", "~x"}, false, true},
        {R"(p "~x")", {"p", "~x"}, {"p", "~x"}, false, false},
        {R"(p @file)", {"p", "@file"}, {"p", "@file"}, false, true},
        {R"(p @"f")", {"p", "@f"}, {"p", "@f"}, false, true},
        {R"(p "@file")", {"p", "@file"}, {"p", "@file"}, false, false},
        {R"(p "a\"b" a\"b)", {"p", R"(a"b)", R"(a"b)"}, {"p", R"(a"b)", R"(a\b)"}, false, false},
        {R"(p "a""b")", {"p", R"(a"b)"}, {"p", R"(a"b)"}, true, false},
        {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}, {R"(C:\Program Files\x.exe)", "a"}, false,
         false},
        {"p a\tb\rc\nd", {"p", "a", "b\rc\nd"}, {"p", "a", "b", "c", "d"}, false, false},
    };
    for (const auto& c : cases) {
        Reading m = msvcrtRead(c.line), y = cygwinRead(c.line);
        EXPECT_EQ(m.argv, c.msvcrt) << c.line;
        EXPECT_EQ(y.argv, c.cygwin) << c.line;
        EXPECT_EQ(!m.problem.empty(), c.msvcrtProblem) << c.line << ": " << m.problem;
        EXPECT_EQ(!y.problem.empty(), c.cygwinProblem) << c.line << ": " << y.problem;
    }
}

// Each row is an argument and the exact word it must become after "prog ". For a\"b, the backslash
// before the quote is doubled and the quote escaped, giving "a\\\"b", and MSVCRT turns \\\" back
// into \".
TEST(WindowsCommandLine, TrickyArguments) {
    const struct {
        std::string arg, word;
    } cases[] = {
        {"", R"("")"},
        {"plain", "plain"},
        {"-e", "-e"},
        {"a_b.c,d/e:f=g+h%i@j-k", "a_b.c,d/e:f=g+h%i@j-k"},
        {"a b", R"("a b")"},
        {"tab\there", "\"tab\there\""},
        {"line\r\nbreak", "\"line\r\nbreak\""},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(")", R"("\"")"},
        {"it's", R"("it's")"},
        {R"(a\b)", R"("a\b")"},
        {R"(a\\b c)", R"("a"\\\\"b c")"},
        {R"(a\"b)", R"("a\\\"b")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(end\)", R"("end\\")"},
        {R"(end\\)", R"("end\\\\")"},
        {R"(\)", R"("\\")"},
        {R"(\\server\share)", R"(\\\\"server\share")"},
        {R"(\x)", R"("\x")"},
        {R"(C:\my dir\)", R"(C":\my dir\\")"},
        {R"(c:\x)", R"(c":\x")"},
        {"C:", "C:"},
        {"C:/x/y", "C:/x/y"},
        {"*.txt", R"("*.txt")"},
        {"a?b", R"("a?b")"},
        {"[ab]", R"("[ab]")"},
        {"{a,b}", R"("{a,b}")"},
        {"~user", R"("~user")"},
        {"(x)", "\"(x)\""},
        {"@file", R"("@file")"},
        {"a@b", "a@b"},
        {"Grüße 日本", R"("Grüße 日本")"},
        {"ä", R"("ä")"},
        {"$HOME&|<>^!", R"("$HOME&|<>^!")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(lineOf({"prog", c.arg}), "prog " + c.word);
        expectRoundTrip({"prog", c.arg});
        // Repeating the argument and adding x checks that a word's quoting never runs into the
        // words beside it.
        expectRoundTrip({"prog", c.arg, c.arg, "x"});
    }
}

TEST(WindowsCommandLine, ProgramName) {
    const struct {
        std::string name, word;
    } cases[] = {
        {"ssh", "ssh"},
        {R"(C:\tools\bin\rsync.exe)", R"(C:\tools\bin\rsync.exe)"},
        {R"(C:\Program Files\x\)", R"("C:\Program Files\x\")"},
        {"it's", R"("it's")"},
        {"@prog", "@prog"},  // the program's name is never read as a file of arguments
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lineOf({c.name, "a"}), c.word + " a");
        expectRoundTrip({c.name, "a"});
    }
}

// Each round builds prog plus 0 to 4 arguments of 0 to 6 pieces each. The three backslash entries
// make runs of backslashes, and backslashes before quotes, come up often.
TEST(WindowsCommandLine, RandomVectorsReadBackAlike) {
    const char* pieces[] = {"a",  "Z",  "0",  "-",  "_", ".",  "/",  ":",  "=",  "@",  "%",  ",",   "+",  " ",
                            "\t", "\r", "\n", "\"", "'", "\\", "\\", "\\", "*",  "?",  "[",  "]",   "{",  "}",
                            "~",  "(",  ")",  "&",  "^", "!",  "ä",  "日", "😀", "C:", "c:\\", "\\\\", "\"\""};
    std::mt19937 rng(20261214);  // fixed: a failure must be repeatable
    // Draws uniformly from 0 to n-1, so n must be at least 1, or n - 1 wraps around as a size_t.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    for (int round = 0; round < 3000; ++round) {
        Strings argv = {"prog"};
        for (size_t n = pick(5); n > 0; --n) {
            std::string arg;
            for (size_t k = pick(7); k > 0; --k) arg += pieces[pick(std::size(pieces))];
            argv.push_back(arg);
        }
        expectRoundTrip(argv);
        if (HasFailure()) return;  // one vector is enough to read
    }
}

// Each case must be refused with its exact error. In "too long a line", "prog" and four
// 10001-character words come to 40008 characters, over 32766. "argument 2" is counted from "prog"
// as 0.
TEST(WindowsCommandLine, RefusedWhenNoLineCarriesTheVector) {
    const std::string bare(10000, 'x');
    const struct {
        const char* what;
        Strings argv;
        std::string error;
    } cases[] = {
        {"nothing", {}, "no program to start"},
        {"a NUL", {"prog", std::string("a\0b", 3)}, "an argument holds a NUL character"},
        {"a quote in the program name", {"a\"b"}, "a program name cannot hold a double quote: a\"b"},
        {"a quoted word Cygwin would cut short", {"prog", "ok", " " + std::string(8186, 'x')},
         "argument 2 is longer than 8186 characters and needs quotes"},
        {"too long a line", {"prog", bare, bare, bare, bare}, "command line longer than 32766 characters"},
        // 32766 characters, but a character beyond the BMP takes two units.
        {"counted in UTF-16 units", {"prog", std::string(32757, 'x'), "😀"}, "command line longer than 32766 characters"},
    };
    // Starting from "stale" proves that a refusal clears the output instead of leaving the old
    // text.
    for (const auto& c : cases) {
        std::string line = "stale", err;
        EXPECT_FALSE(platform::windowsCommandLine(c.argv, &line, &err)) << c.what;
        EXPECT_EQ(err, c.error) << c.what;
        EXPECT_EQ(line, "") << c.what;
    }
}

TEST(WindowsCommandLine, LongestLinesThatStillGo) {
    // A bare word has no length limit of its own; a quoted one up to 8186.
    expectRoundTrip({"prog", std::string(20000, 'x'), " " + std::string(8185, 'x')});
    // 32766 UTF-16 units in all, though one byte more.
    Strings argv = {"prog", std::string(32757, 'x'), "ä"};
    // "prog " (5) + 32757 x + a space (1) + "ä" in quotes makes 32766 UTF-16 units and 32767
    // bytes, since ä takes two bytes. The same length with 😀 is 32767 units and is refused above.
    EXPECT_EQ(lineOf(argv).size(), 32767u);
    expectRoundTrip(argv);
}

}  // namespace
