/*
 * Cuts the text at each separator using find and substr, keeping empty pieces, so n separators
 * always give n+1 pieces.
 */
#include "run/text.h"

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
