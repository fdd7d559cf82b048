// Splitting the texts the run works with: settings whose lists are separated
// by single blanks, and the output of commands.
#pragma once

#include <string>
#include <vector>

// Every piece between separators, empty pieces included: "a  b" at ' ' gives
// "a", "", "b", and an empty text one empty piece.
std::vector<std::string> splitAt(const std::string& text, char sep);
