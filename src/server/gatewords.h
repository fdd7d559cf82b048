// The gate's reading of the command a client's key asks for: blanks separate
// words, '...' and a backslash quote, "&&" and ">" are operators. Everything
// a shell would treat specially beyond that is refused.
#pragma once

#include <string>
#include <vector>

namespace server {

// An operator among the words: no word holds a NUL.
inline const std::string kAndOp = std::string(1, '\0') + "&&";
inline const std::string kToOp = std::string(1, '\0') + ">";
bool isOperator(const std::string& word);

// The words of `line`; false with `why` for what is refused.
[[nodiscard]] bool splitCommand(const std::string& line, std::vector<std::string>* words, std::string* why);

}  // namespace server
