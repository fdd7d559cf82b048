/*
 * Splits the command line into a command word, its operands and its options, and dispatches to the
 * command. splitCommand looks the first word up in kWords. Options meant for the start-up (help,
 * version, value options) are passed on in `run`, and operand counts are checked against the
 * word's range. runCommand first connects to the server, then calls the command's handler.
 */
#include "run/commands.h"

#include <cstdio>

#include "logexec/logsink.h"
#include "run/exitpaths.h"
#include "run/configstore.h"
#include "run/runstate.h"
#include "run/snapshotaccess.h"

namespace {

struct Word {
    const char* name;
    Command command;
    size_t minOperands, maxOperands;
};
// Each word's operand range is enforced after parsing; for example, diff needs exactly two
// operands and find takes 1 to 1000.
constexpr Word kWords[] = {
    {"check", Command::Check, 0, 0},     {"list", Command::List, 0, 0},     {"restore", Command::Restore, 1, 3},
    {"verify", Command::Verify, 0, 1},   {"diff", Command::Diff, 2, 2},       {"find", Command::Find, 1, 1000},
};

bool parsePercent(const std::string& s, int* out) {
    // At most three digits, and the value must be 1 to 100, so "0" and "101" both fail.
    if (s.empty() || s.size() > 3 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    *out = std::stoi(s);
    return *out >= 1 && *out <= 100;
}

}  // namespace

CommandArgs splitCommand(const std::vector<std::string>& args) {
    CommandArgs c;
    const Word* word = nullptr;
    for (const auto& w : kWords)
        if (!args.empty() && args[0] == w.name) word = &w;
    if (!word) {
        c.run = args;
        return c;
    }
    c.command = word->command;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // These options and their values are handed on to the start-up unchanged; given last,
        // without a value, they count as unknown options.
        const bool takesValue = a == "-h" || a == "-r" || a == "-c" || a == "-t" || a == "-D";
        if (a == "--help" || a == "-?" || a == "/?" || a == "--version") {
            c.run = {a};  // answered by the start-up, whatever else was given
            return c;
        } else if (takesValue && i + 1 < args.size()) {
            c.run.push_back(a);
            c.run.push_back(args[++i]);
        } else if (a == "--overwrite" && c.command == Command::Restore) {
            c.overwrite = true;
        } else if (a == "--mail" && c.command == Command::Check) {
            c.testMail = true;
        } else if (a == "--dry-run" && c.command == Command::Restore) {
            c.dryRun = true;
        } else if (a == "--sample" && c.command == Command::Verify && i + 1 < args.size()) {
            if (!parsePercent(args[++i], &c.samplePercent)) c.usage = true;
        } else if (!a.empty() && a[0] == '-') {
            c.usage = true;
        } else {
            c.operands.push_back(a);
        }
    }
    if (c.operands.size() < word->minOperands || c.operands.size() > word->maxOperands) c.usage = true;
    return c;
}

std::string commandWord(Command c) {
    for (const auto& w : kWords)
        if (w.command == c) return w.name;
    // A command with no word in the table, such as Backup, gives the empty string.
    return "";
}

void runCommand(const CommandArgs& c) {
    // Every command needs the server connection first; a failure ends the program through fatal.
    if (std::string failure = connectToServer(); !failure.empty()) fatal(failure);
    switch (c.command) {
        case Command::List: listCommand();
        case Command::Restore: restoreCommand(c);
        case Command::Check: checkCommand({}, c.testMail);
        case Command::Verify: verifyCommand(c);
        case Command::Diff: diffCommand(c);
        case Command::Find: findCommand(c);
        case Command::Backup: break;
    }
    fatal("no such command");
}

void listCommand() {
    std::vector<SnapshotInfo> list = readSnapshots();
    dolog(0, "notice", std::to_string(list.size()) + " snapshots of " + cfg("client"));
    for (const auto& s : list) std::printf("%s\n", listLine(s).c_str());
    std::fflush(stdout);
    isOk = true;
    // Lists the snapshots on standard output and ends the run with status 0.
    endRun(0);
}
