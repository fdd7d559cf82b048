#include "run/volumesync.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/damaged.h"
#include "run/exitpaths.h"
#include "run/runstate.h"
#include "run/serverlink.h"
#include "run/serverprotocol.h"
#include "run/summary.h"
#include "run/timelimits.h"
#include "run/transferoptions.h"
#include "util/text.h"

std::string localPathOf(const std::string& rsyncPath) {
    // The tool set's programs read /cygdrive/d/x as D:\x; this program
    // would read it below the tool set's root.
    if (!iscygwin || !rsyncPath.starts_with("/cygdrive/") || rsyncPath.size() < 11 ||
        !std::isalpha(static_cast<unsigned char>(rsyncPath[10])) || (rsyncPath.size() > 11 && rsyncPath[11] != '/'))
        return rsyncPath;
    return rsyncPath.substr(10, 1) + ":/" + (rsyncPath.size() > 12 ? rsyncPath.substr(12) : "");
}

namespace {

void replaceAll(std::string& s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
}

bool endsWithSep(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// The run's temporary directory in the form the tool set's rsync reads.
std::string logpath() {
    std::string p = tmpdir;
    if (!iscygwin) return p;
    replaceAll(p, '\\', '/');
    if (p.find(':') == 1) p = "/cygdrive/" + p.substr(0, 1) + "/" + p.substr(2);
    return p;
}

std::string targetFor(const std::string& bpath, const std::string& lnprefix, Transfer& t) {
    const std::string& user = cfg("user");
    const std::string& server = cfg("server");
    const std::string& client = cfg("client");
    if (!server.empty())
        return isStandalone ? user + "@" + server + ":" + bpath + "/" + lnprefix
                            : user + "@" + server + ":" + bpath + "/" + client + "/current/" + lnprefix;
    t.localTarget = true;
    if (isStandalone) return bpath + "/" + lnprefix;
    t.localWithoutStandalone = true;
    return bpath + "/" + client + "/" + lnprefix;
}

// A local target's parents must exist: rsync makes only the last level.
// The program makes them itself, where rsync will look for them.
void makeLocalParents(const std::string& target) {
    std::string dir = localPathOf(target);
    while (endsWithSep(dir)) dir.pop_back();
    std::string parent = platform::directoryOf(dir);
    if (!parent.empty()) (void)platform::makeDirs(parent, nullptr);  // else rsync says what it lacks
}

void reportFailure(const std::string& root, const std::string& out, const std::string& err) {
    ++failed;
    dolog(0, "err", "backup failed for volume " + root);
    dolog(0, "debug", lastlines(err, 40) + "\n======================================");
    dolog(0, "debug", lastlines(out, 40));
}

// Maps the device to B: in device-mapping mode; false when that failed.
bool mapDevice(int volno, std::string& root, std::string& vol) {
    execlog(1, "unmapping b:", {"dosdev", "-r", "-d", "B:"});
    if (execlogout(1, "mapping volume " + std::to_string(volno) + " to " + root, {"dosdev", "B:", root}) != 0) {
        dolog(0, "err", "drive mapping failed: " + results(Stream::Err));
        return false;
    }
    vol = "shadow_" + std::to_string(volno);
    root = "/cygdrive/b";
    return true;
}

// Without its index the server cannot tell this root from one that left the
// configuration: a root whose index did not reach the server has failed.
bool copyIndex(const Transfer& t, const KeptOutput& kept, const std::string& root) {
    if (!kept.written) {
        dolog(0, "err", "the file index of " + root + " could not be written: " + kept.error);
        return false;
    }
    int code = serverStep(1, "copying file log", {"rsync", "-z", logpath() + "/out", t.indextarget}, stepLimit());
    if (code == 0) return true;
    dolog(0, "err", "copying the file index of " + root + " failed: exitcode " + std::to_string(code) + ": " +
                        lastlines(results(Stream::Err), 5));
    return false;
}

// The key's first login; whatever answers, the login itself must have
// worked, or the transfer after it would only fail in its place.
bool acceptHostKey(const Transfer& t, const VolumeJob& job, const std::string& root) {
    // Pulling, this ssh runs on the server: the run's shared login is not there.
    const Argv options = job.prefix.empty() ? serverLoginOptions() : sshLimitOptions();
    int code = serverStep(1, "", throughPrefix(job.prefix, proto::hostKeyVector(t.keytarget, options)), stepLimit());
    if (code == 0) return true;
    dolog(0, "err", "the first login for " + root + " failed: exitcode " + std::to_string(code) + ": " +
                        lastlines(results(Stream::Err), 5));
    return false;
}

// What verify found damaged below this root goes again, compared by
// checksum, over what the root's transfer linked from a reference. False
// when a file could not be sent.
bool resendDamaged(const Transfer& t, const VolumeJob& job, const std::string& root) {
    std::string dir = t.lnprefix.substr(0, t.lnprefix.empty() ? 0 : t.lnprefix.size() - 1);
    const std::vector<std::string> paths = damagedBelow(dir.empty() ? proto::kSlashDir : dir);
    if (paths.empty() || pullMode()) return true;
    dolog(0, "notice", "sending again the " + std::to_string(paths.size()) + " files of " + root +
                           " that verify found damaged in a snapshot");
    for (const auto& p : paths) {
        platform::NodeInfo node;
        // Gone or no file any more: the transfer took what there is.
        if (!platform::nodeInfo(platform::joinPath(nativeLocalPath(t.syncroot), p), &node, nullptr) ||
            node.directory || node.link)
            continue;
        const Argv v = resendVector(t.syncroot + p, t.synctarget + p, job.compressoption, !t.localTarget);
        int code = transferStep(v, nullptr, root, isSet("server"));
        if (rsyncSucceeded(code, cfg("okstatus"))) continue;
        dolog(0, "err", "sending " + p + " of " + root + " again failed: exitcode " + std::to_string(code) + ": " +
                            lastlines(results(Stream::Err), 5));
        return false;
    }
    return true;
}

// One root's transfer and its file index; true when both went well.
bool transferRoot(const Transfer& t, const VolumeJob& job, const std::string& root, VolumeTotals& totals) {
    if (t.localWithoutStandalone)
        dolog(0, "err", "local mode currently not supported without standalone mode - reverting to standalong mode");
    if (isSet("server") && !acceptHostKey(t, job, root)) {
        ++failed;
        dolog(0, "err", "backup failed for volume " + root);
        return false;
    }
    if (t.localTarget) makeLocalParents(t.synctarget);
    KeptOutput kept;
    kept.path = platform::joinPath(tmpdir, "out");
    kept.gzip = true;  // becomes the root's file index as it is
    int result = transferStep(rsyncCommand(t, job), &kept, root, isSet("server"));
    const long long skippedBefore = runSummary().skipped;
    noteTransfer(kept.path);
    if (long long skipped = runSummary().skipped - skippedBefore; skipped > 0)
        dolog(0, "notice", std::to_string(skipped) + " special files (fifos, sockets, device nodes) of " + root +
                               " are not in the snapshot; owners=1 keeps them");
    // Worth a line at the default level only when it explains something.
    dolog(result == 0 ? 1 : 0, "debug", "rsync returned exit code " + std::to_string(result));
    const std::string out = results(), err = results(Stream::Err);  // the index copy below captures its own
    bool ok = rsyncSucceeded(result, cfg("okstatus"));
    if (ok && !resendDamaged(t, job, root)) ok = false;
    if (ok && isSet("server") && !copyIndex(t, kept, root)) ok = false;
    if (!ok) reportFailure(root, out, err);
    long long sent = 0;
    if (readSentBytes(out, sent)) totals.tcount += sent;
    return ok;
}

}  // namespace

bool pullMode() { return isSet("initiatorfor") && !isSet("downwards"); }

std::string lastlines(const std::string& text, int lines) {
    std::vector<std::string> pieces = splitAt(text, '\n');
    size_t from = pieces.size() > size_t(lines) ? pieces.size() - size_t(lines) : 0;
    return join(std::vector<std::string>(pieces.begin() + from, pieces.end()), "\n");
}

std::string lnprefixOf(const std::string& vol) { return proto::rootPrefixOf(vol); }

Transfer planTransfer(const std::string& root, const std::string& vol, const std::string& dirName) {
    Transfer t;
    t.wholeSystem = dirName.empty() && isWholeSystem(root);
    t.driveRoot = dirName.empty() && isDriveRoot(root);
    t.lnprefix = dirName.empty() ? lnprefixOf(vol) : dirName + "/";
    // "/" in a directory of its own: given current/ itself, its transfer would
    // delete the other roots and mix the user's files with the run's own.
    if (t.lnprefix.empty() && !isStandalone) t.lnprefix = std::string(proto::kSlashDir) + "/";
    const std::string rootprefix = dirName.empty() ? cfg("rootprefix") : "";
    t.syncroot = rootprefix;
    if (!rootprefix.empty() && rootprefix.back() != '\\' && (root.empty() || root[0] != '/')) t.syncroot += "/";
    t.syncroot += root;
    if (!endsWithSep(t.syncroot)) t.syncroot += "/";
    // A source must reach rsync as a path, never as an option such as --rsh=.
    if (t.syncroot[0] == '-') t.syncroot = "./" + t.syncroot;
    // An empty lnprefix (standalone only) writes into the target itself, one level higher.
    t.backpath = t.lnprefix.empty() ? ".." : "../..";
    std::string bpath = cfg("backuppath");
    if (!bpath.empty()) bpath += "/";
    bpath = cygPath(bpath + cfg("backupdir"));
    t.synctarget = targetFor(bpath, t.lnprefix, t);
    // Beside the root's directory, never inside it, where it would replace a
    // user's file; an lnprefix never holds ":", so no root's directory is named so.
    std::string name = t.lnprefix.substr(0, t.lnprefix.empty() ? 0 : t.lnprefix.size() - 1);
    t.indextarget = t.synctarget.substr(0, t.synctarget.size() - t.lnprefix.size()) + proto::indexName(name);
    t.keytarget = cfg("user") + "@" + cfg("server");
    if (pullMode()) {
        t.synctarget = bpath + "/" + cfg("client") + "/current/" + t.lnprefix;
        t.syncroot = cfg("initiatoruser") + "@" + cfg("initiatorfor") + ":" + t.syncroot;
        t.keytarget = cfg("initiatoruser") + "@" + cfg("initiatorfor");
        t.localTarget = false;
    }
    return t;
}

Argv rsyncCommand(const Transfer& t, const VolumeJob& job) {
    Argv cmd;
    cmd.insert(cmd.end(), {"rsync", "-rliitv" + job.compressoption, "-H"});
    for (auto& ref : proto::linkDests(t.backpath, t.lnprefix)) cmd.push_back(std::move(ref));
    cmd.insert(cmd.end(), {"--bwlimit=" + cfg("bwlimit"), "--timeout=" + std::to_string(ioLimit()),
                           "--out-format=chg=%i:perms=%B:group=%G:user=%U:mtime=%M:size=%l:lm=%L:f=%f"});
    if (!isStandalone) cmd.push_back("--delete");
    for (auto& f : rootFilters(t.wholeSystem, t.driveRoot, job.defaultexcl)) cmd.push_back(std::move(f));
    for (auto& o : ownerOptions(!t.localTarget && !pullMode(), pullMode())) cmd.push_back(std::move(o));
    for (auto& arg : splitExtraArgs(cfg("extraargs")).other) cmd.push_back(std::move(arg));
    cmd.push_back(t.syncroot);
    cmd.push_back(t.synctarget);
    return throughPrefix(job.prefix, cmd);
}

bool rsyncSucceeded(int code, const std::string& okstatus) {
    if (code == 0) return true;
    std::string want = std::to_string(code);
    size_t start = 0;
    while (start < okstatus.size()) {
        size_t end = okstatus.find_first_of(" ,", start);
        if (end == std::string::npos) end = okstatus.size();
        if (okstatus.compare(start, end - start, want) == 0 && end - start == want.size()) return true;
        start = end + 1;
    }
    return false;
}

VolumeTotals volumeLoop(const VolumeJob& job) {
    VolumeTotals totals;
    const bool deviceMode = cfg("windowsshadow") == "true";
    std::map<std::string, std::string> destinations;  // lnprefix -> root that took it
    if (!job.extraRoot.empty()) {
        checkInterrupted();
        ++totals.volno;
        const std::string root = cygPath(job.extraRoot);
        dolog(0, "notice", "starting backup of " + root + " into " + job.extraDir);
        Transfer t = planTransfer(root, root, job.extraDir);
        destinations.emplace(t.lnprefix, root);
        if (transferRoot(t, job, root, totals)) totals.written.emplace_back(job.extraDir, job.extraRoot);
    }
    for (const auto& entry : job.volumes) {
        if (entry.empty()) continue;
        checkInterrupted();
        ++totals.volno;
        std::string root = cygPath(entry);
        dolog(0, "notice", "starting backup of " + root);
        std::string vol = root;
        if (deviceMode && !mapDevice(totals.volno, root, vol)) {
            ++failed;  // a device that was not backed up is a failed volume
            continue;
        }
        Transfer t = planTransfer(root, vol);
        if (job.wholeDrives) t.driveRoot = true;
        auto [taken, fresh] = destinations.emplace(t.lnprefix, root);
        const std::string dirname = t.lnprefix.substr(0, t.lnprefix.empty() ? 0 : t.lnprefix.size() - 1);
        if (!fresh) {
            dolog(0, "err", "skipping " + root + ": it would be stored in the same directory as " + taken->second);
            ++failed;
        } else if (!isStandalone && proto::isControlName(dirname)) {
            dolog(0, "err", "skipping " + root + ": its directory would take the name of the snapshot's " + dirname);
            ++failed;
        } else if (transferRoot(t, job, root, totals)) {
            totals.written.emplace_back(dirname, entry);
        }
        if (deviceMode) execlog(1, "unmapping b:", {"dosdev", "-r", "-d", "B:"});
    }
    return totals;
}
