// quelmere diff: what was added, removed and changed between two snapshots,
// from their file indexes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "run/indexitems.h"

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

