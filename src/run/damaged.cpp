/*
 * Keeps, for each client, a file of damaged files as "dir<TAB>path" lines below a header line that
 * names client, user, server and backup directory. readList takes only the entries under a header
 * equal to the current identity. keepDamaged merges new entries into those and rewrites the whole
 * file with a single header. damagedBelow filters the entries by root directory, and forgetDamaged
 * removes the file. resendVector builds the rsync call that sends one such file again.
 */
#include "run/damaged.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "platform/platform.h"
#include "run/configstore.h"
#include "run/runstate.h"
#include "run/timelimits.h"
#include "run/transferoptions.h"
#include "util/text.h"

namespace {

// Which client on which server the list is for: a machine may back up to
// more than one.
std::string identity() {
    return "# damaged files of " + cfg("client") + " in " + cfg("user") + "@" + cfg("server") + ":" + cfg("backupdir");
}

// Every byte that is not a letter, digit, '.', '-' or '_' becomes '_', so the client "host:a/b"
// gives "host_a_b" and the result stays a single file name.
std::string safeName(const std::string& text) {
    std::string name;
    for (unsigned char c : text) name += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? char(c) : '_';
    return name;
}

// Collecting switches on at a header equal to identity() and off at any other header. An entry
// needs a non-empty dir before its first tab and a non-empty path after it; other lines are
// dropped.
std::vector<DamagedFile> readList() {
    std::vector<DamagedFile> files;
    bool ours = false;
    (void)platform::readLines(damagedListPath(), [&](std::string_view line) {  // none there: none damaged
        if (line.starts_with("#")) {
            ours = line == identity();
            return;
        }
        const size_t tab = line.find('\t');
        if (ours && tab != std::string_view::npos && tab > 0 && tab + 1 < line.size())
            files.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    }, nullptr);
    return files;
}

}  // namespace

// The name depends only on the client; the header inside the file tells the servers apart.
std::string damagedListPath() {
    const std::string name = "damaged." + safeName(cfg("client")) + ".list";
    // A self-contained or installed program works in its own directory.
    return iscygwin ? name : platform::joinPath("/var/lib/quelmere", name);
}

// Existing entries come first and each new (dir, path) pair is added once. Example: the list holds
// (d,a) and `files` is (d,a),(d,b); the file is rewritten with a and b, in that order.
std::string keepDamaged(const std::vector<DamagedFile>& files) {
    std::vector<DamagedFile> all = readList();
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& f : all) seen.emplace(f.dir, f.path);
    for (const auto& f : files) {
        // A name with a control character cannot stand in a filter line.
        if (f.path.find_first_of(std::string("\n\r\t\0", 4)) != std::string::npos) continue;
        if (seen.emplace(f.dir, f.path).second) all.push_back(f);
    }
    const std::string path = damagedListPath(), dir = platform::directoryOf(path);
    if (!dir.empty()) (void)platform::makeDir(dir, platform::Access::Private, nullptr);  // else the write says why
    std::FILE* out = nullptr;
    std::string err;
    if (!platform::openWrite(path, platform::Access::Private, &out, &err)) return path + ": " + err;
    std::fprintf(out, "%s\n", identity().c_str());
    for (const auto& f : all) std::fprintf(out, "%s\t%s\n", f.dir.c_str(), f.path.c_str());
    // A failed close also reports buffered writes that did not reach the file.
    if (std::fclose(out) != 0) return path + ": cannot be written";
    return "";
}

std::vector<std::string> damagedBelow(const std::string& dir) {
    std::vector<std::string> paths;
    for (const auto& f : readList())
        if (f.dir == dir) paths.push_back(f.path);
    return paths;
}

void forgetDamaged() {
    if (!readList().empty()) (void)platform::removePath(damagedListPath(), nullptr);  // the next run sends them again
}

// compressoption is glued onto "-t", so it must continue that short-option group: "z" gives "-tz",
// empty gives "-t". The transfer gives up after ioLimit() seconds without data.
Argv resendVector(const std::string& source, const std::string& target, const std::string& compressoption,
                  bool onServer) {
    Argv v = {"rsync", "-t" + compressoption, "--checksum", "--bwlimit=" + cfg("bwlimit"),
              "--timeout=" + std::to_string(ioLimit())};
    for (auto& o : ownerOptions(onServer, false)) v.push_back(o);
    v.push_back(source);
    v.push_back(target);
    return v;
}
