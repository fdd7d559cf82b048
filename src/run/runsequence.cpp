#include "run/runsequence.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "logexec/logsink.h"
#include "logexec/runner.h"
#include "notify/notify.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/damaged.h"
#include "run/deadruns.h"
#include "run/exitpaths.h"
#include "run/hooks.h"
#include "run/runstate.h"
#include "run/serverlink.h"
#include "run/serverprotocol.h"
#include "run/settings.h"
#include "run/snapshotaccess.h"
#include "run/summary.h"
#include "run/timelimits.h"
#include "run/transferoptions.h"
#include "run/volumesync.h"
#include "util/text.h"
#include "winsnap/remotewin.h"
#include "winsnap/shadowcopies.h"

namespace {

// The argument vector that runs one command text through `prefix`: ssh to
// the backup server, or a shell.
Argv prefixedCommand(Argv prefix, const std::string& command) {
    prefix.push_back(command);
    return prefix;
}

Argv sshTo(const std::string& user, const std::string& host, bool forwardAgent) {
    return proto::sshVector(user, host, forwardAgent, serverLoginOptions());
}

// Where the run writes, for its first line: the server's login, or without a
// server the local directory.
std::string destination() {
    if (isSet("server")) return cfg("user") + "@" + cfg("server");
    return "the local directory " + (isSet("backuppath") ? cfg("backuppath") + "/" : "") + cfg("backupdir");
}

// Seconds between two questions to a busy server, on average.
constexpr double kBusyPause = 60;

bool initiatorRoutineWanted() { return isSet("initiatorfor") && isSet("winexe") && isSet("snapshot"); }

// The server's lock of this client, as the notes of runs name it.
std::string serverLockName() { return cfg("user") + "@" + cfg("server") + "\t" + cfg("backupdir") + "\t" + cfg("client"); }

Argv releaseVector() {
    return prefixedCommand(serverprefix, proto::releaseCommand(cfg("client"), cfg("backupdir")));
}

// Without this a failed or stopped run would hold off the next runs for the
// server's stale_hours; the unfinished current/ stays for the next run. A
// server without the step answers "not found", which is only logged.
void releaseServerLock() {
    dolog(0, "notice", "releasing the server lock");
    // A stopped run must end soon; a failed one tries as long as any login.
    const RetryPlan stopped{3, 20};
    serverStep(1, "release", releaseVector(), std::min(stepLimit(), 30.0), nullptr,
               platform::interrupted() ? &stopped : nullptr);
    if (results().find("OK") == std::string::npos)
        dolog(0, "notice", "server lock not released: " + results() + results(Stream::Err) +
                               "\nthe next run of this client takes it over once nothing of this run is left on "
                               "the server; to run sooner, remove " + cfg("backupdir") + "/" + cfg("client") +
                               "/lock on the server");
    else
        noteServerLock(serverLockName(), false);
}

// An earlier run of this client that ended without letting go of the
// server's lock (killed, or its release never got through) would hold this
// one off for the server's stale_hours. It is over: its lock goes now.
void releaseDeadRunsLock() {
    if (!heldByDeadRun(serverLockName())) return;
    dolog(0, "notice", "taking over the server lock of an earlier run of " + cfg("client") + " that has ended");
    serverStep(1, "release", releaseVector(), std::min(stepLimit(), 30.0));
    if (results().find("OK") != std::string::npos) return;
    dolog(0, "notice", "the earlier run's lock was not released: " + results(Stream::Err));
    noteServerLock(serverLockName(), true);  // the next run tries again
}

int gBusyWaits = 0;  // for the run's record

void prepareServer() {
    if (isStandalone) {
        dolog(0, "notice", "standalone mode - skipping server preparation");
        return;
    }
    releaseDeadRunsLock();
    dolog(0, "notice", "server-side preparing");
    const Argv prepare =
        prefixedCommand(serverprefix, proto::prepareCommand(cfg("tag"), cfg("client"), cfg("backupdir")));
    const double until = platform::nowSeconds() + double(settingNumber("busywait", 3600));
    for (;;) {
        int code = serverStep(1, "prepare", prepare, stepLimit());
        if (results().find("OK") != std::string::npos) break;
        const double left = until - platform::nowSeconds();
        if (results(Stream::Err).find(proto::kBusy) == std::string::npos || left <= 0) {
            dolog(0, "notice", "exitcode " + std::to_string(code) + ": " + results() + results(Stream::Err));
            fatal("server-side preparation failed");
        }
        // Spread, so that the clients turned away together do not return together.
        const double pause = std::min(left, kBusyPause * (0.5 + randomUnit()));
        ++gBusyWaits;
        dolog(0, "notice", "the server is busy: asking again in " + std::to_string(std::lround(pause)) + " seconds");
        platform::sleepSeconds(pause);
        checkInterrupted();
    }
    noteServerLock(serverLockName(), true);
    setFailureStep(releaseServerLock);
}


// Without the marker the server keeps the snapshot as incomplete: no
// lastgood, and retention removes it later. Standalone runs have no server
// snapshot to mark.
void confirmComplete() {
    if (isStandalone) return;
    int code = serverStep(1, "confirm no errors",
                          prefixedCommand(serverprefix, proto::markerCommand(cfg("backupdir"), cfg("client"))),
                          stepLimit());
    if (code == 0) return;
    dolog(0, "err", "marking the snapshot complete failed: exitcode " + std::to_string(code) + ": " + results(Stream::Err));
    failed = 1;
}

// The byte count, into the client's own directory; a server whose gate knows
// only the older form (the login directory) gets that one. Without a count
// the server's record of the run is wrong, so a count that reached neither
// fails the run.
void sendCount(long long bytes) {
    const Argv forms[] = {
        prefixedCommand(serverprefix, proto::countCommand(bytes, cfg("backupdir"), cfg("client"))),
        prefixedCommand(serverprefix, "echo 'sent " + std::to_string(bytes) + " bytes' > " + proto::kStatFile)};
    if (isStandalone) {
        // No snapshot on a server to count for: nothing to send, only to show.
        dolog(1, "info", "transmit count: " + std::to_string(bytes) + " bytes, kept by no server");
        return;
    }
    for (const auto& form : forms)
        if (serverStep(1, "set transmit count", form, stepLimit()) == 0) return;
    dolog(0, "err", "recording the byte count failed: " + results(Stream::Err));
    failed = 1;
}

// What this run wrote, for the server's finish; a server without the step
// answers "not found", and the run goes on without it.
void sendRecord(const VolumeTotals& totals) {
    if (isStandalone) return;
    proto::RunRecord r;
    r.client = cfg("client");
    r.tag = cfg("tag");
    r.version = QUELMERE_VERSION;
    r.started = runStartedIso();
    r.ended = isoTime(std::chrono::system_clock::now());
    r.complete = failed == 0;
    r.roots = totals.written;
    const RunSummary& s = runSummary();
    r.files = s.files;
    r.changed = s.changed;
    r.bytes = s.sent;
    r.seconds = runSeconds();
    r.busyWaits = gBusyWaits;
    serverStep(1, "record the run", prefixedCommand(serverprefix, proto::recordCommand(r, cfg("backupdir"))),
               stepLimit());
    if (results().find("OK") != std::string::npos) return;
    const std::string err = results(Stream::Err);
    // An older server without the step goes on without a record; one that
    // has it and could not keep this one (a full disk, a refused field)
    // would finish a snapshot whose record is wrong.
    if (err.find("not found") != std::string::npos || err.find("not a step of the backup run") != std::string::npos) {
        dolog(0, "notice", "the server keeps no record of this run: " + err);
        return;
    }
    dolog(0, "err", "recording the run on the server failed: " + err);
    failed = 1;
}

// The name the server gave the snapshot it finished, for `after`: the newest
// in the client's snapshots/; empty when they cannot be read.
std::string newestSnapshot() {
    KeptOutput kept;
    kept.path = platform::joinPath(tmpdir, "snapshots.after");
    const Argv list = proto::listSnapshotsVector(remoteClientDir() + "/" + proto::kSnapshots, ioLimit());
    if (serverStep(1, "the snapshot's name", list, stepLimit(), &kept) != 0) return "";
    const std::vector<SnapshotName> names = listedSnapshots(keptLines(kept.path));
    return names.empty() ? "" : names.front().name;
}

// Its outcome never fails the run, as it never did; but a failure is told.
void runPrepare(const Argv& shellprefix) {
    const int code = execlogout(1, "", prefixedCommand(shellprefix, cfg("prepare")));
    if (code == 0) return;
    const std::string err = trim(lastlines(results(Stream::Err), 5));
    dolog(0, "notice", "prepare ended with exit code " + std::to_string(code) + (err.empty() ? "" : ": " + err) +
                           "\nthe run goes on: the outcome of prepare is not examined; a command whose failure "
                           "must fail the run belongs in before=");
}

[[noreturn]] void succeed() {
    (void)runAfter(true);  // where no mail came before
    isOk = true;
    logEvent(platform::RunEvent::Succeeded, "backup of " + cfg("client") + " done");
    endRun(0);
}

}  // namespace

