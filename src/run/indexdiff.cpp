/*
 * Compares two snapshots' file indexes of one root and writes the added, removed and changed keys
 * into three DiffList files. restOf turns each index line into a path relative to its root.
 * diffRoot walks two ItemStreams in rsyncOrder like a merge. As soon as either index breaks that
 * order, it rewinds the lists to their marks and falls back to diffInMemory, which loads both
 * indexes into maps and uses compareIndexes. Each DiffList keeps its paths in a private file and
 * reads them back only up to its recorded end.
 */
#include "run/indexdiff.h"

#include <algorithm>
#include <map>
#include <optional>

#include "platform/platform.h"
#include "util/gzipfile.h"

namespace {

// The next component of `p` from `at`, and whether a "/" follows it (a
// directory: the path goes on, or names the directory itself).
struct Part {
    std::string_view name;
    bool dir = false, last = false;
};
// Example: in "a/b" the first part is "a" with dir set and the second is "b" with last set; in
// "a/" the only part is "a" with both dir and last set, the directory's own entry.
Part partAt(std::string_view p, size_t* at) {
    Part part;
    const size_t slash = p.find('/', *at);
    if (slash == std::string_view::npos) {
        part.name = p.substr(*at);
        part.last = true;
        *at = p.size();
        return part;
    }
    part.name = p.substr(*at, slash - *at);
    part.dir = true;
    *at = slash + 1;
    part.last = *at == p.size();
    return part;
}

// Names of subdirectories compare with their "/": "a-x/" before "a/".
int nameOrder(std::string_view a, std::string_view b, bool dirs) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]) ? -1 : 1;
    if (a.size() == b.size()) return 0;
    // A shorter name is compared as if it were followed by "/" for directories or by a zero byte
    // for files. Example: as directories, "a" and "a-x" compare '/' with '-', which is lower, so
    // "a-x" comes first; as files, "a" comes first.
    const unsigned char nextA = a.size() > n ? static_cast<unsigned char>(a[n]) : (dirs ? '/' : 0);
    const unsigned char nextB = b.size() > n ? static_cast<unsigned char>(b[n]) : (dirs ? '/' : 0);
    // When the next bytes are equal, the shorter name comes first.
    return nextA < nextB ? -1 : nextA > nextB ? 1 : (a.size() < b.size() ? -1 : 1);
}

bool sameItem(const IndexItem& a, const IndexItem& b) {
    // Two items are the same when their kind, size, mtime and link target agree; no other field is
    // compared.
    return a.kind == b.kind && a.size == b.size && a.mtime == b.mtime && a.link == b.link;
}

std::string restOf(const std::string& name, const std::string& prefix) {
    std::string rest = name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
    // Example with prefix "home/": "home/a" gives "a", while "home", "home/" and "./" all give
    // ".", the root itself.
    if (rest.empty() || rest + "/" == prefix || rest == "./") rest = ".";
    return rest;
}

// One index, item by item.
class ItemStream {
public:
    ItemStream(const std::string& file, const std::string& prefix) : prefix(prefix) {
        std::FILE* f = nullptr;
        // A missing index is an empty stream with no error; an index that exists but will not open
        // leaves its reason in failure.
        if (platform::exists(file) && platform::openRead(file, &f, &failure)) reader.emplace(f, file);
        advance();
    }
    bool more() const { return has; }
    const std::string& rest() const { return current; }
    const IndexItem& item() const { return currentItem; }
    // False when the next item does not follow rsync's order.
    bool advance() {
        has = false;
        if (!reader) return true;
        std::string line, name;
        IndexItem item;
        while (reader->next(&line)) {
            // Lines that parseIndexLine rejects are skipped silently.
            if (!parseIndexLine(line, &name, &item)) continue;
            std::string rest = restOf(name, prefix);
            // The order must be strictly increasing, so a repeated path also counts as out of
            // order.
            const bool ordered = started ? rsyncOrder(current, rest) < 0 : true;
            started = true;
            current = std::move(rest);
            currentItem = std::move(item);
            has = true;
            return ordered;
        }
        // A read error ends the stream and is kept in failure, which diffRoot checks after its
        // loop.
        if (!reader->error().empty()) failure = reader->error();
        return true;
    }
    const std::string& error() const { return failure; }

private:
    std::string prefix, current, failure;
    IndexItem currentItem;
    std::optional<gzipfile::Reader> reader;
    bool has = false, started = false;
};

// Both roots' items in memory: for indexes that are not in rsync's order.
bool diffInMemory(const std::string& dir, const std::string& fileA, const std::string& prefixA,
                  const std::string& fileB, const std::string& prefixB, DiffLists out, std::string* err) {
    // A path repeated in an index keeps its last item.
    std::map<std::string, IndexItem> a, b;
    if (!forEachItem(fileA, prefixA, [&](const std::string& r, const IndexItem& i) { a[r] = i; }, err) ||
        !forEachItem(fileB, prefixB, [&](const std::string& r, const IndexItem& i) { b[r] = i; }, err))
        return false;
    const SnapshotDiff d = compareIndexes(a, b);
    for (const auto& p : d.added) out.added.add(dir + "/" + p);
    for (const auto& p : d.removed) out.removed.add(dir + "/" + p);
    for (const auto& p : d.changed) out.changed.add(dir + "/" + p);
    return true;
}

}  // namespace

