// The items of a file index: one line of rsync's report per item, and what
// changed between two sets of them.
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

struct SnapshotDiff {
    std::vector<std::string> added, removed, changed;
};
SnapshotDiff compareIndexes(const std::map<std::string, IndexItem>& a, const std::map<std::string, IndexItem>& b);
