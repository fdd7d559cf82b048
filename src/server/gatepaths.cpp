/*
 * Turns a client's path text into parts below BACKUPDIR/CLIENT and checks them, first as text,
 * then against the tree. clientPath, namesBackupDir and isStatFile match text against the
 * spellings in GateSetup's backupNames; linkDestParts and destinations work on parts alone.
 * inSnapshot and snapshotDirId open a snapshot through a reference link or snapshots/NAME with
 * openSnapshot, then walk down through directory handles, each opened relative to the one before.
 */
#include "server/gatepaths.h"

#include "protocol/layout.h"

namespace server {

namespace {

bool isRef(const std::string& name) {
    for (const char* r : proto::kReferences)
        if (name == r) return true;
    return false;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Opens the snapshot that `head` (and, for snapshots/, the next part) names;
// `used` says how many parts that took. Missing: `present` false.
bool openSnapshot(const platform::Handle& clientDir, const Parts& parts, platform::Handle* snap, size_t* used,
                  bool* present) {
    *present = false;
    std::string name;
    // A reference must be a symbolic link reading snapshots/NAME with a safe NAME; when it is no
    // link it counts as a missing snapshot only if nothing at all is there.
    if (isRef(parts[0])) {
        auto to = platform::readLinkAt(clientDir, parts[0]);
        if (!to) return platform::entryAt(clientDir, parts[0]).kind == platform::Kind::Missing;
        const std::string prefix = std::string(proto::kSnapshots) + "/";
        if (!startsWith(*to, prefix) || !safeName(to->substr(prefix.size()))) return false;
        name = to->substr(prefix.size());
        *used = 1;
    } else if (parts[0] == proto::kSnapshots && parts.size() >= 2 && safeName(parts[1])) {
        name = parts[1];
        *used = 2;
    } else {
        return false;
    }
    platform::Handle snapshots;
    // Without an openable snapshots/ the snapshot is taken as missing, not as an error.
    if (!platform::openDirAt(clientDir, proto::kSnapshots, &snapshots, nullptr)) return true;
    platform::Entry e = platform::entryAt(snapshots, name);
    if (e.kind == platform::Kind::Missing) return true;
    // Only a real directory counts as a present snapshot.
    if (e.kind != platform::Kind::Dir || !platform::openDirAt(snapshots, name, snap, nullptr)) return false;
    *present = true;
    return true;
}

}  // namespace

// Collapses runs of '/', drops one trailing slash unless the text is just "/", then strips leading
// "./": ".//a//b/" becomes "a/b".
std::string trimSlashes(const std::string& text) {
    std::string p;
    for (char c : text)
        if (!(c == '/' && !p.empty() && p.back() == '/')) p += c;
    if (p.size() > 1 && p.back() == '/') p.pop_back();
    while (startsWith(p, "./")) p = p.substr(2);
    return p;
}

std::optional<Parts> clientPath(const GateSetup& g, const std::string& text) {
    const std::string path = trimSlashes(text);
    // The first spelling whose BASE/CLIENT/ prefix matches decides; at least one part must follow,
    // so "bk/c/" itself yields nothing.
    for (const auto& base : g.backupNames) {
        const std::string prefix = base + "/" + g.client + "/";
        if (!startsWith(path, prefix)) continue;
        Parts parts;
        std::string rest = path.substr(prefix.size());
        size_t from = 0;
        for (;;) {
            size_t slash = rest.find('/', from);
            std::string part = rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            // A "." or ".." part refuses the whole path, so the parts never climb out of CLIENT.
            if (part.empty() || part == "." || part == "..") return std::nullopt;
            parts.push_back(part);
            if (slash == std::string::npos) break;
            from = slash + 1;
        }
        return parts;
    }
    return std::nullopt;
}

bool namesBackupDir(const GateSetup& g, const std::string& text) {
    // Exact match after trimming, so "bk/" and "bk" name the same directory.
    const std::string path = trimSlashes(text);
    for (const auto& b : g.backupNames)
        if (b == path) return true;
    return false;
}

bool isStatFile(const GateSetup& g, const std::string& text) {
    // The bare name is accepted as well as BACKUPDIR/CLIENT/NAME.
    if (text == proto::kStatFile) return true;
    auto parts = clientPath(g, text);
    return parts && parts->size() == 1 && (*parts)[0] == proto::kStatFile;
}

std::optional<Parts> linkDestParts(const std::string& text, const Parts& dest) {
    // Only relative values, resolved against dest: with dest current/root,
    // "../../snapshots/S/root" gives snapshots/S/root; a ".." with nothing left to pop returns
    // nothing, and empty and "." parts are skipped.
    if (text.empty() || text[0] == '/') return std::nullopt;
    Parts at = dest;
    size_t from = 0;
    // With a trailing slash the last round takes an empty part, which is skipped, then ends at
    // npos.
    while (from <= text.size()) {
        size_t slash = text.find('/', from);
        std::string part = text.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (part == "..") {
            if (at.empty()) return std::nullopt;
            at.pop_back();
        } else if (!part.empty() && part != ".") {
            at.push_back(part);
        }
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return at;
}

std::vector<Parts> destinations(const std::string& text, const Parts& belowCurrent) {
    Parts full = {proto::kCurrent};
    full.insert(full.end(), belowCurrent.begin(), belowCurrent.end());
    std::vector<Parts> dests = {full};
    // Without a trailing slash the last part may be a file written into its parent, so the parent
    // is a destination too: ".../current/root" gives current/root and current.
    if (!belowCurrent.empty() && (text.empty() || text.back() != '/')) {
        full.pop_back();
        dests.push_back(full);
    }
    return dests;
}

bool safeName(const std::string& name) {
    // Refuses empty, ".", a leading '-', any '/' or "..", and below, control and non-ASCII bytes.
    if (name.empty() || name == "." || name[0] == '-' || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c >= 0x7f) return false;
    return true;
}

bool dotIndex(const std::string& name) { return name == "fileindex:." || name == "fileindex:.."; }

bool inSnapshot(const platform::Handle& clientDir, bool trailing, bool missingOk, const Parts& parts) {
    if (parts.empty()) return false;
    platform::Handle dir;
    size_t used = 0;
    bool present = false;
    // missingOk decides whether an absent snapshot passes.
    if (!openSnapshot(clientDir, parts, &dir, &used, &present)) return false;
    if (!present) return missingOk;
    for (size_t i = used; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        platform::Entry e = platform::entryAt(dir, parts[i]);
        if (e.kind == platform::Kind::Missing) break;  // rsync reports or skips it
        // A link is refused mid-path or, with a trailing slash, as the last part, where the path
        // would lead through it.
        if (e.kind == platform::Kind::Link && (!last || trailing)) return false;
        // The walk stops at the last part or at a non-directory; below a file nothing further can
        // exist.
        if (last || e.kind != platform::Kind::Dir) break;
        platform::Handle sub;
        if (!platform::openDirAt(dir, parts[i], &sub, nullptr)) return false;
        dir = std::move(sub);
    }
    return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> snapshotDirId(const platform::Handle& clientDir,
                                                                     const Parts& parts) {
    if (parts.empty()) return std::nullopt;
    platform::Handle dir;
    size_t used = 0;
    bool present = false;
    if (!openSnapshot(clientDir, parts, &dir, &used, &present) || !present) return std::nullopt;
    // Every part after the snapshot must open as a directory; the device and inode of the last one
    // identify it however it was spelled.
    for (size_t i = used; i < parts.size(); ++i) {
        platform::Handle sub;
        if (!platform::openDirAt(dir, parts[i], &sub, nullptr)) return std::nullopt;
        dir = std::move(sub);
    }
    platform::Entry e = platform::entryOf(dir);
    return std::make_pair(e.device, e.inode);
}

}  // namespace server
