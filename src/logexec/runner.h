// The two runners of external commands: both announce the command in the log,
// wait for it and return its exit code (-1 when it did not start or gave no
// status); execlogout also keeps its output for `results`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

using Argv = std::vector<std::string>;

extern int exitCode;
extern std::string resultsStdout;  // the newest lines of the last execlogout
extern std::string resultsStderr;  // all of its standard error
extern bool stoppedAtLimit;        // the last command was stopped at its time limit

// Every complete line a command wrote to standard output, kept in the file
// `path` (a transfer's file index). `written` tells whether all of it got
// there; `error` says why not.
struct KeptOutput {
    std::string path;
    platform::Access access = platform::Access::Shared;
    bool gzip = false;  // written gzip-compressed (gzipfile reads it back)
    bool written = false;
    std::string error;
    long long bytes = 0;  // how much the command wrote there
};

// `timeLimit`: seconds the command may take, 0 for no limit; a command stopped
// at its limit is logged and gives the code it ended with (-1 after a signal).
int execlogout(int level, const std::string& text, const Argv& cmd, double timeLimit = 0,
               KeptOutput* keep = nullptr);
int execlog(int level, const std::string& text, const Argv& cmd, double timeLimit = 0);
// What the last execlogout captured: its standard output (the kept window)
// or all of its standard error.
enum class Stream { Out, Err };
const std::string& results(Stream which = Stream::Out);

// The kept window of standard output: the newest lines, at most 200, cut by
// 100 at a time; the first entry starts out empty.
// Slots are reused, so reading millions of lines allocates nothing per line.
class OutputWindow {
public:
    void add(std::string_view line);
    std::string text() const;

private:
    static constexpr size_t kSlots = 201;  // 200 entries, plus the one that triggers a cut
    std::vector<std::string> slots_ = std::vector<std::string>(kSlots);
    size_t head_ = 0;
    size_t count_ = 1;  // the empty first entry
};

// Called before and after every child of the runners; the run layer ends the
// run there when a signal asked it to stop.
using InterruptCheck = void (*)();
void setInterruptCheck(InterruptCheck check);
