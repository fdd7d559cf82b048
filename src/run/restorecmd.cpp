#include "run/restorecmd.h"

#include <cctype>
#include <cstdio>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/commands.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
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
    Argv v = {"rsync", "-rlptHi", "--timeout=" + std::to_string(o.timeout)};
    // What the server's rsync kept in extended attributes, it gives back as
    // owners, modes, links and special files.
    if (o.owners) v.insert(v.end(), {"-goDAX", "--numeric-ids", "-M--fake-super"});
    if (!o.overwrite) v.push_back("--ignore-existing");
    if (o.dryRun) v.push_back("--dry-run");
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

void restoreCommand(const CommandArgs& c) {
    RestoreOperands ops = restoreOperands(c.operands);
    // Taken as it is, "etc/passwd" would lose its first letter below the root "/".
    if (const std::string given = ops.path; (ops.path = absoluteClientPath(given, c.startDir)).empty())
        fatal("restore: give the path " + given + " from the root or its drive");
    const std::string where = findSnapshot(ops.snapshot);
    const SnapshotInfo snap = readSnapshot(where);
    // The record names the roots as that run had them; older snapshots have
    // only the configuration's.
    const auto inSnapshot = pathInSnapshot(ops.path, snapshotRoots(snap.record, configuredRoots()));
    if (!inSnapshot) fatal("no root of " + cfg("client") + " holds " + ops.path);
    if (ops.dest.empty()) ops.dest = "restore-" + platform::timeStamp();
    const bool absolute = ops.dest[0] == '/' || ops.dest[0] == '\\' || (ops.dest.size() > 1 && ops.dest[1] == ':');
    if (!absolute && !c.startDir.empty()) ops.dest = platform::joinPath(c.startDir, ops.dest);
    RestoreOptions o;
    o.owners = cfg("owners") == "1";
    o.dryRun = c.dryRun;
    o.overwrite = c.overwrite;
    o.timeout = ioLimit();
    KeptOutput kept;
    kept.path = platform::joinPath(tmpdir, "restore.out");
    const Argv v = restoreVector(remoteClientDir() + "/" + where + "/" + *inSnapshot, rsyncLocalPath(ops.dest), o);
    const int code = execlogout(1, "restoring " + ops.path + " from " + where, v, 0, &kept);
    if (c.dryRun)
        for (const auto& line : keptLines(kept.path)) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (code != 0)
        fatal("restoring " + ops.path + " failed: rsync exit code " + std::to_string(code) + ": " +
              lastlines(results(Stream::Err), 5));
    dolog(0, "notice", (c.dryRun ? "would restore " : "restored ") + ops.path + " from " + where + " into " + ops.dest +
                           (c.overwrite ? "" : " (existing files left as they are)"));
    isOk = true;
    endRun(0);
}
