/*
 * String helpers working on the bytes of std::string: splitting, joining, ASCII and UTF-8
 * trimming, counting, markup and shell quoting, and undoing rsync's octal escapes. No function
 * keeps state between calls.
 */
#include "util/text.h"

#include <cctype>
#include <cstring>
// Each quote toggles quoting and is dropped, and an unmatched quote runs to the end. `a "b c" d`
// at ' ' gives a, b c, d, and x"y z"w gives xy zw.
std::vector<std::string> splitOutsideQuotes(const std::string& text, char sep) {
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        else if (c == sep && !quoted) pieces.emplace_back();
        else pieces.back() += c;
    }
    return pieces;
}

// "a,,b" at ',' gives a, "", b; a trailing separator adds an empty last piece.
std::vector<std::string> splitAt(const std::string& text, char sep) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(sep, start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return pieces;
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string all;
    // No parts give an empty text, and one part comes back without any separator.
    for (size_t i = 0; i < parts.size(); ++i) all += (i ? sep : "") + parts[i];
    return all;
}

std::string trim(const std::string& text, const char* chars) {
    size_t b = text.find_first_not_of(chars);
    if (b == std::string::npos) return "";
    // A text made only of `chars` becomes empty.
    return text.substr(b, text.find_last_not_of(chars) - b + 1);
}

namespace {

// Length of the white-space character at `i`, 0 if there is none.
size_t spaceAt(const std::string& s, size_t i) {
    // Blank plus the ASCII controls tab through carriage return are one byte. The checks below
    // match UTF-8 space encodings from their lead byte, giving 2 or 3. `at` yields 0 past the end,
    // so a sequence cut short there matches nothing.
    unsigned char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto at = [&](size_t k) { return k < s.size() ? (unsigned char)s[k] : 0; };
    if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;
    if (c == 0xE2 && at(i + 1) == 0x80) {
        unsigned char d = at(i + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;
    return 0;
}

// Length of a white-space sequence ending at `end` (exclusive), 0 if none.
size_t spaceBefore(const std::string& s, size_t end) {
    // Tries lengths 1 to 3 backwards and accepts only a space whose whole encoding ends exactly at
    // `end`; a lone continuation byte matches nothing because spaceAt reads from a lead byte.
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (spaceAt(s, end - len) == len) return len;
    return 0;
}

}  // namespace

std::string trimUnicode(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t n = spaceAt(s, b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        size_t n = spaceBefore(s, e);
        // Stops before stepping back over `b`, so the ends never cross.
        if (n == 0 || e - n < b) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

size_t countOf(const std::string& text, const std::string& word) {
    // An empty word would be found at every position; it counts 0 instead.
    if (word.empty()) return 0;
    size_t n = 0;
    // Searching resumes after each match, so "aaaa" holds "aa" twice.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
}

std::string markupEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string rsyncUnescaped(const std::string& shown) {
    auto octal = [&](size_t i) { return shown[i] >= '0' && shown[i] <= '7'; };
    std::string name;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (i + 5 <= shown.size() && shown[i] == '\\' && shown[i + 1] == '#' && octal(i + 2) && octal(i + 3) &&
            octal(i + 4)) {
            // "\#040" gives byte 32, a blank; a backslash with fewer than five bytes left, or
            // without three octal digits, stays as written.
            name += char((shown[i + 2] - '0') * 64 + (shown[i + 3] - '0') * 8 + (shown[i + 4] - '0'));
            i += 4;
        } else {
            name += shown[i];
        }
    }
    return name;
}

std::string shellWord(const std::string& v) {
    bool plain = !v.empty();
    // An empty value is never plain, so it becomes ''.
    for (unsigned char c : v) plain = plain && c != 0 && (std::isalnum(c) || std::strchr("_-./:@%+=,~", c));
    if (plain) return v;
    std::string quoted = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens: it's becomes
    // 'it'\''s'.
    for (char c : v) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool holdsAny(const std::string& text, std::initializer_list<const char*> words) {
    // An empty word is found in any text, so it always yields true.
    for (const char* w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}
