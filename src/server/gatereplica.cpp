// What a replica's key may ask of the primary: which snapshots there are,
// and one complete snapshot at a time, read in a sandbox that holds that
// snapshot alone. It writes nothing, runs no step, and reads no current/,
// lock or anything else of the account.
#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "server/gate.h"
#include "server/gateoptions.h"
#include "server/sandbox.h"

namespace server {

namespace {

using platform::Handle;
using platform::Kind;

// "CLIENT NAME complete|incomplete", one line a snapshot, by client and age.
[[noreturn]] void printCatalog(const GateSetup& g) {
    // Failing to open or list the backup directory ends the gate; a single client that cannot be
    // read is only skipped below.
    Handle base;
    std::vector<std::string> clients;
    std::string err;
    if (!platform::openDirPath(g.basedir, &base, &err) || !platform::listHandle(base, &clients, &err))
        gateFail("cannot read the backup directory: " + err);
    std::sort(clients.begin(), clients.end());
    std::string out;
    for (const auto& client : clients) {
        Handle dir, snaps;
        std::vector<std::string> names;
        // Names that are not client names, or whose snapshots directory cannot be opened or
        // listed, are left out without an error.
        if (!proto::isClientName(client) || !platform::openDirAt(base, client, &dir, nullptr) ||
            !platform::openDirAt(dir, proto::kSnapshots, &snaps, nullptr) || !platform::listHandle(snaps, &names, nullptr))
            continue;
        std::vector<proto::SnapshotName> parsed;
        for (const auto& n : names) {
            proto::SnapshotName s;
            // Only entries that parse as snapshot names and are directories are listed.
            if (proto::parseSnapshotName(n, &s) && platform::entryAt(snaps, n).kind == Kind::Dir) parsed.push_back(s);
        }
        // The comparator passes newerFirst its arguments swapped, so snapshots run in the reverse
        // of newerFirst's order.
        std::sort(parsed.begin(), parsed.end(), [](const auto& a, const auto& b) { return proto::newerFirst(b, a); });
        for (const auto& s : parsed) {
            Handle snap;
            // A snapshot is complete only when its marker is a regular file; one that cannot be
            // opened is listed as incomplete, not dropped.
            bool complete = platform::openDirAt(snaps, s.name, &snap, nullptr) &&
                            platform::entryAt(snap, proto::kMarker).kind == Kind::File;
            out += client + " " + s.name + (complete ? " complete\n" : " incomplete\n");
        }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    platform::exitProcess(0);
}

// BACKUPDIR/CLIENT/snapshots/NAME/, a complete snapshot: its client and name.
bool completeSnapshot(const GateSetup& g, const std::string& path, std::string* client, std::string* name) {
    // A path without a trailing slash is refused before anything is opened.
    if (path.empty() || path.back() != '/') return false;
    const std::string p = trimSlashes(path);
    for (const auto& base : g.backupNames) {
        // The first backup name that prefixes the path decides, since every branch below returns.
        // Example: with name backup, backup/alpha/snapshots/N/ gives client alpha and name N.
        if (p.compare(0, base.size() + 1, base + "/") != 0) continue;
        std::string rest = p.substr(base.size() + 1);
        size_t a = rest.find('/');
        // Exactly one component must stand before snapshots/: backup/alpha alone or
        // backup/alpha/other/N/ is refused.
        if (a == std::string::npos || rest.compare(a + 1, 10, "snapshots/") != 0) return false;
        *client = rest.substr(0, a);
        *name = rest.substr(a + 11);
        proto::SnapshotName s;
        // Both names must pass the protocol's checks before any directory is opened; the walk then
        // demands the marker file the catalog uses.
        if (!proto::isClientName(*client) || !proto::parseSnapshotName(*name, &s)) return false;
        Handle dir, snaps, snap;
        return platform::openDirPath(g.basedir, &dir, nullptr) && platform::openDirAt(dir, *client, &dir, nullptr) &&
               platform::openDirAt(dir, proto::kSnapshots, &snaps, nullptr) &&
               platform::openDirAt(snaps, *name, &snap, nullptr) &&
               platform::entryAt(snap, proto::kMarker).kind == Kind::File;
    }
    return false;
}

[[noreturn]] void sendSnapshot(const GateSetup& g, const std::vector<std::string>& words) {
    // The caller passes at least five words, so starting at the fourth is in range; exactly one
    // word, the snapshot path, may follow the dot.
    auto dot = std::find(words.begin() + 3, words.end(), ".");
    if (dot == words.end() || dot + 2 != words.end()) refuse(g, "a replica reads one snapshot at a time");
    std::vector<std::string> options(words.begin() + 3, dot);
    std::string client, name;
    if (!completeSnapshot(g, *(dot + 1), &client, &name)) refuse(g, *(dot + 1) + " is not a complete snapshot");
    std::string why;
    // Options are checked in a copy, so the edits below change only what serverOption sees; rsync
    // gets them unchanged.
    std::vector<std::string> checked = options;
    for (size_t i = 0, took = 0; i < checked.size(); i += took) {
        took = 1;
        // The replica's check reads a list of files it sends itself, with
        // paths relative to the snapshot, which is all its sandbox holds.
        if (checked[i] == "--files-from=-" || checked[i] == "--from0") continue;
        // In a single-dash cluster every R is removed before checking: -vR is checked as -v, and
        // -R becomes -, which is skipped.
        if (checked[i].size() > 1 && checked[i][0] == '-' && checked[i][1] != '-')
            checked[i].erase(std::remove(checked[i].begin() + 1, checked[i].end(), 'R'), checked[i].end());
        // Checked as a sending transfer with no destinations and no link-dest check; took becomes
        // the number of words the option used.
        if (checked[i] != "-" && !serverOption(true, {}, checked, i, nullptr, &took, &why)) refuse(g, why);
    }
    const std::string snap = g.basedir + "/" + client + "/" + proto::kSnapshots + "/" + name;
    std::vector<std::string> cmd = {"rsync", "--server", "--sender"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    cmd.insert(cmd.end(), {".", snap + "/"});
    std::string err;
    if (!platform::changeDir(snap, &err)) gateFail(err);
    if (!platform::replaceProcess(sandboxed(SandboxKind::Send, snap, snap, cmd), &err))
        gateFail(err + ": " + kSandboxHelp);
    // Reached only when replaceProcess returned, which is treated as a failure in every case.
    gateFail("cannot run bwrap");
}

}  // namespace

int replicaCommand(const GateSetup& g, const std::vector<std::string>& w) {
    // Only the single word catalog, or rsync --server --sender followed by at least two words for
    // the dot and a path, gets past here.
    if (w.size() == 1 && w[0] == "catalog") printCatalog(g);
    if (w.size() >= 5 && w[0] == "rsync" && w[1] == "--server" && w[2] == "--sender") sendSnapshot(g, w);
    refuse(g, "a replica's key only reads the catalog and complete snapshots");
}

}  // namespace server
