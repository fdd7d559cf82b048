// The shell patterns of quelmere find.
#include <gtest/gtest.h>

#include "run/findcmd.h"

namespace {

// Table tests for shellMatch and findMatches. In shellMatch, * (slashes included) and ? take any
// characters, bracket sets may be negated by ! or ^ and may hold ranges, and a backslash makes the
// next character literal. An unclosed [ is literal, and a ] first in a set is a member.
// findMatches matches the whole path when the pattern has a slash, and otherwise only the last
// name.
TEST(FindPattern, ShellPatterns) {
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"march.txt", "march.txt", true},   {"march.txt", "march.txt~", false},  {"*.txt", "march.txt", true},
        {"*.txt", ".txt", true},            {"*.txt", "march.txt.gz", false},     {"m?rch.txt", "march.txt", true},
        {"m?rch.txt", "mrch.txt", false},   {"*", "", true},                      {"", "", true},
        {"", "x", false},                   {"[mj]arch*", "jarchive", true},      {"[!mj]arch", "march", false},
        {"[^a]*", "b", true},               {"[a-c]x", "bx", true},               {"[a-c]x", "dx", false},
        {"report\\[1\\].pdf", "report[1].pdf", true}, {"report[1].pdf", "report1.pdf", true},
        {"report[1].pdf", "report[1].pdf", false},    {"a[", "a[", true},        {"[]]", "]", true},
        {"\\*", "*", true},                 {"\\*", "x", false},                  {"*a*b*c", "xxaxbxxc", true},
        {"*a*b*c", "xxaxcxxb", false},      {"/home/*/letters/*", "/home/anna/letters/march.txt", true},
        {"/home/*", "/home/anna/letters/march.txt", true},  // "*" takes slashes too
    };
    for (const auto& c : cases) EXPECT_EQ(shellMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// A pattern with a slash is a path; any other a name.
TEST(FindPattern, PathOrName) {
    EXPECT_TRUE(findMatches("march.txt", "/home/anna/letters/march.txt"));
    // A trailing slash is ignored when the last name is taken, so letters/ still matches letters.
    EXPECT_TRUE(findMatches("letters", "/home/anna/letters"));
    EXPECT_TRUE(findMatches("letters", "/home/anna/letters/"));
    // A name pattern sees only the last name, so a directory higher up in the path does not count.
    EXPECT_FALSE(findMatches("anna", "/home/anna/letters/march.txt"));
    EXPECT_TRUE(findMatches("/home/anna/*.txt", "/home/anna/letters/march.txt"));
    EXPECT_FALSE(findMatches("/srv/*.txt", "/home/anna/letters/march.txt"));
    EXPECT_TRUE(findMatches("*.xlsx", "c:\\data/sub/x.xlsx"));
    // A backslash also separates names, so the last name of c:\data\x.xlsx is x.xlsx.
    EXPECT_TRUE(findMatches("x.xlsx", "c:\\data\\x.xlsx"));
}

}  // namespace
