#include "run/restorecmd.h"

#include <cctype>
#include <cstdio>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/commands.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "run/restorestage.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"
#include "run/snapshotaccess.h"
#include "run/timelimits.h"
#include "run/volumesync.h"
#include "util/text.h"

namespace {

bool namesSnapshot(const std::string& word) {
    SnapshotName n;
    if (isDay(word) || parseSnapshotName(word, &n)) return true;
    for (const char* ref : proto::kReferences)
        if (word == ref) return true;
    return false;
}

}  // namespace

Argv restoreVector(const std::string& source, const std::string& dest, const RestoreOptions& o) {
    Argv v = {"rsync", o.modes ? "-rlptHi" : "-rltHi", "--timeout=" + std::to_string(o.timeout)};
    // What the server's rsync kept in extended attributes, it gives back as
    // owners, modes, links and special files.
    if (o.owners) v.insert(v.end(), {"-goDAX", "--numeric-ids", "-M--fake-super"});
    if (!o.overwrite) v.push_back("--ignore-existing");
    if (o.dryRun) v.push_back("--dry-run");
    if (o.listExisting) v.push_back("--info=skip1");
    if (!o.leaveOut.empty()) v.push_back("--exclude-from=" + o.leaveOut);
    v.push_back(source);
    v.push_back(dest.empty() || dest.back() == '/' ? dest : dest + "/");
    return v;
}

RestoreOperands restoreOperands(const std::vector<std::string>& ops) {
    RestoreOperands r;
    if (ops.size() == 3) {
        r = {ops[0], ops[1], ops[2]};
    } else if (ops.size() == 2 && namesSnapshot(ops[0])) {
        r.snapshot = ops[0];
        r.path = ops[1];
    } else if (ops.size() == 2) {
        r.path = ops[0];
        r.dest = ops[1];
    } else if (ops.size() == 1) {
        r.path = ops[0];
    }
    return r;
}

std::string absoluteClientPath(const std::string& path, const std::string& startDir) {
    const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
    if (drive) return path.size() == 2 || path[2] == '/' || path[2] == '\\' ? path : "";
    if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return path;
    if (path.empty() || startDir.empty()) return "";
    return platform::joinPath(startDir, path);
}

