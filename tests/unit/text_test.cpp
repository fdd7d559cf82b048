// The text helpers every layer shares, from tables of cases.
#include <gtest/gtest.h>

#include "util/text.h"

namespace {

using Strings = std::vector<std::string>;

// splitAt keeps the empty pieces before, between and after separators, so join with the same
// separator gives back the text; an empty text is one empty piece, and a tab is no separator.
TEST(Text, SplitAndJoinAreInverse) {
    const struct {
        std::string text;
        Strings pieces;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a b", {"a", "b"}},
        {"a  b", {"a", "", "b"}},
        {" a ", {"", "a", ""}},
        {"a\tb", {"a\tb"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitAt(c.text, ' '), c.pieces) << "[" << c.text << "]";
        EXPECT_EQ(join(c.pieces, " "), c.text) << "[" << c.text << "]";
    }
    // Without quotes the same pieces; a quoted stretch keeps its blanks.
    for (const auto& c : cases) EXPECT_EQ(splitOutsideQuotes(c.text, ' '), c.pieces) << "[" << c.text << "]";
    // The quote characters are dropped, and a quoted stretch may sit in the middle of a word, as
    // "c:\"My Docs\"\x" shows by staying one piece.
    const std::pair<std::string, Strings> quoted[] = {
        {"\"c:\\Program Files\"", {"c:\\Program Files"}},
        {"d:\\data \"c:\\Program Files\" e:", {"d:\\data", "c:\\Program Files", "e:"}},
        {"c:\\\"My Docs\"\\x", {"c:\\My Docs\\x"}},
        {"\"a b", {"a b"}},  // an unclosed quote runs to the end
    };
    for (const auto& [text, pieces] : quoted) EXPECT_EQ(splitOutsideQuotes(text, ' '), pieces) << "[" << text << "]";
    // Joining no pieces gives an empty string, and empty pieces still get their separator.
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
}

// trim strips only ASCII whitespace, so multi-byte spaces survive it; trimUnicode also strips the
// multi-byte spaces in these cases, but not a letter's bytes.
TEST(Text, TrimAsciiAndUnicode) {
    const struct {
        std::string text, ascii, unicode;
    } cases[] = {
        {"", "", ""},
        {" \t\r\n\v\f", "", ""},
        {"  a b  ", "a b", "a b"},
        {"\xC2\xA0" "a\xE2\x80\x83", "\xC2\xA0" "a\xE2\x80\x83", "a"},  // no-break space, em space
        {"\xE3\x80\x80 x \xE2\x81\x9F", "\xE3\x80\x80 x \xE2\x81\x9F", "x"},
        {"\xC3\xA4", "\xC3\xA4", "\xC3\xA4"},  // a letter whose bytes look like nothing special
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.text), c.ascii) << testing::PrintToString(c.text);
        EXPECT_EQ(trimUnicode(c.text), c.unicode) << testing::PrintToString(c.text);
    }
    // With a set of characters, trim removes them only at the ends; the inner ':' stays.
    EXPECT_EQ(trim("::c: d::", ":"), "c: d");
    EXPECT_EQ(trim(":::", ":"), "");
}

// "\#" followed by three octal digits becomes that byte ("\#012" is a newline), so "\#018x" with
// its 8 stays as written, as do a short or trailing "\#" and a plain backslash.
TEST(Text, NamesAsRsyncShowsThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain.txt", "plain.txt"},       {"J\\#303\\#274rgen", "J\xc3\xbcrgen"}, {"a\\#012b", "a\nb"},
        {"back\\slash", "back\\slash"}, {"\\#01", "\\#01"},                   {"\\#018x", "\\#018x"},
        {"end\\#", "end\\#"},          {"", ""},
    };
    for (auto [shown, name] : cases) EXPECT_EQ(rsyncUnescaped(shown), name) << shown;
}

TEST(Text, CountsWithoutOverlap) {
    const struct {
        std::string text, word;
        size_t n;
    } cases[] = {
        {"", "Success", 0},
        {"Success Success\nSuccess", "Success", 3},
        {"aaaa", "aa", 2},
        {"abc", "", 0},
    };
    // Matches do not overlap, so "aa" is found in "aaaa" twice, not three times; an empty word
    // counts as 0.
    for (const auto& c : cases) EXPECT_EQ(countOf(c.text, c.word), c.n) << c.text << "/" << c.word;
}

}  // namespace
