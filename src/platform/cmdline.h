// A Windows child gets one command line, not an argument vector, and splits
// it itself. Pure text work, built and tested on every platform.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The command line that both kinds of child split back into exactly `argv`:
// programs built for the Cygwin-style tool set (ssh, rsync: they also expand
// patterns, `~` and `@file` in unquoted words) and ordinary Windows programs
// (the MSVCRT/UCRT rule, CommandLineToArgvW). argv[0] is the program's name.
// Not for cmd.exe, which reads its line by other rules.
// False with `err` set when no such line exists: no program, a NUL, a quote
// in the program's name, a quoted argument that Cygwin would silently cut
// short, or a line longer than Windows accepts.
[[nodiscard]] bool windowsCommandLine(const std::vector<std::string>& argv, std::string* line, std::string* err);

}  // namespace platform
