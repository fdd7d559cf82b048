/*
 * Turns the lines of an rsync directory listing into snapshot names sorted newest first, formats
 * one listing line per snapshot, and picks the newest snapshot of a day. It also maps the roots to
 * their directories inside a snapshot and resolves a client's path to its place in one. The
 * snapshot's record names the roots where it has them, and the configured roots are the fallback.
 * Paths from both sides pass through comparable before they are matched.
 */
#include "run/snapshots.h"

#include <algorithm>
#include <cctype>

#include "run/serverprotocol.h"
#include "run/volumesync.h"
#include "util/text.h"

namespace {

// A path in one form for comparing: "/" as separator, a drive as /cygdrive/x,
// no trailing slash (but "/" stays).
std::string comparable(std::string p) {
    // The drive letter is lowered first, so "C:\x" and "c:\x" end in one form.
    if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0])))
        p[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(p[0])));
    p = cygPath(p);
    // Backslashes still left after cygPath become "/".
    std::replace(p.begin(), p.end(), '\\', '/');
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

std::vector<SnapshotName> listedSnapshots(const std::vector<std::string>& lines) {
    std::vector<SnapshotName> names;
    for (const auto& line : lines) {
        // "drwxr-xr-x  4,096 2026/12/14 02:30:05 NAME": the name is the fifth field.
        std::vector<std::string> fields;
        for (auto& f : splitAt(trim(line), ' '))
            if (!f.empty()) fields.push_back(f);
        SnapshotName n;
        // Only a directory entry (mode beginning with 'd') with exactly five fields counts. A name
        // holding blanks gives more fields and is dropped, and plain files are skipped.
        if (fields.size() == 5 && !fields[0].empty() && fields[0][0] == 'd' && parseSnapshotName(fields[4], &n))
            names.push_back(n);
    }
    // The result is sorted by newerFirst whatever order the listing had.
    std::sort(names.begin(), names.end(), newerFirst);
    return names;
}

std::string listLine(const SnapshotInfo& s) {
    auto field = [&](const char* key) {
        auto it = s.record.fields.find(key);
        // A missing key and an empty value both print as "?".
        return it == s.record.fields.end() || it->second.empty() ? std::string("?") : it->second;
    };
    std::string bytes = field("bytes");
    // The record's count wins; statBytes fills in only when the record has none and statBytes is
    // known (not -1).
    if (bytes == "?" && s.statBytes >= 0) bytes = std::to_string(s.statBytes);
    std::string duration = field("duration");
    return s.name.name + "  " + s.name.tag + "  " + (s.complete ? "complete" : "incomplete") + "  " + field("files") +
           " files  " + bytes + " bytes  " + (duration == "?" ? duration : duration + " s");
}

const SnapshotInfo* newestOfDay(const std::vector<SnapshotInfo>& list, const std::string& day) {
    const SnapshotInfo* any = nullptr;
    for (const auto& s : list) {  // newest first
        // The first ten characters of the stamp must equal `day`, e.g. "2026-12-14".
        if (s.name.stamp.compare(0, 10, day) != 0) continue;
        if (s.complete) return &s;
        // Because the list runs newest first, this keeps the newest incomplete snapshot as the
        // fallback.
        if (!any) any = &s;
    }
    return any;
}

std::vector<RootDir> configuredRootDirs(const std::vector<std::string>& roots) {
    std::vector<RootDir> dirs;
    for (const auto& root : roots) {
        if (root.empty()) continue;
        std::string prefix = lnprefixOf(cygPath(root));
        // With no prefix the root gets kSlashDir. Otherwise the directory is the prefix without
        // its last character.
        std::string dir = prefix.empty() ? proto::kSlashDir : prefix.substr(0, prefix.size() - 1);
        dirs.push_back({dir, root});
    }
    return dirs;
}

std::vector<RootDir> recordRootDirs(const RecordRead& r) {
    std::vector<RootDir> dirs;
    for (const auto& [dir, source] : r.roots) dirs.push_back({dir, source});
    return dirs;
}

std::vector<RootDir> snapshotRoots(const RecordRead& r, const std::vector<std::string>& configured) {
    // The roots a record names win over the configuration; an empty list falls back to it.
    if (r.present && !r.roots.empty()) return recordRootDirs(r);
    std::vector<RootDir> dirs = configuredRootDirs(configured);
    for (auto& d : dirs)
        if (d.dir == proto::kSlashDir) d.dir.clear();
    return dirs;
}

std::optional<std::string> pathInSnapshot(const std::string& path, const std::vector<RootDir>& roots) {
    const std::string want = comparable(path);
    // Named by its directory in the snapshot (":dumps/NAME"): a client's path
    // never begins with ":".
    for (const auto& r : roots)
        if (!r.dir.empty() && r.dir[0] == ':' && (want == r.dir || want.rfind(r.dir + "/", 0) == 0))
            return want == r.dir ? r.dir + "/" : want;
    const RootDir* best = nullptr;
    std::string bestRoot, rest;
    for (const auto& r : roots) {
        std::string root = comparable(r.source);
        // A drive's names are the same in any case; the rest is as the snapshot holds it.
        const bool drive = root.rfind("/cygdrive/", 0) == 0;
        auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
        auto same = [&](size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (drive ? lower(want[i]) != lower(root[i]) : want[i] != root[i]) return false;
            return true;
        };
        // Root "/home" holds "/home" and "/home/anna/x" but not "/homes", because the next
        // character must be "/".
        bool holds = root == "/" || (want.size() == root.size() && same(root.size())) ||
                     (want.size() > root.size() && same(root.size()) && want[root.size()] == '/');
        // A longer root replaces the current best; at equal length the earlier one stays.
        if (!holds || (best && root.size() <= bestRoot.size())) continue;
        best = &r;
        bestRoot = root;
        // With root "/home" and "/home/anna/x", rest is "anna/x"; root "/" only drops the leading
        // "/".
        rest = want.size() <= root.size() ? "" : want.substr(root == "/" ? 1 : root.size() + 1);
    }
    if (!best) return std::nullopt;
    // An empty directory (the top of an older snapshot) gives the rest without "DIR/".
    return best->dir.empty() ? rest : best->dir + "/" + rest;
}
