// quelmere check: what a run would find wrong, all at once, and what the
// server says about a run of this client; nothing is written there.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "logexec/logsink.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "run/commands.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"
#include "run/settings.h"
#include "run/snapshotaccess.h"
#include "run/snapshots.h"
#include "run/timelimits.h"
#include "run/transferoptions.h"
#include "run/volumesync.h"
#include "util/text.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool rootsFromSetting() {
    const std::string& shadow = cfg("windowsshadow");
    return shadow != "true" && shadow.size() < 2;
}

// Each root as the transfer names it must be a directory rsync can read.
void checkRoots(std::vector<std::string>& problems) {
    if (pullMode() || !rootsFromSetting()) return;  // read elsewhere, or from shadow copies made at run time
    for (const auto& root : configuredRoots()) {
        if (root.empty()) continue;
        const std::string path = cygPath(root);
        const Transfer t = planTransfer(path, path);
        int code = execlogout(2, "reading the root " + root, {"rsync", "--list-only", "-d", t.syncroot}, stepLimit());
        if (code != 0)
            problems.push_back("the root " + root + " cannot be read: " + lastlines(trim(results(Stream::Err)), 3));
    }
}

// The transfer's rsync arguments, from two empty directories to each other
// in a dry run: what rsync cannot take (a word of extraargs it reads as a
// source, a patterns' file it cannot open) fails here, not in the night.
void checkRsyncArguments(std::vector<std::string>& problems) {
    if (pullMode() || !rootsFromSetting()) return;
    const std::string from = platform::joinPath(tmpdir, "try-source"), to = platform::joinPath(tmpdir, "try-target");
    // Missing, rsync says so below.
    (void)platform::makeDir(from, platform::Access::Private, nullptr);
    (void)platform::makeDir(to, platform::Access::Private, nullptr);
    VolumeJob job;
    job.compressoption = cfg("compress") == "true" ? "z" : "";
    job.defaultexcl = systemExcludes();
    for (const auto& root : configuredRoots()) {
        if (root.empty()) continue;
        const std::string path = cygPath(root);
        Transfer t = planTransfer(path, path);
        t.syncroot = rsyncLocalPath(from) + "/";
        t.synctarget = rsyncLocalPath(to) + "/";
        Argv v = rsyncCommand(t, job);
        // The references are the server's; here they would only be missing.
        std::erase_if(v, [](const std::string& a) { return a.starts_with("--link-dest="); });
        v.insert(v.begin() + 1, "--dry-run");
        // -1: rsync did not start, which the programs' check reports.
        if (int code = execlogout(2, "trying the rsync arguments of " + root, v, stepLimit()); code > 0)
            problems.push_back("rsync does not take the arguments of the root " + root + ": exit code " +
                               std::to_string(code) + ": " + lastlines(trim(results(Stream::Err)), 3));
    }
}

// A local backup directory (standalone, no server) must be there, or a run
// must be able to make it: a disk that is not mounted, or a drive that is
// not there, shows here and not after the first night.
void checkLocalDestination(std::vector<std::string>& problems) {
    if (!isStandalone || isSet("server")) return;
    const std::string configured = (isSet("backuppath") ? cfg("backuppath") + "/" : "") + cfg("backupdir");
    const std::string dir = localPathOf(cygPath(configured));
    platform::NodeInfo node;
    if (platform::nodeInfo(dir, &node, nullptr)) {
        if (!node.directory) problems.push_back("the local backup directory " + configured + " is no directory");
        return;
    }
    // The nearest part that is there must be a directory to make the rest in.
    std::filesystem::path there = platform::fsPath(dir);
    while (there.has_relative_path() && !platform::nodeInfo(there.string(), &node, nullptr)) there = there.parent_path();
    const bool found = platform::nodeInfo(there.string(), &node, nullptr);
    if (!found || !node.directory) {
        problems.push_back("the local backup directory " + configured + " cannot be made: " + there.string() +
                           (found ? " is no directory" : " is not there"));
        return;
    }
    say("the local backup directory " + configured + " is not there yet: a run makes it below " + there.string());
}

void checkPrograms(std::vector<std::string>& problems) {
    const Argv programs[] = {{"rsync", "--version"}, {"ssh", "-V"}};
    for (const auto& argv : programs) {
        if (argv[0] == "ssh" && !isSet("server") && !isSet("initiatorfor")) continue;
        if (execlogout(2, "", argv, stepLimit()) == -1)
            problems.push_back("the program " + argv[0] + " cannot be started: " + trim(results(Stream::Err)));
    }
}