namespace {

struct Restore {
    std::string path, where, source, dest;  // source: in the snapshot; dest: a local directory
    RestoreOptions options;
};

std::string countsText(const RestoreCounts& n, bool dryRun) {
    return std::to_string(n.files) + " files and " + std::to_string(n.dirs) + " directories " +
           (dryRun ? "would come back" : "came back") + ", " + std::to_string(n.left) +
           " left as they are because they exist" + (n.left > 0 ? " (--overwrite replaces them)" : "");
}

// One rsync of the restore; its itemized lines, or the end of the command.
std::vector<std::string> transfer(const Restore& r, const RestoreOptions& o, const std::string& into) {
    KeptOutput kept;
    kept.path = platform::joinPath(tmpdir, "restore.out");
    const Argv v = restoreVector(r.source, rsyncLocalPath(into), o);
    const int code = execlogout(1, "restoring " + r.path + " from " + r.where, v, 0, &kept);
    if (code != 0)
        fatal("restoring " + r.path + " failed: rsync exit code " + std::to_string(code) + ": " +
              lastlines(results(Stream::Err), 5));
    return keptLines(kept.path);
}

[[noreturn]] void reportRestore(const Restore& r, const RestoreCounts& n, bool dryRun) {
    const std::string line = (dryRun ? "would restore " : "restored ") + r.path + " from " + r.where + " into " +
                             r.dest + ": " + countsText(n, dryRun);
    // Nothing asked for came back: no success.
    if (!n.any()) fatal(line);
    dolog(0, "notice", line);
    isOk = true;
    endRun(0);
}

// Without --overwrite: what would come back is listed first (and what is
// there already), then rsync writes only that into a staging directory,
// from which it moves over; nothing in the destination is changed.
std::string gStaging;  // removed when the restore fails

[[noreturn]] void restoreBeside(const Restore& r) {
    const bool destThere = platform::exists(r.dest);
    std::string parent = destThere ? r.dest : platform::directoryOf(r.dest);
    if (parent.empty()) parent = ".";
    if (std::string err; !destThere && !platform::makeDirs(parent, &err)) fatal("cannot make " + parent + ": " + err);
    RestoreOptions look = r.options;
    look.dryRun = true;
    look.listExisting = true;
    std::vector<std::string> existing;
    const RestoreCounts would = readRestoreOutput(transfer(r, look, r.dest), &existing);
    if (!would.any()) reportRestore(r, would, false);
    const std::string staging = makeStagingDir(parent);
    if (staging.empty()) fatal("cannot make a directory for the restore in " + parent);
    RestoreOptions o = r.options;
    o.leaveOut = platform::joinPath(tmpdir, "restore.leave-out");
    std::FILE* rules = nullptr;
    if (std::string err; !platform::openWrite(o.leaveOut, platform::Access::Private, &rules, &err))
        fatal("cannot write " + o.leaveOut + ": " + err);
    for (const auto& name : existing) std::fprintf(rules, "%s\n", leaveOutRule(name).c_str());
    const bool written = std::fclose(rules) == 0;
    o.leaveOut = rsyncLocalPath(o.leaveOut);
    if (!written) fatal("cannot write the restore's rules");
    gStaging = staging;
    setFailureStep([] { platform::removeTree(gStaging); });
    dolog(1, "info", "staging the restore in " + staging);
    (void)transfer(r, o, staging);
    setFailureStep(nullptr);
    RestoreCounts n;
    // A whole root into a new destination: the staging directory becomes
    // it, with the root's own mode and time, and all of it came back.
    if (!destThere && !r.source.empty() && r.source.back() == '/' && platform::renameNoReplace(staging, r.dest, nullptr)) {
        n = would;
        n.left = 0;
    } else {
        if (!destThere) (void)platform::makeDir(r.dest, platform::Access::Shared, nullptr);  // the merge says
        n = mergeInto(staging, r.dest, false);
        platform::removeTree(staging);
    }
    n.left += would.left;
    reportRestore(r, n, false);
}

}  // namespace

void restoreCommand(const CommandArgs& c) {
    RestoreOperands ops = restoreOperands(c.operands);
    // Taken as it is, "etc/passwd" would lose its first letter below the root "/".
    if (const std::string given = ops.path; (ops.path = absoluteClientPath(given, c.startDir)).empty())
        fatal("restore: give the path " + given + " from the root or its drive");
    Restore r;
    r.path = ops.path;
    r.where = findSnapshot(ops.snapshot);
    const SnapshotInfo snap = readSnapshot(r.where);
    // The record names the roots as that run had them; older snapshots have
    // only the configuration's.
    const auto inSnapshot = pathInSnapshot(ops.path, snapshotRoots(snap.record, configuredRoots()));
    if (!inSnapshot) fatal("no root of " + cfg("client") + " holds " + ops.path);
    r.source = remoteClientDir() + "/" + r.where + "/" + *inSnapshot;
    if (ops.dest.empty()) ops.dest = "restore-" + platform::timeStamp();
    const bool absolute = ops.dest[0] == '/' || ops.dest[0] == '\\' || (ops.dest.size() > 1 && ops.dest[1] == ':');
    if (!absolute && !c.startDir.empty()) ops.dest = platform::joinPath(c.startDir, ops.dest);
    r.dest = ops.dest;
    r.options.owners = cfg("owners") == "1";
    r.options.overwrite = c.overwrite;
    r.options.timeout = ioLimit();
    r.options.modes = !iscygwin;
    if (!c.overwrite && !c.dryRun) restoreBeside(r);
    RestoreOptions o = r.options;
    o.dryRun = c.dryRun;
    o.listExisting = !c.overwrite;
    const std::vector<std::string> lines = transfer(r, o, r.dest);
    if (c.dryRun)
        for (const auto& line : lines)
            if (!line.ends_with(" exists") && !line.starts_with(".")) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    reportRestore(r, readRestoreOutput(lines, nullptr), c.dryRun);
}
