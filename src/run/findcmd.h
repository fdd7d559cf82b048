// quelmere find: which snapshots hold a path, or a name, that matches a
// shell pattern, from their file indexes.
#pragma once

#include <string>
#include <string_view>

// Whether `text` matches the shell pattern: "*" any run of characters (a
// slash too), "?" one character, "[...]" one of a set ("[!...]" or "[^...]"
// none of it; "a-z" a range), "\" takes the next character as it is.
bool shellMatch(std::string_view pattern, std::string_view text);

// A pattern that holds a "/" is tried against the whole path as the client
// knows it; any other against the item's own name.
bool findMatches(const std::string& pattern, const std::string& clientPath);
