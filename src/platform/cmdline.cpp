#include "platform/cmdline.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace platform {

namespace {

constexpr std::size_t kMaxLine = 32766;       // CreateProcessW's limit, less the closing NUL
constexpr std::size_t kMaxQuotedWord = 8186;  // Cygwin's pattern buffer truncates a longer one

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Characters that mean nothing to either parser, nor to Cygwin's globbing.
bool isPlain(char c) {
    return isAsciiLetter(c) || (c >= '0' && c <= '9') || std::string_view("_.,/:=+%@-").find(c) != std::string_view::npos;
}

// Such a word goes bare, which also spares it Cygwin's pattern step and so
// its length limit. A leading "@" would name a file to read arguments from.
bool staysBare(std::string_view arg) {
    return !arg.empty() && arg[0] != '@' && std::all_of(arg.begin(), arg.end(), isPlain);
}

// The length in UTF-16 units, as Windows counts it.
std::size_t wideLength(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += ((c & 0xC0) != 0x80) + (c >= 0xF0);  // a 4-byte sequence: a surrogate pair
    return n;
}

// Quotes `arg` so that both parsers read it alike. They agree on `\"` and on
// backslashes before a closing quote, and both keep a lone `\x`; a run of
// backslashes before an ordinary character is the one place they differ
// inside quotes, so such a run goes outside them, where both halve it.
std::string quoted(std::string_view arg) {
    std::string out;
    bool open = false;
    auto openQuote = [&] {
        if (!open) out += '"';
        open = true;
    };
    std::size_t i = 0;
    // Cygwin takes backslashes literally in a word that starts like a drive,
    // with or without an opening quote: keep the letter in front of it.
    if (arg.size() >= 2 && isAsciiLetter(arg[0]) && arg[1] == ':') out += arg[i++];
    while (i < arg.size()) {
        const std::size_t end = std::min(arg.find_first_not_of('\\', i), arg.size());
        const std::size_t run = end - i;
        i = end;
        if (i == arg.size()) {  // before the closing quote
            openQuote();
            out.append(2 * run, '\\');
        } else if (arg[i] == '"') {
            openQuote();
            out.append(2 * run + 1, '\\');
            out += arg[i++];
        } else if (run >= 2) {
            if (open) out += '"';
            open = false;
            out.append(2 * run, '\\');
            openQuote();
            out += arg[i++];
        } else {
            openQuote();
            out.append(run, '\\');
            out += arg[i++];
        }
    }
    openQuote();  // the empty argument
    return out + '"';
}

// The program's name: both parsers take quotes in it as plain toggles, with
// no escapes, so it can hold anything but a quote.
bool programWord(const std::string& name, std::string* word, std::string* err) {
    if (name.find('"') != std::string::npos) {
        *err = "a program name cannot hold a double quote: " + name;
        return false;
    }
    const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return isPlain(c) || c == '\\'; });
    *word = bare ? name : '"' + name + '"';
    return true;
}

}  // namespace

bool windowsCommandLine(const std::vector<std::string>& argv, std::string* line, std::string* err) {
    line->clear();
    if (argv.empty()) {
        *err = "no program to start";
        return false;
    }
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) {
            *err = "an argument holds a NUL character";
            return false;
        }
    }
    std::string out;
    if (!programWord(argv[0], &out, err)) return false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (staysBare(argv[i])) {
            out += ' ' + argv[i];
            continue;
        }
        if (wideLength(argv[i]) > kMaxQuotedWord) {
            *err = "argument " + std::to_string(i) + " is longer than " + std::to_string(kMaxQuotedWord) +
                   " characters and needs quotes";
            return false;
        }
        out += ' ' + quoted(argv[i]);
    }
    if (wideLength(out) > kMaxLine) {
        *err = "command line longer than " + std::to_string(kMaxLine) + " characters";
        return false;
    }
    *line = std::move(out);
    return true;
}

}  // namespace platform
