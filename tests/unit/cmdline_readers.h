// How a child splits its one command line: the MSVCRT/UCRT rule and the
// Cygwin start-up code (word splitting, then its pattern step). Shared by
// the command-line tests and the Windows end-to-end runs, which read the
// line a stand-in received as a Cygwin-built rsync would.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace cmdreaders {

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
inline Reading msvcrtRead(const std::string& line) {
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

inline bool isQuote(char c) { return c == '"' || c == '\''; }

// "X:" or "\\name\": Cygwin then takes the word's backslashes literally.
inline bool dosPath(std::string_view s) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return (s.size() >= 2 && letter(s[0]) && s[1] == ':') ||
           (s.size() >= 4 && s[0] == '\\' && s[1] == '\\' && letter(s[2]) && s.find('\\', 3) != s.npos);
}

// Cygwin's pattern step on one word, quotes still in it, when no file
// matches: a quoted character goes in escaped, then each backslash escapes
// the next character. What is left unescaped and special would expand.
inline std::string cygwinPattern(const std::string& word, std::string& problem) {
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
inline Reading cygwinRead(const std::string& line) {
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

}  // namespace cmdreaders