int rsyncOrder(std::string_view a, std::string_view b) {
    if (a == b) return 0;
    // The root itself, ".", comes before everything else.
    if (a == ".") return -1;
    if (b == ".") return 1;
    size_t atA = 0, atB = 0;
    for (;;) {
        const Part pa = partAt(a, &atA), pb = partAt(b, &atB);
        // What lies in a directory itself goes before its subdirectories.
        const bool downA = pa.dir && !pa.last, downB = pb.dir && !pb.last;
        const bool groupA = pa.dir, groupB = pb.dir;
        // At each level, the items in the directory itself come before any directory entry or
        // subdirectory: "b" sorts before both "a/" and "a/c".
        if (groupA != groupB) return groupA ? 1 : -1;
        if (int c = nameOrder(pa.name, pb.name, groupA); c != 0) return c;
        if (downA != downB) return downA ? 1 : -1;  // the directory's own entry first
        // When neither part goes deeper and the names are equal, the two paths compare equal.
        if (!downA) return 0;
    }
}

bool forEachItem(const std::string& file, const std::string& prefix, const ItemSink& onItem, std::string* err) {
    // A missing index has no items and is not an error.
    if (!platform::exists(file)) return true;
    std::string name;
    IndexItem item;
    return gzipfile::readLines(
        file,
        [&](std::string_view line) {
            if (parseIndexLine(std::string(line), &name, &item)) onItem(restOf(name, prefix), item);
        },
        err);
}

DiffList::~DiffList() {
    if (file) std::fclose(file);
}

bool DiffList::open(std::string* err) { return platform::openWrite(path, platform::Access::Private, &file, err); }

void DiffList::add(const std::string& key) {
    std::fwrite(key.data(), 1, key.size(), file);
    std::fputc('\n', file);
    // end is the byte length of the valid content and n the number of paths; rewind restores both
    // from a mark.
    end += static_cast<long long>(key.size()) + 1;
    ++n;
}

void DiffList::rewind(const Mark& m) {
    end = m.end;
    n = m.n;
    // The file is not truncated: later adds overwrite the dropped bytes, and forEach reads no
    // further than end.
    std::fseek(file, static_cast<long>(end), SEEK_SET);
}

// Closes the write handle, so no path may be added afterwards. It then reads back at most end
// bytes and hands each newline-terminated line to onPath.
bool DiffList::forEach(const std::function<void(const std::string&)>& onPath, std::string* err) {
    const bool written = std::fflush(file) == 0 && !std::ferror(file);
    std::fclose(file);
    file = nullptr;
    if (!written) {
        if (err) *err = "cannot write " + path;
        return false;
    }
    std::FILE* in = nullptr;
    if (!platform::openRead(path, &in, err)) return false;
    std::string line;
    long long left = end;
    for (int c; left > 0 && (c = std::fgetc(in)) != EOF; --left) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        onPath(line);
        line.clear();
    }
    std::fclose(in);
    return true;
}

bool diffRoot(const std::string& dir, const std::string& fileA, const std::string& prefixA, const std::string& fileB,
              const std::string& prefixB, DiffLists out, std::string* err) {
    // The marks are taken before any add, so a fallback drops only this root's partial output and
    // keeps the entries of earlier roots.
    const DiffList::Mark marks[] = {out.added.mark(), out.removed.mark(), out.changed.mark()};
    ItemStream a(fileA, prefixA), b(fileB, prefixB);
    bool ordered = true;
    while (ordered && (a.more() || b.more())) {
        // A is the older index: a path only in A is removed, a path only in B is added, and a path
        // in both is changed when sameItem finds a difference. Example: A holds a and c, B holds a
        // and b, so b is added and c removed.
        const int c = !a.more() ? 1 : !b.more() ? -1 : rsyncOrder(a.rest(), b.rest());
        if (c < 0) {
            out.removed.add(dir + "/" + a.rest());
            ordered = a.advance();
        } else if (c > 0) {
            out.added.add(dir + "/" + b.rest());
            ordered = b.advance();
        } else {
            if (!sameItem(a.item(), b.item())) out.changed.add(dir + "/" + b.rest());
            // Evaluation stops early: when A breaks the order, B is not advanced, which does not
            // matter because the walk stops anyway.
            ordered = a.advance() && b.advance();
        }
    }
    // A read error in either stream fails the root before any fallback is tried.
    for (const ItemStream* s : {&a, &b})
        if (!s->error().empty()) {
            if (err) *err = s->error();
            return false;
        }
    if (ordered) return true;
    out.added.rewind(marks[0]);
    out.removed.rewind(marks[1]);
    out.changed.rewind(marks[2]);
    return diffInMemory(dir, fileA, prefixA, fileB, prefixB, out, err);
}
