/*
 * Runs external commands through platform::runChild and records each outcome in the globals
 * exitCode, stoppedAtLimit, resultsStdout and resultsStderr, which every run resets first.
 * execlogout reads standard output line by line. Each line goes into an OutputWindow and, when
 * asked, into a kept file written plain or gzip-compressed; lines starting "chg=" are counted and
 * logged every thousand. The interrupt check from setInterruptCheck runs before the child and
 * again after it, except when execlogout's child did not start.
 */
#include "logexec/runner.h"

#include <cstdio>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "util/gzipfile.h"
#include "util/text.h"

int exitCode = 0;
std::string resultsStdout;
std::string resultsStderr;
bool stoppedAtLimit = false;

namespace {

InterruptCheck gCheck = nullptr;

void checkInterrupt() {
    if (gCheck) gCheck();
}

void announce(int level, const std::string& text, const Argv& cmd) {
    dolog(level, "info", text + ": " + join(cmd, " "));
}

// A line shorter than four bytes gives substr the whole line, so the comparison is simply false.
bool startsWithChg(std::string_view line) { return line.substr(0, 4) == "chg="; }

// What a command that did not start leaves for the log: its name and why.
std::string notStarted(const Argv& cmd, const platform::ChildResult& r) {
    return "cannot start " + cmd.front() + ": " + r.error;
}

// The child's note is always logged at notice; the time-limit line comes only after a timeout,
// with the limit cut to whole seconds (90.7 shows as "90").
void reportAside(const platform::ChildResult& r, double timeLimit, const Argv& cmd) {
    if (!r.note.empty()) dolog(0, "notice", r.note);
    if (!r.timedOut) return;
    std::string line = "stopped after " + std::to_string(long(timeLimit)) + " seconds without an end:";
    for (const auto& a : cmd) line += " " + a;
    dolog(0, "err", line);
}

}  // namespace

// The new line goes to the slot after the newest one. When count reaches 201, the oldest 100 are
// dropped: head moves on by 100 and count falls to 101. With 201 slots and at most 200 entries
// before the write, the write never lands on the head.
void OutputWindow::add(std::string_view line) {
    slots_[(head_ + count_) % kSlots].assign(line);
    if (++count_ > 200) {
        head_ = (head_ + 100) % kSlots;
        count_ -= 100;
    }
}

// Entries are joined oldest first with no separator added between them.
std::string OutputWindow::text() const {
    std::string all;
    for (size_t i = 0; i < count_; ++i) all += slots_[(head_ + i) % kSlots];
    return all;
}

void setInterruptCheck(InterruptCheck check) { gCheck = check; }

// Any value but Stream::Err gives standard output.
const std::string& results(Stream which) { return which == Stream::Err ? resultsStderr : resultsStdout; }

// The globals are cleared before anything runs, so a command that does not start still leaves no
// stale results from the previous one.
int execlogout(int level, const std::string& text, const Argv& cmd, double timeLimit, KeptOutput* kept) {
    exitCode = 0;
    stoppedAtLimit = false;
    resultsStdout.clear();
    resultsStderr.clear();
    announce(level, text, cmd);
    checkInterrupt();

    // Shared: it goes on to the server with the bits it has here. The caller
    // decides what a file that could not be written means.
    std::FILE* keep = nullptr;
    gzipfile::Writer packed;
    // A kept file that cannot be opened leaves `written` false and `keep` null, so no line is
    // written there, but the command still runs.
    if (kept) {
        kept->bytes = 0;
        kept->written = kept->gzip ? packed.open(kept->path, kept->access, &kept->error)
                                   : platform::openWrite(kept->path, kept->access, &keep, &kept->error);
        if (!kept->written) keep = nullptr;
    }

    OutputWindow window;
    long fcount = 0;
    platform::ChildSpec proc;
    proc.argv = cmd;
    proc.timeLimit = timeLimit;
    proc.out = platform::Output::Lines;
    proc.err = platform::ErrOutput::Capture;
    proc.onLine = [&](std::string_view line) {
        window.add(line);
        if (keep || packed.isOpen()) {
            if (keep) std::fwrite(line.data(), 1, line.size(), keep);
            else packed.write(line);
            // The count is of the bytes the command wrote, before any compression.
            kept->bytes += (long long)line.size();
        }
        // Short-circuit: fcount grows only for "chg=" lines, and every 1000th of them logs a
        // progress line.
        if (startsWithChg(line) && ++fcount % 1000 == 0) dolog(0, "info", "file count: " + std::to_string(fcount));
    };
    platform::ChildResult r = platform::runChild(proc);
    // A bitwise `|` so that fclose runs even when ferror already reported a fault.
    if (keep && (std::ferror(keep) | std::fclose(keep))) {
        kept->written = false;
        kept->error = "cannot write " + kept->path;
    }
    if (std::string why; packed.isOpen() && !packed.close(&why)) {
        kept->written = false;
        kept->error = "cannot write " + kept->path + ": " + why;
    }
    // The kept file is already closed here; the start failure becomes the standard error that
    // callers report, and the code is -1.
    if (!r.started) {
        // The callers report a failure with the captured standard error.
        resultsStderr = notStarted(cmd, r);
        dolog(level, "err", resultsStderr);
        return exitCode = -1;
    }
    reportAside(r, timeLimit, cmd);
    stoppedAtLimit = r.timedOut;

    // Only logged when the command printed at least one "chg=" line.
    if (fcount > 0) dolog(0, "notice", "final file count: " + std::to_string(fcount));
    // Only the window's newest lines survive, not the whole output.
    resultsStdout = window.text();
    exitCode = r.status;
    resultsStderr = std::move(r.err);
    checkInterrupt();
    return exitCode;
}

// Output is not captured, so the results from the previous execlogout stay as they were.
int execlog(int level, const std::string& text, const Argv& cmd, double timeLimit) {
    exitCode = 0;
    stoppedAtLimit = false;
    announce(level, text, cmd);
    checkInterrupt();
    platform::ChildSpec proc;
    proc.argv = cmd;
    proc.timeLimit = timeLimit;
    platform::ChildResult r = platform::runChild(proc);
    reportAside(r, timeLimit, cmd);
    stoppedAtLimit = r.timedOut;
    exitCode = r.started ? r.status : -1;
    if (!r.started) dolog(level, "err", notStarted(cmd, r));
    checkInterrupt();
    return exitCode;
}
