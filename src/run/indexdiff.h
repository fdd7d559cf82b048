// Two file indexes of one root compared in one pass over both, as rsync
// wrote them, so that a million lines take no more memory than a few.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "run/indexitems.h"

// How rsync orders what it lists below a root: in each directory its other
// entries by name, then each subdirectory (named as "NAME/"), its own entry
// first and its contents after it. Paths relative to the root, a directory
// with a trailing "/", "." the root itself. <0, 0 or >0.
int rsyncOrder(std::string_view a, std::string_view b);

// A root's index read as a stream: calls `onItem` with the item's path below
// the root ("." the root itself) for each item line; false when the file
// could not be read whole (`err`). A missing file holds no items.
using ItemSink = std::function<void(const std::string& rest, const IndexItem& item)>;
bool forEachItem(const std::string& file, const std::string& prefix, const ItemSink& onItem, std::string* err);

// Paths of one kind of difference, kept in a temporary file.
class DiffList {
public:
    explicit DiffList(std::string path) : path(std::move(path)) {}
    ~DiffList();
    bool open(std::string* err);
    void add(const std::string& key);
    long long count() const { return n; }
    // Where a root's paths begin, and going back there.
    struct Mark {
        long long end, n;
    };
    Mark mark() const { return {end, n}; }
    void rewind(const Mark& m);
    // Each path in the order added; nothing can be added after it.
    bool forEach(const std::function<void(const std::string&)>& onPath, std::string* err);

private:
    std::string path;
    std::FILE* file = nullptr;
    long long end = 0, n = 0;
};

struct DiffLists {
    DiffList& added;
    DiffList& removed;
    DiffList& changed;
};

// Compares one root's indexes (`fileA`, `fileB`, either may be missing),
// adding "DIR/PATH" to `out`. Both in rsync's order, it reads each once;
// otherwise it holds the root's items in memory. False with `err` when an
// index could not be read whole.
bool diffRoot(const std::string& dir, const std::string& fileA, const std::string& prefixA, const std::string& fileB,
              const std::string& prefixB, DiffLists out, std::string* err);
