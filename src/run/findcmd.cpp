/*
 * Finds which snapshots hold an item whose client path or name matches a shell pattern.
 * findCommand takes the snapshots named as operands, or every snapshot the server lists, and
 * fetches each one's root indexes into its own temporary directory. It then streams their items
 * through findMatches, which tries either the whole path or only the last component against
 * shellMatch; setMatches handles a bracket set inside the pattern. Each hit is printed as
 * snapshot, mtime, size and path, and the run ends with status 1 when nothing matched.
 */
#include "run/findcmd.h"

#include <cstdio>
#include <map>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/commands.h"
#include "run/configstore.h"
#include "run/diffcmd.h"
#include "run/exitpaths.h"
#include "run/indexdiff.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"
#include "run/snapshotaccess.h"

namespace {

// One "[...]" at the start of `p` against `c`; `used` the characters the
// set takes up, 0 when it is no set (an unclosed "[" stands for itself).
bool setMatches(std::string_view p, char c, size_t* used) {
    // Position 0 is the "["; a "!" or "^" right after it negates the set. Example: "[a-c]" against
    // 'b' reads "a-c" as one range, stops at the "]" in position 4, reports used 5 and returns
    // true.
    size_t i = 1;
    const bool negated = i < p.size() && (p[i] == '!' || p[i] == '^');
    if (negated) ++i;
    bool found = false;
    const size_t first = i;
    // A "]" right after the opening, or right after the negation, is a member and does not close
    // the set: "[]a]" is the set of "]" and "a".
    for (; i < p.size() && (p[i] != ']' || i == first); ++i) {
        char lo = p[i];
        if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
        char hi = lo;
        // A "-" just before the closing "]" is a plain member, so "[a-]" holds "a" and "-".
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
            hi = p[i + 2];
            if (hi == '\\' && i + 3 < p.size()) hi = p[++i + 2];
            i += 2;
        }
        if (lo <= c && c <= hi) found = true;
    }
    if (i >= p.size()) {
        *used = 0;
        return false;
    }
    *used = i + 1;
    return found != negated;
}

std::string nameOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    const size_t sep = p.find_last_of("/\\");
    return sep == std::string::npos ? p : p.substr(sep + 1);
}

}  // namespace

bool shellMatch(std::string_view p, std::string_view t) {
    // The last "*" seen, and where in `t` it took up to: a mismatch after it
    // lets it take one character more.
    size_t star = std::string_view::npos, starText = 0, pi = 0, ti = 0;
    // Example: "*.txt" against "a.txt". The star first takes nothing, so '.' fails against 'a'.
    // The star then takes 'a', and the rest matches.
    while (ti < t.size()) {
        size_t used = 0;
        if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            starText = ti;
            continue;
        }
        bool step = false;
        if (pi < p.size()) {
            if (p[pi] == '?') {
                step = true;
                used = 1;
            } else if (p[pi] == '[') {
                const bool in = setMatches(p.substr(pi), t[ti], &used);
                step = used > 0 ? in : t[ti] == '[';  // an unclosed "[" stands for itself
                if (used == 0) used = 1;
            } else if (p[pi] == '\\' && pi + 1 < p.size()) {
                step = p[pi + 1] == t[ti];
                used = 2;
            } else {
                step = p[pi] == t[ti];
                used = 1;
            }
        }
        if (step) {
            pi += used;
            ++ti;
        } else if (star != std::string_view::npos) {
            // Only the last star backtracks: the pattern restarts right after it, and the star
            // holds one more character of the text.
            pi = star + 1;
            ti = ++starText;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool findMatches(const std::string& pattern, const std::string& clientPath) {
    return pattern.find('/') != std::string::npos ? shellMatch(pattern, clientPath)
                                                  : shellMatch(pattern, nameOf(clientPath));
}

void findCommand(const CommandArgs& c) {
    const std::string& pattern = c.operands[0];
    std::vector<std::string> where;
    if (c.operands.size() > 1) {
        for (size_t i = 1; i < c.operands.size(); ++i) where.push_back(findSnapshot(c.operands[i]));
    } else {
        // Without snapshot operands, every snapshot the server lists is searched, by its path
        // under proto::kSnapshots.
        for (const auto& s : readSnapshots()) where.push_back(std::string(proto::kSnapshots) + "/" + s.name.name);
    }
    long long found = 0, holding = 0;
    for (size_t n = 0; n < where.size(); ++n) {
        const std::string& w = where[n];
        std::map<std::string, std::string> sources;
        const SnapshotInfo snap = readSnapshot(w);
        // sources maps each root's directory to the root as configured, so that clientPathOf
        // prints paths as the client knows them.
        for (const auto& root : snapshotRoots(snap.record, configuredRoots())) sources[root.dir] = root.source;
        // The snapshot's name is the part after the last "/" of its path; it is the first column
        // printed.
        const std::string name = w.substr(w.find_last_of('/') + 1);
        long long here = 0;
        // Each index read as a stream: a million items take no more memory than one.
        for (const auto& r : fetchIndexes(w, platform::joinPath(tmpdir, "find-" + std::to_string(n)))) {
            std::string err;
            const bool read = forEachItem(r.file, r.prefix, [&](const std::string& rest, const IndexItem& item) {
                const std::string path = clientPathOf(r.dir + "/" + rest, sources);
                if (!findMatches(pattern, path)) return;
                ++here;
                std::printf("%s  %s  %s  %s\n", name.c_str(), item.mtime.c_str(), item.size.c_str(), path.c_str());
            }, &err);
            // An unreadable index ends the whole run instead of giving a partial answer.
            if (!read) fatal("cannot read the file index of " + r.source + " in " + w + ": " + err);
        }
        std::fflush(stdout);
        found += here;
        // holding counts the snapshots with at least one match.
        holding += here > 0;
    }
    const std::string line = "find " + pattern + ": " + std::to_string(found) + " items in " + std::to_string(holding) +
                             " of " + std::to_string(where.size()) + " snapshots";
    // Nothing found is no success, as with grep.
    if (found == 0) {
        dolog(0, "notice", line);
        endRun(1);
    }
    dolog(0, "notice", line);
    // Setting isOk gives the log its logfile_ok name at the end; the no-match path leaves it
    // unset.
    isOk = true;
    endRun(0);
}
