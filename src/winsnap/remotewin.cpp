/*
 * Builds and runs the remote command lines that back up Windows drives through winexe. One path
 * runs a stage-two rsync script per drive, the other writes one drive image per drive with a
 * snapshot tool. drivelistOf normalizes the drive setting and driveEntries splits it; each entry
 * then becomes a drive (driveOf) or a file name (fnameOf). wincmdArgv joins a command list into a
 * single cmd /c line, and wincmd runs it with retries. The callers judge success by counting
 * marker words in resultsStdout, and markSnapshotComplete then touches the marker file.
 * cmdSpecialKey names any setting that cannot go into such a line.
 */
#include "winsnap/remotewin.h"

#include <cstdio>
#include <utility>

#include "logexec/logsink.h"
#include "logexec/runner.h"
#include "platform/platform.h"
#include "util/text.h"

namespace {

// Separates the two captured outputs in debug logs.
const char* const kRule = "\n======================\n";
// When the output holds this text, the next attempt starts without a pause.
const char* const kNetworkError = "NT_STATUS_UNEXPECTED_NETWORK_ERROR";
constexpr int kAttempts = 8;
constexpr double kTooFast = 10;  // seconds since the first attempt began
constexpr double kRetryPause = 30;

// "C::" gives "C" and "::" gives "".
std::string withoutTrailingColons(std::string s) {
    while (!s.empty() && s.back() == ':') s.pop_back();
    return s;
}

}  // namespace

// " C: D: " gives "C: D": the last entry loses its colon, and driveOf adds it back.
std::string drivelistOf(const std::string& drives) {
    return trim(trim(drives), ":");
}

std::vector<std::string> driveEntries(const std::string& drivelist) {
    // A doubled blank is no drive: it would reach the tools as a lone ":".
    std::vector<std::string> entries;
    for (auto& e : splitAt(drivelist, ' '))
        if (!withoutTrailingColons(e).empty()) entries.push_back(std::move(e));
    return entries;
}

std::string driveOf(const std::string& entry) { return withoutTrailingColons(entry) + ":"; }

// Any inner colon becomes '_', so "C:x" gives "C_x" and "D:" gives "D".
std::string fnameOf(const std::string& entry) {
    std::string name = withoutTrailingColons(entry);
    for (char& c : name)
        if (c == ':') c = '_';
    return name;
}

std::string cmdSpecialKey(const WinSettings& s) {
    const std::pair<const char*, const std::string*> unquoted[] = {
        {"share", &s.share}, {"shareuser", &s.shareuser}, {"sharepassword", &s.sharepassword},
        {"tag", &s.tag},     {"vshadow", &s.vshadow},     {"drives", &s.drives},
        {"backupdir", &s.backupdir}, {"initiatorfor", &s.initiatorfor},
    };
    // cmd.exe has no quoting that holds for all of these: refused, not escaped.
    for (const auto& [key, value] : unquoted)
        if (value->find_first_of("&|<>^\"%\r\n") != std::string::npos) return key;
    // The first key, in the order of the list, whose value holds a cmd special character or a line
    // break is returned; "" means all pass.
    return "";
}

std::vector<std::string> backupCommands(const WinSettings& s) {
    const std::string& host = s.initiatorfor;
    std::vector<std::string> cmd = {"sync"};
    // The share is mapped only when set, but the pushd below runs either way.
    if (!s.share.empty())
        cmd.push_back("net use " + s.share + " /user:" + s.shareuser + " " + s.sharepassword);
    cmd.push_back("pushd " + s.share);
    for (const auto& entry : driveEntries(drivelistOf(s.drives))) {
        // Each drive gets a full block, so every stage2backup run sees only its own drive in
        // BKDRIVES: "C: D:" gives two blocks, with C: and then D:.
        cmd.insert(cmd.end(), {
                                  "c:",
                                  "cd \\tmp\\quelmere",
                                  "set HOME=.",
                                  "set BKTAG=" + s.tag,
                                  "set BKVSSSET=tmp\\vss-" + host + ".bat",
                                  "set BKCONF=tmp\\" + host + ".conf",
                                  "set VSHADOW=" + s.vshadow,
                                  "set BKSYSNAME=" + host,
                                  "set BKDRIVES=" + driveOf(entry),
                                  "set BKTMP=C:\\tmp\\quelmere",
                                  "set BKDRIVE=C:",
                                  "stage2backup",
                              });
    }
    return cmd;
}