void startAgent() {
    dolog(0, "notice", "starting ssh-agent");
    platform::ChildSpec proc;
    proc.argv = {"ssh-agent", "-s"};  // Bourne-shell lines whatever the user's SHELL
    proc.out = platform::Output::Capture;
    platform::ChildResult r = platform::runChild(proc);
    if (!r.started || r.status != 0)
        fatal("failed to start ssh-agent: " + (r.error.empty() ? "exit status " + std::to_string(r.status) : r.error));
    killagent = readAgentOutput(r.out);
    checkInterrupted();
    if (execlogout(1, "add ssh key", {"ssh-add", cfg("sshagent")}) != 0)
        dolog(0, "notice", "failed to add ssh key: " + results(Stream::Err));
}

std::vector<std::string> findVolumes(int* missingShadows) {
    const std::string& shadow = cfg("windowsshadow");
    if (shadow == "true") {
        std::vector<std::string> volumes;
        for (int n = 1; n <= 19; ++n) {
            if (auto value = platform::getEnv("SHADOW_DEVICE_" + std::to_string(n))) volumes.push_back(*value);
        }
        return volumes;
    }
    if (shadow.size() >= 2) {
        std::vector<std::string> volumes;
        int missing = 0;
        if (std::string failure = createShadows(shadow, volumes, missing); !failure.empty()) fatal(failure);
        if (missingShadows) *missingShadows = missing;
        return volumes;
    }
    return splitOutsideQuotes(cfg("root"), ' ');  // a root with a blank is written in double quotes
}

