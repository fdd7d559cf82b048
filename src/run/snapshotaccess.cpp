/*
 * Reads what the backup server holds for this client. It locates the client's directory
 * (USER@SERVER:PATH, or a local path without a server), lists the snapshots and copies each one's
 * marker, byte count and record into the run's temporary directory to parse them there.
 * findSnapshot resolves a name the user gives (a reference, a day or a snapshot name) to a path
 * below that directory. Failures to list or read end the run through fatal.
 */
#include "run/snapshotaccess.h"

#include <cctype>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "run/runstate.h"
#include "run/serverlink.h"
#include "run/serverprotocol.h"
#include "run/summary.h"
#include "run/timelimits.h"
#include "run/volumesync.h"
#include "util/text.h"

namespace {

bool isReference(const std::string& which) {
    for (const char* ref : proto::kReferences)
        if (which == ref) return true;
    return false;
}

// This is the first line of the file, or empty when the file is missing or empty.
std::string readOne(const std::string& path) {
    std::vector<std::string> lines = keptLines(path);
    return lines.empty() ? "" : lines.front();
}

// What a local copy of a snapshot's marker, byte count and record says.
SnapshotInfo snapshotInfoIn(const std::string& dir) {
    SnapshotInfo info;
    // A snapshot counts as complete only when its marker file was copied. statBytes is set only
    // when the count line parses.
    info.complete = platform::exists(platform::joinPath(dir, proto::kMarker));
    long long bytes = 0;
    if (readSentBytes(readOne(platform::joinPath(dir, proto::kStatFile)), bytes)) info.statBytes = bytes;
    info.record = parseRecord(keptLines(platform::joinPath(dir, proto::kRecordFile)));
    return info;
}

}  // namespace

std::string remoteClientDir() {
    // With backuppath "/data", backupdir "bk", client "web", user "u" and server "s", this gives
    // "u@s:" followed by cygPath("/data/bk") and "/web".
    std::string bpath = cfg("backuppath");
    if (!bpath.empty()) bpath += "/";
    bpath = cygPath(bpath + cfg("backupdir")) + "/" + cfg("client");
    return isSet("server") ? cfg("user") + "@" + cfg("server") + ":" + bpath : bpath;
}

std::string connectToServer() {
    // Without a server, or when standalone, there is nothing to open and serverprefix keeps its
    // value.
    if (!isSet("server") || isStandalone) return "";
    std::string failure = openSharedLogin(cfg("user"), cfg("server"), false);
    // serverprefix is set even when the shared login failed. serverLoginOptions is read after the
    // attempt, so it includes the socket only if the login opened.
    serverprefix = proto::sshVector(cfg("user"), cfg("server"), false, serverLoginOptions());
    return failure;
}

std::vector<std::string> configuredRoots() { return splitOutsideQuotes(cfg("root"), ' '); }

std::string rsyncLocalPath(const std::string& path) {
    if (!iscygwin) return path;
    std::string p = path;
    for (char& c : p)
        if (c == '\\') c = '/';
    // On a cygwin client, "C:\Data\x" becomes "/cygdrive/c/Data/x"; on any other client the path
    // passes through unchanged.
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
        p = "/cygdrive/" + std::string(1, char(std::tolower(static_cast<unsigned char>(p[0])))) + p.substr(2);
    return p;
}

std::vector<std::string> keptLines(const std::string& path) {
    std::vector<std::string> lines;
    // A file that is not there holds no lines.
    (void)platform::readLines(path, [&](std::string_view l) { lines.emplace_back(l); }, nullptr);
    return lines;
}

