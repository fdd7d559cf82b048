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
#include "run/transferoptions.h"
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
    if (!o.select.empty()) v.push_back("--include-from=" + o.select);
    v.push_back(source);
    v.push_back(dest.empty() || dest.back() == '/' ? dest : dest + "/");
    return v;
}

SnapshotSource snapshotSource(const std::string& path) {
    SnapshotSource s;
    const bool whole = !path.empty() && path.back() == '/';
    std::vector<std::string> parts = splitAt(whole ? path.substr(0, path.size() - 1) : path, '/');
    size_t wild = 0;
    while (wild < parts.size() && parts[wild].find_first_of("*?[") == std::string::npos) ++wild;
    if (wild == parts.size() || wild == 0) {
        s.base = path;
        return s;
    }
    s.base = join(std::vector<std::string>(parts.begin(), parts.begin() + long(wild)), "/") + "/";
    const std::vector<std::string> rest(parts.begin() + long(wild), parts.end());
    for (size_t k = 1; k < rest.size(); ++k)
        s.select.push_back("+ /" + literalPattern(join(std::vector<std::string>(rest.begin(), rest.begin() + long(k)), "/")) + "/");
    const std::string item = "+ /" + literalPattern(join(rest, "/"));
    s.select.insert(s.select.end(), {item, item + "/***", "- *"});
    // A whole root lands as the destination's contents; anything else inside it under its own name.
    const std::vector<std::string> above(rest.begin(), whole ? rest.end() : rest.end() - 1);
    s.relocate = join(above, "/");
    s.relocated = !above.empty();
    return s;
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
    std::string path, where, dest;  // dest: a local directory
    std::string source;             // what rsync reads
    SnapshotSource from;
    RestoreOptions options;
};

std::string countsText(const RestoreCounts& n, bool dryRun) {
    return std::to_string(n.files) + " files and " + std::to_string(n.dirs) + " directories " +
           (dryRun ? "would come back" : "came back") + ", " + std::to_string(n.left) +
           " left as they are because they exist" + (n.left > 0 ? " (--overwrite replaces them)" : "");
}

// A file of filter rules in the run's directory, in the form rsync reads.
std::string rulesFile(const std::string& name, const std::vector<std::string>& rules) {
    const std::string path = platform::joinPath(tmpdir, name);
    std::FILE* f = nullptr;
    if (std::string err; !platform::openWrite(path, platform::Access::Private, &f, &err))
        fatal("cannot write " + path + ": " + err);
    for (const auto& rule : rules) std::fprintf(f, "%s\n", rule.c_str());
    if (std::fclose(f) != 0) fatal("cannot write " + path);
    return rsyncLocalPath(path);
}

// One rsync of the restore; its itemized lines, or the end of the command.
std::vector<std::string> transfer(const Restore& r, RestoreOptions o, const std::string& into) {
    if (!r.from.select.empty()) o.select = rulesFile("restore.select", r.from.select);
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

std::string gStaging;  // removed when the restore fails

// A new staging directory in `parent`, removed again when the restore fails.
std::string stageIn(const std::string& parent) {
    const std::string staging = makeStagingDir(parent);
    if (staging.empty()) fatal("cannot make a directory for the restore in " + parent);
    gStaging = staging;
    setFailureStep([] { platform::removeTree(gStaging); });
    dolog(1, "info", "staging the restore in " + staging);
    return staging;
}

// Without --overwrite: what would come back is listed first (and what is
// there already), then rsync writes only that into a staging directory,
// from which it moves over; nothing in the destination is changed.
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
    const std::string staging = stageIn(parent);
    RestoreOptions o = r.options;
    std::vector<std::string> leaveOut;
    for (const auto& name : existing) leaveOut.push_back(leaveOutRule(name));
    o.leaveOut = rulesFile("restore.leave-out", leaveOut);
    (void)transfer(r, o, staging);
    setFailureStep(nullptr);
    RestoreCounts n;
    // A whole root into a new destination: the staging directory becomes
    // it, with the root's own mode and time, and all of it came back.
    const bool wholeRoot = r.from.select.empty() && !r.source.empty() && r.source.back() == '/';
    if (!destThere && wholeRoot && platform::renameNoReplace(staging, r.dest, nullptr)) {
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

// The transfer puts the item below directories a plain restore would not
// make (its path holds a wildcard character): all of it goes into a staging
// directory, and the item moves from there into the destination.
[[noreturn]] void restoreRelocated(const Restore& r) {
    if (std::string err; !platform::exists(r.dest) && !platform::makeDirs(r.dest, &err))
        fatal("cannot make " + r.dest + ": " + err);
    const std::string staging = stageIn(r.dest);
    (void)transfer(r, r.options, staging);
    setFailureStep(nullptr);
    std::string below = staging;
    for (const auto& part : splitAt(r.from.relocate, '/')) below = platform::joinPath(below, part);
    const RestoreCounts n = mergeInto(below, r.dest, r.options.overwrite);
    platform::removeTree(staging);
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
    r.from = snapshotSource(r.where + "/" + *inSnapshot);
    r.source = remoteClientDir() + "/" + r.from.base;
    if (ops.dest.empty()) ops.dest = "restore-" + platform::timeStamp();
    const bool absolute = ops.dest[0] == '/' || ops.dest[0] == '\\' || (ops.dest.size() > 1 && ops.dest[1] == ':');
    if (!absolute && !c.startDir.empty()) ops.dest = platform::joinPath(c.startDir, ops.dest);
    r.dest = ops.dest;
    r.options.owners = cfg("owners") == "1";
    r.options.overwrite = c.overwrite;
    r.options.timeout = ioLimit();
    r.options.modes = !iscygwin;
    if (r.from.relocated && !c.dryRun) restoreRelocated(r);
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
