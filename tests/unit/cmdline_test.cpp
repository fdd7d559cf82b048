// The Windows command line: the exact text for tricky arguments, and a round
// trip through both readers a child may have: the MSVCRT/UCRT rule and the
// Cygwin start-up code (word splitting, then its pattern step).
#include <gtest/gtest.h>

#include <random>

#include "platform/cmdline.h"

namespace {

using Strings = std::vector<std::string>;

// A reading of a line; `problem` says why a child might not get those words.
struct Reading {
    Strings argv;
    std::string problem;
};

// MSVCRT/UCRT and CommandLineToArgvW. In argv[0] quotes only toggle. Later:
// 2n backslashes and a quote give n and a toggle, 2n+1 give n and a literal
// quote, other backslashes are literal. Runtimes disagree on `""` inside
// quotes, so meeting one is a problem.
Reading msvcrtRead(const std::string& line) {
    Reading r;
    size_t i = 0;
    bool inQuotes = false;
    std::string word;
    for (; i < line.size() && (inQuotes || (line[i] != ' ' && line[i] != '\t')); ++i) {
        if (line[i] == '"')
            inQuotes = !inQuotes;
        else
            word += line[i];
    }
    r.argv.push_back(word);
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) return r;
        word.clear();
        inQuotes = false;
        while (i < line.size() && (inQuotes || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\') {
                size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                bool quoteFollows = i < line.size() && line[i] == '"';
                word.append(quoteFollows ? n / 2 : n, '\\');
                if (quoteFollows && n % 2 == 1) word += line[i++];
            } else if (line[i] == '"') {
                if (inQuotes && line.compare(i, 2, "\"\"") == 0) {  // as the UCRT reads it
                    r.problem = "\"\" inside quotes";
                    word += '"';
                    i += 2;
                    continue;
                }
                inQuotes = !inQuotes;
                ++i;
            } else {
                word += line[i++];
            }
        }
        r.argv.push_back(word);
    }
}

bool isQuote(char c) { return c == '"' || c == '\''; }

// "X:" or "\\name\": Cygwin then takes the word's backslashes literally.
bool dosPath(std::string_view s) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return (s.size() >= 2 && letter(s[0]) && s[1] == ':') ||
           (s.size() >= 4 && s[0] == '\\' && s[1] == '\\' && letter(s[2]) && s.find('\\', 3) != s.npos);
}

// Cygwin's pattern step on one word, quotes still in it, when no file
// matches: a quoted character goes in escaped, then each backslash escapes
// the next character. What is left unescaped and special would expand.
std::string cygwinPattern(const std::string& word, std::string& problem) {
    if (word[0] != '~' && word.find_first_of("?*[\"'(){}") == std::string::npos) return word;
    const bool dos = dosPath(word) || (isQuote(word[0]) && word.size() > 2 && dosPath(std::string_view(word).substr(1)));
    std::string pattern;
    for (size_t s = 0; s < word.size(); ++s) {
        if (!isQuote(word[s])) {
            if (dos && word[s] == '\\') pattern += '\\';
            pattern += word[s];
            continue;
        }
        const char quote = word[s];
        while (++s < word.size() && word[s] != quote) {
            if (!dos && word[s] == '\\' && s + 1 < word.size() && (word[s + 1] == quote || word[s + 1] == '\\')) ++s;
            pattern += '\\';
            pattern += word[s];
        }
    }
    std::string out;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] == '\\') {
            out += p + 1 < pattern.size() ? pattern[++p] : '\\';
            continue;
        }
        if (std::string_view("*?[{").find(pattern[p]) != std::string_view::npos || (p == 0 && pattern[p] == '~'))
            problem = "unquoted " + std::string(1, pattern[p]) + " expands";
        out += pattern[p];
    }
    size_t chars = 0;
    for (unsigned char c : out) chars += (c & 0xC0) != 0x80;
    if (chars > 8186) problem = "a quoted word is cut short";
    return out;
}

// A Cygwin program started by a non-Cygwin parent. Words split at blanks,
// tabs, CR and LF outside quotes; in argv[0] and in a word starting with "@"
// quotes are just removed; elsewhere they stay for the pattern step, where
// inside "..." a backslash protects the next character and `""` is a quote.
Reading cygwinRead(const std::string& line) {
    Reading r;
    auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t i = 0;
    for (;;) {
        while (i < line.size() && separator(line[i])) ++i;
        if (i == line.size()) return r;
        const bool stripOnly = r.argv.empty() || line[i] == '@';
        std::string word;
        while (i < line.size() && !separator(line[i])) {
            const char c = line[i++];
            if (!isQuote(c)) {
                word += c;
            } else if (stripOnly) {
                size_t end = std::min(line.find(c, i), line.size());
                word += line.substr(i, end - i);
                i = std::min(end + 1, line.size());
            } else {
                word += c;
                while (i < line.size()) {
                    if (c == '"' && line[i] == '\\' && i + 1 < line.size()) {
                        word += line.substr(i, 2);
                        i += 2;
                    } else if (c == '"' && line.compare(i, 2, "\"\"") == 0) {
                        word += "\\\"";
                        i += 2;
                    } else if (line[i] == c) {
                        word += line[i++];
                        break;
                    } else {
                        word += line[i++];
                    }
                }
            }
        }
        if (r.argv.empty()) {
            r.argv.push_back(word);
        } else if (word[0] == '@') {
            r.problem = "@ names a file of arguments";
            r.argv.push_back(word);
        } else {
            r.argv.push_back(cygwinPattern(word, r.problem));
        }
    }
}

std::string lineOf(const Strings& argv) {
    std::string line, err;
    EXPECT_TRUE(platform::windowsCommandLine(argv, &line, &err)) << err;
    return line;
}

void expectRoundTrip(const Strings& argv) {
    const std::string line = lineOf(argv);
    for (auto [name, read] : {std::pair{"MSVCRT", &msvcrtRead}, std::pair{"Cygwin", &cygwinRead}}) {
        Reading r = read(line);
        EXPECT_EQ(r.argv, argv) << name << " reads " << line;
        EXPECT_EQ(r.problem, "") << name << " reads " << line;
    }
}

// The readers themselves, on lines whose reading the parsers' sources give.
TEST(WindowsCommandLine, ReadersFollowTheChildren) {
    const struct {
        std::string line;
        Strings msvcrt, cygwin;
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

TEST(WindowsCommandLine, RandomVectorsReadBackAlike) {
    const char* pieces[] = {"a",  "Z",  "0",  "-",  "_", ".",  "/",  ":",  "=",  "@",  "%",  ",",   "+",  " ",
                            "\t", "\r", "\n", "\"", "'", "\\", "\\", "\\", "*",  "?",  "[",  "]",   "{",  "}",
                            "~",  "(",  ")",  "&",  "^", "!",  "ä",  "日", "😀", "C:", "c:\\", "\\\\", "\"\""};
    std::mt19937 rng(20261214);  // fixed: a failure must be repeatable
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
    EXPECT_EQ(lineOf(argv).size(), 32767u);
    expectRoundTrip(argv);
}

}  // namespace