std::vector<std::string> snapshotCommands(const WinSettings& s) {
    std::vector<std::string> cmd = {"cd " + s.backupdir + "/" + s.initiatorfor + "/current"};
    for (const auto& entry : driveEntries(drivelistOf(s.drives))) {
        std::string fname = fnameOf(entry);
        // Entry "D" gives ..\..\..\bin\snapshot D: D drive-D.sna -L100000 --usevss.
        cmd.push_back("..\\..\\..\\bin\\snapshot " + driveOf(entry) + " " + fname + " drive-" + fname +
                      ".sna -L100000 --usevss");
    }
    return cmd;
}

Argv wincmdArgv(const WinSettings& s, const std::vector<std::string>& cmd) {
    std::vector<std::string> all;
    // Here the net use line needs both a share and a user, unlike backupCommands, which tests only
    // the share.
    if (!s.shareuser.empty() && !s.share.empty())
        all.push_back("net use " + s.share + " /user:" + s.shareuser + " " + s.sharepassword);
    all.push_back("pushd " + s.share);
    all.insert(all.end(), cmd.begin(), cmd.end());
    // All commands go into one double-quoted cmd /c argument, joined by "& ": pushd S, then sync,
    // gives cmd /c "pushd S& sync".
    return {"winexe", "//" + s.initiatorfor, "cmd /c \"" + join(all, "& ") + "\""};
}

void wincmd(const WinSettings& s, const std::vector<std::string>& cmd) {
    const Argv argv = wincmdArgv(s, cmd);
    // Taken once, before the first attempt: once 10 seconds have passed since it began, the call
    // returns after whichever attempt is running. If all 8 attempts end quickly, it returns
    // without a sign, and the callers find too few marker words.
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
        // Output naming the network error is retried at once; any other quick end waits 30 seconds
        // first.
        if (output.find(kNetworkError) == std::string::npos) platform::sleepSeconds(kRetryPause);
    }
}

std::string windowsbackup(const WinSettings& s) {
    const std::string host = s.initiatorfor;
    dolog(0, "notice", "preparing rsync snapshot backup for " + drivelistOf(s.drives) + " on " + host);
    std::vector<std::string> cmd = backupCommands(s);
    platform::sleepSeconds(3);
    // The list maps the share itself; wincmd must not map it a second time.
    WinSettings unmapped = s;
    // With the share empty, wincmdArgv adds no net use line.
    unmapped.share = "";
    wincmd(unmapped, cmd);
    // The script says so once for each drive it backed up.
    const size_t drives = driveEntries(drivelistOf(s.drives)).size();
    // Fewer markers than drives is a failure; "" means success, and an empty drive list needs
    // none.
    if (countOf(resultsStdout, "Mark all writers") < drives) {
        dolog(0, "debug", resultsStderr);
        dolog(0, "debug", kRule + resultsStdout);
        return "failed to start backup remotely " + host;
    }
    dolog(0, "notice", "backup done");
    return "";
}

std::string drivesnapshot(const WinSettings& s) {
    const std::string drivelist = drivelistOf(s.drives);
    dolog(0, "notice", "preparing drive snapshot backup for " + drivelist + " on " + s.initiatorfor);
    std::vector<std::string> cmd = snapshotCommands(s);
    wincmd(s, cmd);
    // One "Success" for each drive's image; the cd line before them prints none.
    size_t success = countOf(resultsStdout, "Success");
    // Returns "" on success and a message naming the host otherwise.
    if (success < cmd.size() - 1) {
        dolog(0, "err", "drives to back up: " + drivelist + ", partially unsuccessfull, successfully stored " +
                            std::to_string(success));
        dolog(0, "debug", resultsStdout);
        dolog(0, "debug", kRule + resultsStderr);
        return "windows snapshot failed for " + s.initiatorfor;
    }
    return "";
}

bool markSnapshotComplete(const WinSettings& s) {
    platform::ChildSpec touch;
    touch.argv = {"touch", s.marker};
    touch.err = platform::ErrOutput::Capture;
    platform::ChildResult marked = platform::runChild(touch);
    // Without the marker the server keeps the images as an incomplete snapshot.
    if (s.standalone || (marked.started && marked.status == 0)) return true;
    // A standalone run counts as complete even when touch failed. The message tells a touch that
    // exited nonzero from one that never started.
    dolog(0, "err", "marking the snapshot complete failed: " +
                        (marked.started ? "exitcode " + std::to_string(marked.status) + ": " + marked.err
                                        : "cannot start touch: " + marked.error));
    return false;
}