int readAgentOutput(const std::string& output) {
    int pid = 0;
    for (const auto& raw : splitAt(output, '\n')) {
        std::string line = trim(raw.substr(0, raw.find(';')));
        auto valueOf = [&](const std::string& name) {
            size_t start = name.size() + 1;
            size_t end = line.find('=', start);
            return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        };
        if (line.rfind("SSH_AUTH_SOCK=", 0) == 0) {
            agentsocket = valueOf("SSH_AUTH_SOCK");
            // Fails only when memory runs out; ssh-add then misses this agent and says so.
            (void)platform::setEnv("SSH_AUTH_SOCK", agentsocket, nullptr);
        } else if (line.rfind("SSH_AGENT_PID=", 0) == 0) {
            std::string v = valueOf("SSH_AGENT_PID");
            (void)platform::setEnv("SSH_AGENT_PID", v, nullptr);  // only for the tools; the run kills by pid
            int n = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
            if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) pid = n;
        }
    }
    return pid;
}

void finish() {
    if (isStandalone) {
        dolog(0, "notice", "no server-side finishing");
        return;
    }
    dolog(0, "notice", "server-side finishing");
    int code = serverStep(1, "", prefixedCommand(serverprefix, proto::finishCommand(cfg("client"), cfg("backupdir"))),
                          stepLimit());
    if (results().find("OK") == std::string::npos) {
        // The server says why on its standard error.
        dolog(0, "notice", "exitcode " + std::to_string(code) + ": " + results() + results(Stream::Err));
        dolog(0, "err", "server-side backup finish failed");
        failed = 1;
        return;
    }
    setFailureStep(nullptr);  // finishing released the lock
    noteServerLock(serverLockName(), false);
    if (isSet("after")) setSnapshotName(newestSnapshot());
}

