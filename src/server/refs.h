// latest, previous and lastgood of a new snapshot, made under temporary
// names before it is sealed and put in place after: where the disk has no
// room (or no inode) left for them, the new snapshot is never left outside
// latest and lastgood.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/area.h"

namespace server {

struct NewRefs {
    std::vector<std::pair<std::string, std::string>> made;  // reference, temporary name
    // Makes `ref` (to be) pointing at `target`.
    [[nodiscard]] bool make(const Area& area, const char* ref, const std::string& target, std::string* err);
    // Puts every one made in its place.
    [[nodiscard]] bool put(const Area& area, std::string* err);
    // Removes the temporary ones (the snapshot was not sealed).
    void drop(const Area& area);
};

// The references of `target` (snapshots/NAME) as the newest snapshot:
// previous becomes what latest was; lastgood too when it is complete.
[[nodiscard]] bool makeRefs(const Area& area, const std::string& target, bool complete, NewRefs* refs,
                            std::string* err);

}  // namespace server