// Whether the mail server takes a connection: a name that does not resolve
// or a port nobody answers on shows here, not after the first failed night.
void checkMailServer(std::vector<std::string>& problems) {
    if (!isSet("smtpserver") || (!isSet("notifyerr") && !isSet("notifyok"))) return;
    const std::string addr = smtpAddress(cfg("smtpserver"));
    const size_t colon = addr.rfind(':');
    platform::Socket sock = platform::kNoSocket;
    std::string err;
    if (platform::connectTcp(addr.substr(0, colon), addr.substr(colon + 1), smtpLimits.connect, &sock, &err)) {
        platform::closeSocket(sock);
        return;
    }
    problems.push_back("the mail server " + addr + " cannot be reached: " + err +
                       " (quelmere check --mail sends a test message)");
}

// One message through the configured route, to every recipient of either
// kind, saying what happened.
void sendTestMail(std::vector<std::string>& problems) {
    std::vector<std::string> to;
    for (const char* key : {"notifyerr", "notifyok"})
        for (const auto& rcpt : splitAt(cfg(key), ' '))
            if (!rcpt.empty() && std::find(to.begin(), to.end(), rcpt) == to.end()) to.push_back(rcpt);
    if (to.empty()) {
        problems.push_back("no test message: neither notifyerr nor notifyok names a recipient");
        return;
    }
    MailSettings mail = mailSettings("notifyerr");
    mail.recipients = join(to, " ");
    const std::string route =
        isSet("smtpserver") ? "the mail server " + smtpAddress(cfg("smtpserver")) : "the Mail command";
    const std::string body = "A test message from quelmere check: the mail of the runs of " + cfg("client") +
                             " reaches you.\n";
    if (std::string err = sendTestMessage(mail, "Test mail", body); !err.empty()) {
        problems.push_back("the test message did not go out through " + route + ": " + err);
        return;
    }
    say("mail: a test message went to " + join(to, ", ") + " through " + route + "; see that it arrived");
}

// Logs in and asks the server; an older server has no such step, which
// says nothing against a run.
void askServer(std::vector<std::string>& problems) {
    if (!isSet("server") || isStandalone) return;
    if (std::string failure = connectToServer(); !failure.empty()) {
        problems.push_back(failure);
        return;
    }
    Argv cmd = serverprefix;
    cmd.push_back(proto::checkCommand(cfg("client"), cfg("backupdir")));
    int code = execlogout(1, "asking the server", cmd, stepLimit());
    const std::string out = results(), err = trim(results(Stream::Err));
    // What the server found, also when it refuses.
    for (const auto& line : splitAt(out, '\n'))
        if (!trim(line).empty() && trim(line) != "OK") say("server: " + trim(line));
    if (out.find("OK") != std::string::npos) {
        say("server: a run of " + cfg("client") + " may start");
        return;
    }
    // ssh itself not found is no older server: the programs' check says so.
    if (code != -1 &&
        (err.find("not found") != std::string::npos || err.find("not a step of the backup run") != std::string::npos)) {
        say("server: not asked whether a run may start: the server does not know the check step (not found)");
        return;
    }
    problems.push_back("the server refuses a run of " + cfg("client") + ": exit code " + std::to_string(code) + ": " +
                       lastlines(err, 5));
}

}  // namespace

void checkCommand(std::vector<std::string> problems, bool testMail) {
    // Refused settings would only fail rsync's try a second time.
    const bool settingsRefused = !problems.empty();
    // A run only notes these; here they count.
    for (const auto& notice : settingNotices) problems.push_back(notice);
    checkRoots(problems);
    checkPrograms(problems);
    checkLocalDestination(problems);
    if (!settingsRefused) checkRsyncArguments(problems);
    // A run reads it at start-up, and ends when it cannot.
    if (std::string fault = loadSmtpPassword(); !fault.empty()) problems.push_back(fault);
    askServer(problems);
    if (testMail) sendTestMail(problems);
    else checkMailServer(problems);
    const std::vector<std::string> roots = rootsFromSetting() ? configuredRoots() : std::vector<std::string>{};
    for (const auto& dir : configuredRootDirs(roots))
        say("root " + dir.source + " is kept in " + dir.dir + "/ of each snapshot");
    for (const auto& p : problems) dolog(0, "err", p);
    if (!problems.empty()) {
        dolog(0, "notice", "check: " + std::to_string(problems.size()) + " problems");
        endRun(1);
    }
    dolog(0, "notice", "check: no problems; a run would start");
    isOk = true;
    endRun(0);
}