void driveSnapshotRun() {
    const WinSettings win = winSettings();
    if (std::string failure = drivesnapshot(win); !failure.empty()) {
        finish();
        fatal(failure);
    }
    if (!markSnapshotComplete(win)) failed = 1;
    finish();
    // The images are only a backup once the server has finished the snapshot.
    if (failed != 0) fatal("backup failed");
}

void runBackup() {
    logEvent(platform::RunEvent::Started, "starting " + cfg("tag") + " backup of " + cfg("client") + " to " + destination());
    // Never the value in the message: it may be the share password.
    if (std::string key = initiatorRoutineWanted() ? cmdSpecialKey(winSettings()) : ""; !key.empty())
        fatal("refusing the setting " + key +
              ": it holds a character that cmd.exe would interpret (& | < > ^ \" % or a line break)");
    if (initiatorRoutineWanted() && !isSet("drivesnapshot")) {
        if (std::string failure = windowsbackup(winSettings()); !failure.empty()) fatal(failure);
        succeed();
    }
    dolog(0, "notice", "starting " + cfg("tag") + " backup to " + destination());
    VolumeJob job;
    int missingShadows = 0;
    job.volumes = findVolumes(&missingShadows);
    // The preparation's login may need the agent's key.
    if (isSet("sshagent")) startAgent();
    if (isSet("server")) {
        // Pulling, rsync's login on the server needs the agent.
        if (std::string failure = openSharedLogin(cfg("user"), cfg("server"), pullMode()); !failure.empty()) {
            dolog(0, "err", failure);
            fatal("server-side preparation failed");
        }
        serverprefix = sshTo(cfg("user"), cfg("server"), false);
    }
    prepareServer();
    runBefore();  // before anything is sent, also the images of a drive
    job.compressoption = cfg("compress") == "true" ? "z" : "";
    job.defaultexcl = systemExcludes();
    // Shadow copies and mapped devices are whole drives.
    job.wholeDrives = cfg("windowsshadow") == "true" || cfg("windowsshadow").size() >= 2;
    failed = 0;
    if (initiatorRoutineWanted()) {
        driveSnapshotRun();
        succeed();
    }
    Argv shellprefix = !isSet("initiatorfor") ? Argv{"/bin/sh", "-c"}
                       : pullMode()           ? sshTo(cfg("user"), cfg("server"), true)
                                              : Argv{};
    if (isSet("prepare")) runPrepare(shellprefix);
    if (pullMode()) job.prefix = sshTo(cfg("user"), cfg("server"), true);
    if (!configuredDumps().empty()) {
        failed += makeDumps();
        job.extraRoot = dumpDirectory();
        job.extraDir = proto::kDumpsDir;
    }

    VolumeTotals totals = volumeLoop(job);
    failed += missingShadows;  // drives that got no shadow copy fail the run like failed volumes
    if (totals.volno < 0) {
        failed = 1;
        dolog(0, "err", "no volumes to backup");
    }
    const std::string summary = runSummaryLine();
    dolog(0, "notice", summary);
    sendCount(totals.tcount);
    // The record before the marker: a record the server could not keep (a
    // full disk) fails the run before the snapshot is marked complete.
    sendRecord(totals);
    if (failed == 0) confirmComplete();
    finish();
    if (failed != 0) fatal("backup failed");
    forgetDamaged();  // each went again, by checksum
    dolog(0, "notice", "backup done");
    std::string body = summary + "\n";
    for (const auto& notice : settingNotices) body += notice + "\n";  // not only in a log nobody reads
    if (std::string afterFault = runAfter(true); !afterFault.empty()) body += afterFault + "\n";
    std::string failure = notify(mailSettings("notifyok"), "Backup successful", body);
    if (!failure.empty()) fatal(failure);
    succeed();
}
