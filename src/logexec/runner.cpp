#include "logexec/runner.h"

#include <cstdio>

#include "logexec/logsink.h"
#include "platform/platform.h"

int exitCode = 0;
std::string resultsStdout;
std::string resultsStderr;

namespace {

InterruptCheck gCheck = nullptr;
std::string gKeepPath;

void checkInterrupt() {
    if (gCheck) gCheck();
}

void announce(int level, const std::string& text, const Argv& cmd) {
    std::string line = text + ": ";
    for (size_t i = 0; i < cmd.size(); ++i) line += (i ? " " : "") + cmd[i];
    dolog(level, "info", line);
}

bool startsWithChg(std::string_view line) { return line.substr(0, 4) == "chg="; }

}  // namespace

void OutputWindow::add(std::string_view line) {
    slots_[(head_ + count_) % kSlots].assign(line);
    if (++count_ > 200) {
        head_ = (head_ + 100) % kSlots;
        count_ -= 100;
    }
}

std::string OutputWindow::text() const {
    std::string all;
    for (size_t i = 0; i < count_; ++i) all += slots_[(head_ + i) % kSlots];
    return all;
}

void setInterruptCheck(InterruptCheck check) { gCheck = check; }

void keepAllOutputIn(const std::string& path) { gKeepPath = path; }

const std::string& results(int which) { return which ? resultsStderr : resultsStdout; }

int execlogout(int level, const std::string& text, const Argv& cmd) {
    exitCode = 0;
    resultsStdout.clear();
    resultsStderr.clear();
    announce(level, text, cmd);
    checkInterrupt();

    std::FILE* keep = nullptr;
    if (!gKeepPath.empty()) keep = platform::openFile(gKeepPath, "wb");
    gKeepPath.clear();

    OutputWindow window;
    long fcount = 0;
    platform::ChildSpec proc;
    proc.argv = cmd;
    proc.out = platform::Output::Lines;
    proc.err = platform::ErrOutput::Capture;
    proc.onLine = [&](std::string_view line) {
        window.add(line);
        if (keep) std::fwrite(line.data(), 1, line.size(), keep);
        if (startsWithChg(line) && ++fcount % 1000 == 0) dolog(0, "info", "file count: " + std::to_string(fcount));
    };
    platform::ChildResult r = platform::runChild(proc);
    if (keep) std::fclose(keep);
    if (!r.started) return exitCode = -1;

    if (fcount > 0) dolog(0, "notice", "final file count: " + std::to_string(fcount));
    resultsStdout = window.text();
    exitCode = r.status;
    resultsStderr = std::move(r.err);
    checkInterrupt();
    return exitCode;
}

int execlog(int level, const std::string& text, const Argv& cmd) {
    exitCode = 0;
    announce(level, text, cmd);
    checkInterrupt();
    platform::ChildSpec proc;
    proc.argv = cmd;
    platform::ChildResult r = platform::runChild(proc);
    exitCode = r.started ? r.status : -1;
    checkInterrupt();
    return exitCode;
}
