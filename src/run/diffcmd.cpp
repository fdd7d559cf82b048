/*
 * Compares two snapshots through their file indexes. fetchIndexes copies each root's index from
 * the server into a local directory and works out the prefix that its entries begin with.
 * snapshotItems merges these into one map keyed "rootdir/item". diffCommand walks the union of
 * both snapshots' root directories. It lets diffRoot sort the items into on-disk added, removed
 * and changed lists, then prints them with the client paths from the second snapshot's record,
 * logs the counts and ends the run with status 0.
 */
#include "run/diffcmd.h"

#include <cstdio>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/commands.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "run/indexdiff.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"
#include "run/snapshotaccess.h"
#include "run/timelimits.h"
#include "run/volumesync.h"
#include "util/text.h"

// Returns one RootIndex per root of `where`, in the record's order, with files index-0, index-1,
// ... under `local`. A fetch that fails only logs a notice and leaves that file absent.
std::vector<RootIndex> fetchIndexes(const std::string& where, const std::string& local) {
    const std::string base = remoteClientDir() + "/" + where + "/";
    std::vector<RootIndex> indexes;
    (void)platform::makeDir(local, platform::Access::Private, nullptr);  // else rsync says what is missing
    const std::vector<RootDir> roots = snapshotRoots(readSnapshot(where).record, configuredRoots());
    for (size_t i = 0; i < roots.size(); ++i) {
        RootIndex r{roots[i].dir, roots[i].source, "", ""};
        // Under a local name of its own: Windows takes no ':' in a file name.
        r.file = platform::joinPath(local, "index-" + std::to_string(i));
        (void)platform::removePath(r.file, nullptr);  // a missing index must stay missing
        // A root that failed in that run has no index; its items count as absent.
        if (execlogout(1, "reading the file index of " + r.source + " in " + where,
                       proto::fetchFileVector(base + proto::indexName(r.dir), rsyncLocalPath(r.file), ioLimit()),
                       0) != 0)
            dolog(0, "notice", "the file index of " + r.source + " in " + where + " could not be read: " +
                                   lastlines(results(Stream::Err), 3));
        // The index names each item as the sender did: the root's path, then the item's.
        const std::string path = cygPath(r.source);
        r.prefix = planTransfer(path, path).syncroot;
        // Leading slashes go, so a syncroot of "/srv/data" becomes the prefix "srv/data".
        r.prefix.erase(0, r.prefix.find_first_not_of('/'));
        indexes.push_back(r);
    }
    return indexes;
}

// A later root whose key matches an earlier one overwrites it. An index that cannot be read ends
// the run through fatal.
std::map<std::string, IndexItem> snapshotItems(const std::string& where, const std::string& local) {
    std::map<std::string, IndexItem> items;
    for (const auto& r : fetchIndexes(where, local)) {
        std::string err;
        if (!forEachItem(r.file, r.prefix, [&](const std::string& rest, const IndexItem& item) {
                items[r.dir + "/" + rest] = item;
            }, &err))
            fatal("cannot read the file index of " + r.source + " in " + where + ": " + err);
    }
    return items;
}

// The key's text before the first '/' picks the root's source; a key whose root is not in
// `sources` comes back unchanged. Example: source "C:\data\" and key "r/a/b" give "C:\data\a/b";
// key "r/." gives the source itself.
std::string clientPathOf(const std::string& key, const std::map<std::string, std::string>& sources) {
    const size_t slash = key.find('/');
    auto it = sources.find(key.substr(0, slash));
    if (it == sources.end()) return key;
    std::string rest = key.substr(slash + 1);
    if (rest == ".") return it->second;
    return it->second + (it->second.back() == '/' || it->second.back() == '\\' ? "" : "/") + rest;
}

void diffCommand(const CommandArgs& c) {
    // Each snapshot's indexes go into a subdirectory of their own, "a" or "b", because both use
    // the same index-N names.
    const std::string a = findSnapshot(c.operands[0]), b = findSnapshot(c.operands[1]);
    std::map<std::string, RootIndex> rootsA, rootsB;
    for (auto& r : fetchIndexes(a, platform::joinPath(tmpdir, "a"))) rootsA[r.dir] = r;
    for (auto& r : fetchIndexes(b, platform::joinPath(tmpdir, "b"))) rootsB[r.dir] = r;
    DiffList added(platform::joinPath(tmpdir, "diff-added")), removed(platform::joinPath(tmpdir, "diff-removed")),
        changed(platform::joinPath(tmpdir, "diff-changed"));
    std::string err;
    for (DiffList* l : {&added, &removed, &changed})
        if (!l->open(&err)) fatal("cannot write the differences: " + err);
    // The map serves only to join and sort the root directories of both sides; its values are
    // never read.
    std::map<std::string, bool> dirs;
    for (const auto& [dir, r] : rootsA) dirs[dir] = true;
    for (const auto& [dir, r] : rootsB) dirs[dir] = true;
    for (const auto& [dir, _] : dirs) {
        auto ia = rootsA.find(dir), ib = rootsB.find(dir);
        const std::string none;
        // A root present on only one side gets empty file and prefix texts for the other.
        if (!diffRoot(dir, ia == rootsA.end() ? none : ia->second.file, ia == rootsA.end() ? none : ia->second.prefix,
                      ib == rootsB.end() ? none : ib->second.file, ib == rootsB.end() ? none : ib->second.prefix,
                      {added, removed, changed}, &err))
            fatal("cannot compare the file indexes of " + dir + ": " + err);
    }
    // The paths as the client knows them, where the newer record names the root.
    std::map<std::string, std::string> sources;
    for (const auto& root : recordRootDirs(readSnapshot(b).record)) sources[root.dir] = root.source;
    auto show = [&](const char* what, DiffList& list) {
        if (!list.forEach([&](const std::string& key) { std::printf("%s%s\n", what, clientPathOf(key, sources).c_str()); },
                          &err))
            fatal("cannot read the differences: " + err);
    };
    // The labels are padded to nine characters, so the paths line up in one column.
    show("added    ", added);
    show("removed  ", removed);
    show("changed  ", changed);
    std::fflush(stdout);
    dolog(0, "notice", "diff " + a + " " + b + ": " + std::to_string(added.count()) + " added, " +
                           std::to_string(removed.count()) + " removed, " + std::to_string(changed.count()) +
                           " changed");
    isOk = true;
    endRun(0);
}
