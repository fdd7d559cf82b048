// The two runners of external commands: both announce the command in the log,
// wait for it and return its exit code (-1 when it did not start or gave no
// status); execlogout also keeps its output for `results`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

using Argv = std::vector<std::string>;

extern int exitCode;
extern std::string resultsStdout;  // the newest lines of the last execlogout
extern std::string resultsStderr;  // all of its standard error

int execlogout(int level, const std::string& text, const Argv& cmd);
int execlog(int level, const std::string& text, const Argv& cmd);
const std::string& results(int which = 0);

// The kept window of standard output: the newest lines, at most 200, cut by
// 100 at a time; the first entry starts out empty.
struct OutputWindow {
    std::vector<std::string> lines{std::string()};
    void add(std::string_view line);
    std::string text() const;
};

// Called before and after every child of the runners; the run layer ends the
// run there when a signal asked it to stop.
using InterruptCheck = void (*)();
void setInterruptCheck(InterruptCheck check);

// Every complete line the last execlogout read, when asked for before the call
// (the file index of a transfer); empty path = not kept.
void keepAllOutputIn(const std::string& path);
