/*
 * Measures disk use per client by walking each snapshot directory in turn. Files are keyed by
 * device and inode in one map per client, so a hard-linked file is counted in the total only once.
 * After the walk, a file whose every link was seen inside a single snapshot is added to that
 * snapshot's own bytes. Directories always count toward both their snapshot and the total.
 */
#include "report/space.h"

#include <filesystem>
#include <unordered_map>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

struct Seen {
    // bytes and links come from the first sighting; count is the number of paths seen for this
    // inode during the walk.
    std::uint64_t bytes = 0, links = 0, count = 0;
    size_t snapshot = 0;
    bool shared = false;  // seen in more than one snapshot
};

struct Key {
    std::uint64_t device, inode;
    bool operator==(const Key&) const = default;
};
struct KeyHash {
    size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.inode * 31 + k.device); }
};

void walk(const std::string& dir, size_t index, std::unordered_map<Key, Seen, KeyHash>* seen, std::int64_t* own,
          std::int64_t* total) {
    std::error_code ec;
    auto opts = fs::directory_options::skip_permission_denied;
    for (auto it = fs::recursive_directory_iterator(platform::fsPath(dir), opts, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        platform::NodeInfo n;
        if (!platform::nodeInfo(it->path().string(), &n, nullptr)) continue;
        if (n.directory) {  // never linked from another snapshot
            *own += static_cast<std::int64_t>(n.diskBytes);
            *total += static_cast<std::int64_t>(n.diskBytes);
            continue;
        }
        // The first sighting stores the size and link count and adds the size to the total; later
        // ones only count.
        auto [s, fresh] = seen->try_emplace(Key{n.device, n.inode});
        if (fresh) {
            s->second = Seen{n.diskBytes, n.links, 0, index, false};
            *total += static_cast<std::int64_t>(n.diskBytes);
        }
        ++s->second.count;
        // A link seen from a different snapshot than the first makes the file nobody's own.
        if (s->second.snapshot != index) s->second.shared = true;
    }
}

}  // namespace

void measureSpace(Fleet* fleet) {
    double start = platform::nowSeconds();
    for (Client& c : fleet->clients) {
        if (!c.present) continue;
        std::unordered_map<Key, Seen, KeyHash> seen;
        std::int64_t total = 0;
        std::vector<std::int64_t> own(c.runs.size(), 0);
        // Walk errors stop that snapshot's walk silently, so a partly unreadable snapshot gives
        // lower figures.
        for (size_t i = 0; i < c.runs.size(); ++i)
            walk(platform::joinPath(platform::joinPath(fleet->backupdir, c.name), "snapshots/" + c.runs[i].name), i,
                 &seen, &own[i], &total);
        // A file is a snapshot's own when every link to it is in that snapshot.
        for (const auto& [key, s] : seen)
            if (!s.shared && s.count >= s.links) own[s.snapshot] += static_cast<std::int64_t>(s.bytes);
        for (size_t i = 0; i < c.runs.size(); ++i) c.runs[i].ownBytes = own[i];
        c.spaceBytes = total;
    }
    // Time spent measuring, kept for the report.
    fleet->spaceSeconds = platform::nowSeconds() - start;
}
