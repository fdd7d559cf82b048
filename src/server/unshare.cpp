/*
 * Walks a directory tree through handles, in two ways, descending at most kMaxDepth levels.
 * unshareTree replaces each entry with more than one name by one of its own: files are copied,
 * links made anew, and other kinds removed. dropReferenceLinks opens latest, previous and lastgood
 * alongside current/ and descends into all of them together. It unlinks from current/ each file
 * that is the same inode on the same device as the entry of that name in one of them.
 */
#include "server/unshare.h"

#include "platform/dirtree.h"
#include "protocol/layout.h"

namespace server {

namespace {

using platform::Handle;
using platform::Kind;

constexpr int kMaxDepth = 4096;

// A copy of its own in place of the shared `name`; a link is made anew, and
// anything else that is shared (a FIFO, a device) goes.
bool unshareOne(const Handle& dir, const std::string& name, Kind kind, std::string* err) {
    // Tries up to 100 temporary names that are not taken yet; with all of them taken, the shared
    // entry is removed instead.
    for (int n = 0; n < 100; ++n) {
        const std::string temp = ":unshared:" + std::to_string(n);
        if (platform::entryAt(dir, temp).kind != Kind::Missing) continue;
        bool made = false;
        if (kind == Kind::File) {
            made = platform::copyFileAt(dir, name, dir, temp, err);
        } else if (kind == Kind::Link) {
            auto to = platform::readLinkAt(dir, name);
            made = to && platform::symlinkAt(*to, dir, temp, err);
        } else {
            return platform::unlinkAt(dir, name, err);
        }
        // A copy or link that could not be made falls back to removing the shared name.
        if (!made) return platform::unlinkAt(dir, name, err);  // sent again
        // The new copy then takes the shared entry's name.
        return platform::renameAt(dir, temp, dir, name, false, err);
    }
    return platform::unlinkAt(dir, name, err);
}

bool unshareIn(const Handle& dir, int depth, std::string* err) {
    // The comma expression sets the message and returns false together.
    if (depth > kMaxDepth) return *err = "the destination is too deep", false;
    std::vector<std::string> names;
    if (!platform::listHandle(dir, &names, err)) return false;
    for (const auto& name : names) {
        platform::Entry e = platform::entryAt(dir, name);
        // Directories are only walked, never copied, whatever their link count.
        if (e.kind == Kind::Dir) {
            // rsync would make a closed directory writable and go on inside.
            Handle sub;
            if (!platform::openDirForChange(dir, name, &sub, err) || !unshareIn(sub, depth + 1, err)) return false;
        } else if (e.links > 1 && !unshareOne(dir, name, e.kind, err)) {
            return false;
        }
    }
    return true;
}

bool dropIn(const Handle& dir, const std::vector<Handle>& refs, int depth, std::string* err) {
    if (depth > kMaxDepth) return *err = "current/ is too deep", false;
    std::vector<std::string> names;
    if (!platform::listHandle(dir, &names, err)) return false;
    for (const auto& name : names) {
        platform::Entry e = platform::entryAt(dir, name);
        if (e.kind == Kind::Dir) {
            Handle sub;
            if (!platform::openDirForChange(dir, name, &sub, err)) return false;
            // below holds, for each reference in order, its subdirectory of the same name, or an
            // invalid handle where it has none, so positions keep matching refs.
            std::vector<Handle> below;
            for (const auto& r : refs) {
                Handle d;
                if (r.valid()) (void)platform::openDirAt(r, name, &d, nullptr);
                below.push_back(std::move(d));
            }
            if (!dropIn(sub, below, depth + 1, err)) return false;
            continue;
        }
        // A file with only one name cannot be shared with any reference.
        if (e.links < 2) continue;
        for (const auto& r : refs) {
            if (!r.valid()) continue;
            platform::Entry same = platform::entryAt(r, name);
            // Inode and device together identify the very same file; a file of the same name with
            // a different inode stays.
            if (same.inode == e.inode && same.device == e.device) {
                if (!platform::unlinkAt(dir, name, err)) return false;
                break;
            }
        }
    }
    return true;
}

}  // namespace

bool unshareTree(const Handle& dir, std::string* err) { return unshareIn(dir, 0, err); }

bool dropReferenceLinks(const Area& area, const Handle& current, std::string* err) {
    std::vector<Handle> refs;
    Handle snapshots;
    (void)platform::openDirAt(area.dir, proto::kSnapshots, &snapshots, nullptr);
    const std::string prefix = std::string(proto::kSnapshots) + "/";
    for (const char* ref : proto::kReferences) {
        Handle h;
        auto to = platform::readLinkAt(area.dir, ref);
        // Only references that point into snapshots/ are opened; any other target leaves an
        // invalid placeholder in its position.
        if (to && to->rfind(prefix, 0) == 0 && snapshots.valid())
            (void)platform::openDirAt(snapshots, to->substr(prefix.size()), &h, nullptr);
        refs.push_back(std::move(h));
    }
    return dropIn(current, refs, 0, err);
}

}  // namespace server
