/*
 * Reads rsync's itemized lines of a root's index into items keyed by path, and compares two such
 * sets. parseIndexLine takes the type letter, mtime, size and link text from one line; readIndex
 * keeps each line that parses, a later line for a path replacing an earlier one. compareIndexes
 * walks `b` for added and changed paths, then `a` for removed ones, so each list comes out in the
 * map's path order.
 */
#include "run/indexitems.h"

namespace {

// Finds ":KEY=" from `from`; the value runs to the next ':' or the line's end. Absent, it gives ""
// and leaves `*end` as it was.
std::string fieldOf(const std::string& line, const std::string& key, size_t from, size_t* end) {
    size_t at = line.find(":" + key + "=", from);
    if (at == std::string::npos) return "";
    // Skips the colon, the key and '=': for "size", 4 + 2 characters.
    at += key.size() + 2;
    *end = line.find(':', at);
    return line.substr(at, *end == std::string::npos ? std::string::npos : *end - at);
}

}  // namespace

bool parseIndexLine(const std::string& line, std::string* path, IndexItem* item) {
    // line[4] is the first character after "chg="; the size check makes line[5], the type letter,
    // exist.
    if (line.rfind("chg=", 0) != 0 || line.size() < 6 || line[4] == '*') return false;
    size_t end = 0;
    item->kind = line.substr(5, 1);
    item->mtime = fieldOf(line, "mtime", 0, &end);
    item->size = fieldOf(line, "size", 0, &end);
    size_t lm = line.find(":lm=");
    // ":f=" is looked for only after ":lm=", and a line without ":lm=" yields no ":f=", so it is
    // rejected before `lm` is used.
    size_t f = lm == std::string::npos ? std::string::npos : line.find(":f=", lm);
    if (f == std::string::npos) return false;
    item->link = line.substr(lm + 4, f - lm - 4);
    // " => OTHER" names the member of a hard-linked set rsync met first,
    // which changes from run to run; only a symbolic link's " -> TARGET"
    // is part of the item.
    if (item->link.starts_with(" => ")) item->link.clear();
    *path = line.substr(f + 3);
    // A line whose ":f=" ends it names no path and is no item.
    return !path->empty();
}

std::map<std::string, IndexItem> readIndex(const std::vector<std::string>& lines) {
    std::map<std::string, IndexItem> items;
    std::string path;
    IndexItem item;
    for (const auto& line : lines)
        if (parseIndexLine(line, &path, &item)) items[path] = item;
    return items;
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