std::vector<SnapshotInfo> readSnapshots() {
    KeptOutput kept;
    kept.path = platform::joinPath(tmpdir, "snapshots.list");
    const std::string where = remoteClientDir() + "/" + proto::kSnapshots;
    int code = execlogout(1, "listing the snapshots", proto::listSnapshotsVector(where, ioLimit()), stepLimit(), &kept);
    // If `written` is false, no listing reached the file, so a zero exit alone is not trusted.
    if (code != 0 || !kept.written) {
        const std::string err = trim(results(Stream::Err) + kept.error), advice = loginAdvice(err, cfg("server"));
        fatal("cannot list the snapshots in " + where + ": " + err + (advice.empty() ? "" : "\n" + advice));
    }
    const std::vector<SnapshotName> names = listedSnapshots(keptLines(kept.path));
    std::vector<SnapshotInfo> list;
    // With no snapshots, the second transfer is skipped entirely.
    if (names.empty()) return list;
    // Every record in one transfer, however many snapshots there are.
    const std::string dest = platform::joinPath(tmpdir, "records");
    platform::removeTree(dest);  // a marker that is missing must stay missing
    if (std::string err; !platform::makeDir(dest, platform::Access::Private, &err))
        fatal("cannot make " + dest + ": " + err);
    std::vector<std::string> dirs;
    for (const auto& n : names) dirs.push_back(where + "/" + n.name);
    // The local destination goes through rsyncLocalPath because a cygwin rsync takes the /cygdrive
    // form, not a drive letter.
    code = execlogout(1, "reading the records of " + std::to_string(names.size()) + " snapshots",
                      proto::snapshotRecordsVector(dirs, rsyncLocalPath(dest), ioLimit()), stepLimit());
    // 23 and 24: an older snapshot without a record, one pruned meanwhile.
    if (code != 0 && code != 23 && code != 24)
        fatal("cannot read the records of the snapshots in " + where + ": " + trim(results(Stream::Err)));
    // A snapshot whose directory rsync did not create still gets an entry: incomplete, with no
    // byte count and a record parsed from no lines.
    for (const auto& name : names) {
        SnapshotInfo info = snapshotInfoIn(platform::joinPath(dest, name.name));
        info.name = name;
        list.push_back(info);
    }
    return list;
}

SnapshotInfo readSnapshot(const std::string& where) {
    // Only the three files are removed, not the directory, so that a file this transfer does not
    // bring cannot be left over from an earlier call.
    const std::string dest = platform::joinPath(tmpdir, "snapshot");
    (void)platform::removePath(platform::joinPath(dest, proto::kMarker), nullptr);  // a missing one must stay missing
    (void)platform::removePath(platform::joinPath(dest, proto::kStatFile), nullptr);
    (void)platform::removePath(platform::joinPath(dest, proto::kRecordFile), nullptr);
    (void)platform::makeDir(dest, platform::Access::Private, nullptr);  // rsync says when it is missing
    const std::string base = remoteClientDir() + "/" + where + "/";
    // An older snapshot has no record; rsync then reads the others and says so.
    (void)execlogout(1, "reading " + where,
                     proto::fetchVector({base + proto::kMarker, base + proto::kStatFile, base + proto::kRecordFile},
                                        rsyncLocalPath(dest), ioLimit()),
                     stepLimit());
    return snapshotInfoIn(dest);
}

std::string findSnapshot(const std::string& which) {
    // A reference is returned as it is, without listing the snapshots.
    if (isReference(which)) return which;
    std::vector<SnapshotInfo> list = readSnapshots();
    // For a day, the newest snapshot of that day is taken even when it is incomplete, and the run
    // logs a notice when it is.
    if (isDay(which)) {
        if (const SnapshotInfo* s = newestOfDay(list, which)) {
            if (!s->complete) dolog(0, "notice", "no complete snapshot of " + which + ": taking " + s->name.name);
            return std::string(proto::kSnapshots) + "/" + s->name.name;
        }
        fatal("there is no snapshot of " + which);
    }
    // Any other name must match a listed snapshot exactly.
    for (const auto& s : list)
        if (s.name.name == which) return std::string(proto::kSnapshots) + "/" + which;
    fatal("there is no snapshot " + which + " (quelmere list shows them)");
}
