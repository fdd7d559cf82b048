/*
 * Makes a snapshot's references in two steps: make writes each symlink under a dot-prefixed
 * temporary name and records it in made, then put renames every one into place, or drop unlinks
 * them when sealing fails.
 */
#include "server/refs.h"

#include "platform/dirtree.h"
#include "protocol/layout.h"

namespace server {

bool NewRefs::make(const Area& area, const char* ref, const std::string& target, std::string* err) {
    // For latest the temporary name is ".latest.new"; whatever is left under that name, even a
    // tree, goes first so symlinkAt can make it.
    const std::string temp = std::string(".") + ref + ".new";
    if (!platform::removeTreeAt(area.dir, temp, err) || !platform::symlinkAt(target, area.dir, temp, err)) {
        *err = "cannot point " + area.where(ref) + " at " + target + ": " + *err;
        return false;
    }
    made.emplace_back(ref, temp);
    return true;
}

bool NewRefs::put(const Area& area, std::string* err) {
    for (const auto& [ref, temp] : made)
        if (!platform::renameAt(area.dir, temp, area.dir, ref, false, err)) return false;
    made.clear();
    return true;
}

void NewRefs::drop(const Area& area) {
    for (const auto& [ref, temp] : made) (void)platform::unlinkAt(area.dir, temp, nullptr);
    made.clear();
}

bool makeRefs(const Area& area, const std::string& target, bool complete, NewRefs* refs, std::string* err) {
    // Read before anything is made, so previous gets latest's old target; with no latest link, no
    // previous is made.
    auto old = platform::readLinkAt(area.dir, proto::kLatest);
    if ((old && !refs->make(area, proto::kPrevious, *old, err)) || !refs->make(area, proto::kLatest, target, err) ||
        (complete && !refs->make(area, proto::kLastgood, target, err))) {
        refs->drop(area);
        return false;
    }
    return true;
}

}  // namespace server
