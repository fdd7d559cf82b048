// quelmere diff: what was added, removed and changed between two snapshots,
// from their file indexes.
#pragma once

#include <map>
#include <string>
#include <vector>

// One item of a file index: "chg=...:perms=...:...:mtime=M:size=S:lm=L:f=PATH".
struct IndexItem {
    std::string kind;  // rsync's file type letter: f, d, L, D, S
    std::string mtime, size, link;  // link: a symbolic link's " -> TARGET"
};
// One line of an index: its item and path; false for a deletion or any
// other line.
bool parseIndexLine(const std::string& line, std::string* path, IndexItem* item);
// The items of one root's index by path; deletions and other lines are skipped.
std::map<std::string, IndexItem> readIndex(const std::vector<std::string>& lines);

// One root's index of a snapshot, fetched into a local file (missing when
// the root failed in that run), and the path the index names the root by.
struct RootIndex {
    std::string dir, source, file, prefix;
};
std::vector<RootIndex> fetchIndexes(const std::string& where, const std::string& local);

// Every item of the snapshot at `where`, keyed "DIR/PATH" (DIR the root's
// directory, "DIR/." the root itself): the file indexes of the roots its
// record names (the configured roots for an older snapshot), fetched into
// the local directory `local`.
std::map<std::string, IndexItem> snapshotItems(const std::string& where, const std::string& local);
// Such a key as the client knows the path, through `sources` (a root's
// directory to the root as configured); the key itself for an unknown root.
std::string clientPathOf(const std::string& key, const std::map<std::string, std::string>& sources);

struct SnapshotDiff {
    std::vector<std::string> added, removed, changed;
};
SnapshotDiff compareIndexes(const std::map<std::string, IndexItem>& a, const std::map<std::string, IndexItem>& b);
