// Text helpers for the texts the program works with: settings whose lists are
// separated by single blanks, the output of commands, configuration lines.
// Nothing here depends on any other part of the program.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// Every piece between separators, empty pieces included: "a  b" at ' ' gives
// "a", "", "b", and an empty text one empty piece.
std::vector<std::string> splitAt(const std::string& text, char sep);
// As splitAt, but a stretch in double quotes keeps its separators and loses
// its quotes: "c:\Program Files" is one piece.
std::vector<std::string> splitOutsideQuotes(const std::string& text, char sep);

// The parts with `sep` between each two of them.
std::string join(const std::vector<std::string>& parts, const std::string& sep);

// Without the characters of `chars` at either end; by default the ASCII
// white space (blank, tab, line feed, carriage return, vertical tab, form feed).
std::string trim(const std::string& text, const char* chars = " \t\n\r\v\f");

// Without white space at either end as the text functions of most languages
// know it: the ASCII white space plus the Unicode spaces in UTF-8 (no-break
// space and friends).
std::string trimUnicode(const std::string& text);

// How often `word` occurs in `text`, counted left to right without overlap.
size_t countOf(const std::string& text, const std::string& word);

// Whether the text holds any of the words.
bool holdsAny(const std::string& text, std::initializer_list<const char*> words);

// A name as rsync writes it in its output, where "\#ooo" (three octal
// digits) stands for a byte it does not show, turned back into the name.
std::string rsyncUnescaped(const std::string& shown);

// A value as one word for a POSIX shell (the backup server's): plain names
// stay as they are, anything else is single-quoted so that it can never add
// a command.
std::string shellWord(const std::string& v);
// Text for an XML or HTML document: & < > " ' as entities.
std::string markupEscaped(const std::string& text);
