// The commands that come before the usual options: check, list, restore,
// verify, diff. Without one of them the program runs a backup.
#pragma once

#include <string>
#include <vector>

enum class Command { Backup, Check, List, Restore, Verify, Diff, Find };

struct CommandArgs {
    Command command = Command::Backup;
    bool usage = false;            // an option the command does not take, or operands it does not
    std::vector<std::string> run;  // the usual options, for the start-up
    std::vector<std::string> operands;
    bool overwrite = false, dryRun = false;
    bool testMail = false;  // check --mail
    int samplePercent = 100;
    // Where the command was started: a self-contained install moves to its
    // own root, but a relative destination means the user's directory.
    std::string startDir;
};
// The command word, its own options and operands, and the usual options.
CommandArgs splitCommand(const std::vector<std::string>& args);
// "list", "verify", ...; empty for a backup.
std::string commandWord(Command c);

// Runs one command after the start-up; never returns.
[[noreturn]] void runCommand(const CommandArgs& c);

// The commands themselves (each in a file of its own).
[[noreturn]] void listCommand();
[[noreturn]] void restoreCommand(const CommandArgs& c);
// `problems`: what the start-up found wrong in the settings; `testMail`:
// one message goes out through the configured route.
[[noreturn]] void checkCommand(std::vector<std::string> problems, bool testMail);
[[noreturn]] void verifyCommand(const CommandArgs& c);
[[noreturn]] void diffCommand(const CommandArgs& c);
[[noreturn]] void findCommand(const CommandArgs& c);
