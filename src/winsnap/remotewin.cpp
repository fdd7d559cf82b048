#include "winsnap/remotewin.h"

#include <cstdio>

#include "logexec/logsink.h"
#include "logexec/runner.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "run/runsequence.h"
#include "run/runstate.h"
#include "util/text.h"

namespace {

const char* const kRule = "\n======================\n";
const char* const kNetworkError = "NT_STATUS_UNEXPECTED_NETWORK_ERROR";
constexpr int kAttempts = 8;
constexpr double kTooFast = 10;  // seconds since the first attempt began
constexpr double kRetryPause = 30;

std::string withoutTrailingColons(std::string s) {
    while (!s.empty() && s.back() == ':') s.pop_back();
    return s;
}

}  // namespace

std::string drivelistOf(const std::string& drives) {
    return trim(trim(drives), ":");
}

std::vector<std::string> driveEntries(const std::string& drivelist) { return splitAt(drivelist, ' '); }

std::string driveOf(const std::string& entry) { return withoutTrailingColons(entry) + ":"; }

std::string fnameOf(const std::string& entry) {
    std::string name = withoutTrailingColons(entry);
    for (char& c : name)
        if (c == ':') c = '_';
    return name;
}

std::string cmdSpecialKey() {
    // cmd.exe has no quoting that holds for all of these: refused, not escaped.
    for (const char* key : {"share", "shareuser", "sharepassword", "tag", "vshadow", "drives", "backupdir", "initiatorfor"})
        if (cfg(key).find_first_of("&|<>^\"%\r\n") != std::string::npos) return key;
    return "";
}

std::vector<std::string> backupCommands() {
    const std::string& host = cfg("initiatorfor");
    std::vector<std::string> cmd = {"sync"};
    if (isSet("share"))
        cmd.push_back("net use " + cfg("share") + " /user:" + cfg("shareuser") + " " + cfg("sharepassword"));
    cmd.push_back("pushd " + cfg("share"));
    for (const auto& entry : driveEntries(drivelistOf(cfg("drives")))) {
        cmd.insert(cmd.end(), {
                                  "c:",
                                  "cd \\tmp\\quelmere",
                                  "set HOME=.",
                                  "set BKTAG=" + cfg("tag"),
                                  "set BKVSSSET=tmp\\vss-" + host + ".bat",
                                  "set BKCONF=tmp\\" + host + ".conf",
                                  "set VSHADOW=" + cfg("vshadow"),
                                  "set BKSYSNAME=" + host,
                                  "set BKDRIVES=" + driveOf(entry),
                                  "set BKTMP=C:\\tmp\\quelmere",
                                  "set BKDRIVE=C:",
                                  "stage2backup",
                              });
    }
    return cmd;
}

std::vector<std::string> snapshotCommands() {
    std::vector<std::string> cmd = {"cd " + cfg("backupdir") + "/" + cfg("initiatorfor") + "/current"};
    for (const auto& entry : driveEntries(drivelistOf(cfg("drives")))) {
        std::string fname = fnameOf(entry);
        cmd.push_back("..\\..\\..\\bin\\snapshot " + driveOf(entry) + " " + fname + " drive-" + fname +
                      ".sna -L100000 --usevss");
    }
    return cmd;
}

std::vector<std::string> wincmdArgv(const std::vector<std::string>& cmd) {
    std::vector<std::string> all;
    if (isSet("shareuser") && isSet("share"))
        all.push_back("net use " + cfg("share") + " /user:" + cfg("shareuser") + " " + cfg("sharepassword"));
    all.push_back("pushd " + cfg("share"));
    all.insert(all.end(), cmd.begin(), cmd.end());
    return {"winexe", "//" + cfg("initiatorfor"), "cmd /c \"" + join(all, "& ") + "\""};
}

void wincmd(const std::vector<std::string>& cmd) {
    const std::vector<std::string> argv = wincmdArgv(cmd);
    const double start = platform::nowSeconds();
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        execlogout(0, "retry running remote windows command", argv);
        // A connection that breaks at once shows as a quick end; a real run
        // takes longer, whatever its exit status.
        if (platform::nowSeconds() - start > kTooFast) return;
        dolog(0, "notice", "ended too fast - let's see if we are going to retry");
        std::string output = resultsStderr + resultsStdout;
        // The remote side may echo the share password back.
        std::string line = maskSecrets("STDERR output: " + output + "\n");
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        if (output.find(kNetworkError) == std::string::npos) platform::sleepSeconds(kRetryPause);
    }
}

void windowsbackup() {
    const std::string host = cfg("initiatorfor");
    dolog(0, "notice", "preparing rsync snapshot backup for " + drivelistOf(cfg("drives")) + " on " + host);
    std::vector<std::string> cmd = backupCommands();
    platform::sleepSeconds(3);
    // The list maps the share itself; wincmd must not map it a second time.
    config["share"] = "";
    wincmd(cmd);
    if (resultsStdout.find("Mark all writers") == std::string::npos) {
        dolog(0, "debug", resultsStderr);
        dolog(0, "debug", kRule + resultsStdout);
        fatal("failed to start backup remotely " + host);
    }
    dolog(0, "notice", "backup done");
}

void drivesnapshot() {
    const std::string drivelist = drivelistOf(cfg("drives"));
    dolog(0, "notice", "preparing drive snapshot backup for " + drivelist + " on " + cfg("initiatorfor"));
    std::vector<std::string> cmd = snapshotCommands();
    wincmd(cmd);
    // The bar is one "Success" per command, the cd included.
    size_t success = countOf(resultsStdout, "Success");
    if (success < cmd.size()) {
        dolog(0, "err", "drives to back up: " + drivelist + ", partially unsuccessfull, successfully stored " +
                            std::to_string(success));
        dolog(0, "debug", resultsStdout);
        dolog(0, "debug", kRule + resultsStderr);
        finish();
        fatal("windows snapshot failed for " + cfg("initiatorfor"));
    }
    platform::ChildSpec touch;
    touch.argv = {"touch", cfg("backupdir") + "/" + cfg("client") + "/current/completed-without-errors"};
    touch.err = platform::ErrOutput::Capture;
    platform::ChildResult marked = platform::runChild(touch);
    // Without the marker the server keeps the images as an incomplete snapshot.
    if (!isStandalone && (!marked.started || marked.status != 0)) {
        dolog(0, "err", "marking the snapshot complete failed: " +
                            (marked.started ? "exitcode " + std::to_string(marked.status) + ": " + marked.err
                                            : "cannot start touch: " + marked.error));
        failed = 1;
    }
    finish();
    // The images are only a backup once the server has finished the snapshot.
    if (failed != 0) fatal("backup failed");
}
