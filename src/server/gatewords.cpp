/*
 * Splits a command line into words in one left-to-right pass, after refusing any control character
 * other than tab. Blanks end words, quotes and backslashes add literal text, and "&&" and ">"
 * become operator tokens; the first refused character ends the split.
 */
#include "server/gatewords.h"

#include <cstring>

namespace server {

// splitCommand refuses any NUL in its input, so only its operator tokens can start with one.
bool isOperator(const std::string& word) { return !word.empty() && word[0] == '\0'; }

bool splitCommand(const std::string& line, std::vector<std::string>* words, std::string* why) {
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return *why = "a control character or line break in the command", false;
    words->clear();
    std::string word;
    bool inWord = false;
    auto end = [&] {
        if (inWord) words->push_back(word);
        word.clear();
        inWord = false;
    };
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            end();
            ++i;
        } else if (c == '\'') {
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) return *why = "an unclosed quote", false;
            // Quoted text is copied as it stands up to the next quote, with no escapes; even ''
            // alone makes a word, an empty one.
            word += line.substr(i + 1, close - i - 1);
            inWord = true;
            i = close + 1;
        } else if (c == '\\') {
            if (i + 1 >= line.size()) return *why = "a backslash at the end", false;
            word += line[i + 1];
            inWord = true;
            i += 2;
        } else if (line.compare(i, 2, "&&") == 0 || c == '>') {
            end();
            words->push_back(c == '>' ? kToOp : kAndOp);
            i += c == '>' ? 1 : 2;
        } else if (std::strchr(";&|<>()$`\"", c) || (c == '#' && !inWord)) {
            return *why = std::string("the shell character ") + c, false;
        } else {
            word += c;
            inWord = true;
            ++i;
        }
    }
    end();
    return true;
}

}  // namespace server
