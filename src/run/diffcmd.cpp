#include "run/diffcmd.h"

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

std::string fieldOf(const std::string& line, const std::string& key, size_t from, size_t* end) {
    size_t at = line.find(":" + key + "=", from);
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    *end = line.find(':', at);
    return line.substr(at, *end == std::string::npos ? std::string::npos : *end - at);
}

}  // namespace

std::map<std::string, IndexItem> readIndex(const std::vector<std::string>& lines) {
    std::map<std::string, IndexItem> items;
    for (const auto& line : lines) {
        if (line.rfind("chg=", 0) != 0 || line.size() < 6 || line[4] == '*') continue;
        size_t end = 0;
        IndexItem item;
        item.kind = line.substr(5, 1);
        item.mtime = fieldOf(line, "mtime", 0, &end);
        item.size = fieldOf(line, "size", 0, &end);
        size_t lm = line.find(":lm=");
        size_t f = lm == std::string::npos ? std::string::npos : line.find(":f=", lm);
        if (f == std::string::npos) continue;
        item.link = line.substr(lm + 4, f - lm - 4);
        // " => OTHER" names the member of a hard-linked set rsync met first,
        // which changes from run to run; only a symbolic link's " -> TARGET"
        // is part of the item.
        if (item.link.starts_with(" => ")) item.link.clear();
        std::string path = line.substr(f + 3);
        if (path.empty()) continue;
        items[path] = item;
    }
    return items;
}

std::map<std::string, IndexItem> snapshotItems(const std::string& where, const std::string& local) {
    const std::string base = remoteClientDir() + "/" + where + "/";
    const std::vector<RootDir> roots = snapshotRoots(readSnapshot(where).record, configuredRoots());
    std::map<std::string, IndexItem> items;
    (void)platform::makeDir(local, platform::Access::Private, nullptr);  // else rsync says what is missing
    for (size_t i = 0; i < roots.size(); ++i) {
        const RootDir& root = roots[i];
        // Under a local name of its own: Windows takes no ':' in a file name.
        const std::string file = platform::joinPath(local, "index-" + std::to_string(i));
        // A root that failed in that run has no index; its items count as absent.
        if (execlogout(1, "reading the file index of " + root.source + " in " + where,
                       proto::fetchFileVector(base + proto::indexName(root.dir), rsyncLocalPath(file), ioLimit()),
                       0) != 0)
            dolog(0, "notice", "the file index of " + root.source + " in " + where + " could not be read: " +
                                   lastlines(results(Stream::Err), 3));
        // The index names each item as the sender did: the root's path, then the item's.
        const std::string path = cygPath(root.source);
        std::string prefix = planTransfer(path, path).syncroot;
        prefix.erase(0, prefix.find_first_not_of('/'));
        for (auto& [name, item] : readIndex(keptLines(file))) {
            std::string rest = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
            if (rest.empty() || rest + "/" == prefix) rest = ".";
            items[root.dir + "/" + rest] = item;
        }
    }
    return items;
}

std::string clientPathOf(const std::string& key, const std::map<std::string, std::string>& sources) {
    const size_t slash = key.find('/');
    auto it = sources.find(key.substr(0, slash));
    if (it == sources.end()) return key;
    std::string rest = key.substr(slash + 1);
    if (rest == ".") return it->second;
    return it->second + (it->second.back() == '/' || it->second.back() == '\\' ? "" : "/") + rest;
}

SnapshotDiff compareIndexes(const std::map<std::string, IndexItem>& a, const std::map<std::string, IndexItem>& b) {
    SnapshotDiff d;
    for (const auto& [path, item] : b) {
        auto it = a.find(path);
        if (it == a.end()) d.added.push_back(path);
        else if (it->second.kind != item.kind || it->second.size != item.size || it->second.mtime != item.mtime ||
                 it->second.link != item.link)
            d.changed.push_back(path);
    }
    for (const auto& [path, item] : a)
        if (!b.count(path)) d.removed.push_back(path);
    return d;
}

void diffCommand(const CommandArgs& c) {
    const std::string a = findSnapshot(c.operands[0]), b = findSnapshot(c.operands[1]);
    const SnapshotDiff d = compareIndexes(snapshotItems(a, platform::joinPath(tmpdir, "a")),
                                          snapshotItems(b, platform::joinPath(tmpdir, "b")));
    // The paths as the client knows them, where the newer record names the root.
    std::map<std::string, std::string> sources;
    for (const auto& root : recordRootDirs(readSnapshot(b).record)) sources[root.dir] = root.source;
    auto shown = [&](const std::string& key) { return clientPathOf(key, sources); };
    for (const auto& p : d.added) std::printf("added    %s\n", shown(p).c_str());
    for (const auto& p : d.removed) std::printf("removed  %s\n", shown(p).c_str());
    for (const auto& p : d.changed) std::printf("changed  %s\n", shown(p).c_str());
    std::fflush(stdout);
    dolog(0, "notice", "diff " + a + " " + b + ": " + std::to_string(d.added.size()) + " added, " +
                           std::to_string(d.removed.size()) + " removed, " + std::to_string(d.changed.size()) +
                           " changed");
    isOk = true;
    endRun(0);
}
