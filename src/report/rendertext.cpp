/*
 * Builds the plain-text report: the summary line, then a table whose columns are padded to their
 * widest cell, then a note on busy waits and a line on the replica. It also holds lastResult,
 * which the other renderings share, and writeAtomically, which puts any rendering into a file
 * through a temporary file and a rename.
 */
#include "report/render.h"

#include <cstdio>

#include "platform/platform.h"
#include "report/reporttime.h"

// The order of the tests decides the word. A run holding its lock wins. No attempt at all gives
// "-". "failed" needs a current/ left behind later than the newest snapshot's start: with the
// newest started at 1000, an unfinished run at 1500 gives "failed", while one at 900 falls through
// to the newest snapshot's flag.
std::string lastResult(const Client& c) {
    if (c.running) return "running";
    if (!c.lastAttempt()) return "-";
    if (c.unfinished && c.lastAttemptFailed() && (c.runs.empty() || *c.unfinished > c.runs.back().started))
        return "failed";
    return c.runs.back().complete ? "complete" : "incomplete";
}

namespace {

std::string orDash(const std::optional<std::int64_t>& v, std::string (*f)(std::int64_t)) {
    return v ? f(*v) : "-";
}

std::string plain(std::int64_t v) { return std::to_string(v); }

// The cells follow the header of renderText, with SPACE only when f.space is set and WHY always
// last.
std::vector<std::string> row(const Client& c, const Fleet& f) {
    const Run* good = c.lastComplete();
    const Run* last = c.lastRun();
    auto at = c.lastAttempt();
    std::vector<std::string> r = {
        c.name,
        stateName(c.state),
        good ? shortLocal(good->started) : "-",
        good ? ageText(f.now - good->started) : "-",
        at ? shortLocal(*at) : "-",
        lastResult(c),
        std::to_string(c.failedInRow),
        last ? orDash(last->files, plain) : "-",
        last ? orDash(last->bytes, sizeText) : "-",
        last && last->duration ? durationText(*last->duration) : "-",
        std::to_string(c.runs.size()),
    };
    if (f.space) r.push_back(orDash(c.spaceBytes, sizeText));
    r.push_back(c.reason);
    return r;
}

// Runs that waited for a place show that maxruns holds the fleet back.
std::string busyNote(const Fleet& f) {
    int clients = 0;
    std::int64_t waits = 0;
    for (const Client& c : f.clients)
        if (const Run* r = c.lastRun(); r && r->busyWaits.value_or(0) > 0) ++clients, waits += *r->busyWaits;
    if (clients == 0) return "";
    return "\nbusy server: " + std::to_string(clients) + " of the newest runs waited for a place (maxruns), " +
           std::to_string(waits) + " times in all\n";
}

}  // namespace

std::string renderText(const Fleet& f) {
    std::vector<std::vector<std::string>> rows = {{"CLIENT", "STATE", "LAST COMPLETE", "AGE", "LAST ATTEMPT",
                                                   "RESULT", "FAILED", "FILES", "SENT", "DURATION",
                                                   "SNAPSHOTS"}};
    if (f.space) rows[0].push_back("SPACE");
    rows[0].push_back("WHY");
    for (const Client& c : f.clients) rows.push_back(row(c, f));
    // Each row has as many cells as the header, because row() adds the space cell under the same
    // flag.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& r : rows)
        for (size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
    std::string out = f.summary + "\n";
    for (const auto& r : rows) {
        std::string line;
        for (size_t i = 0; i < r.size(); ++i) {
            line += r[i];
            // Pads each cell to its column's width plus two spaces, with no padding after the last
            // cell. A width of 6 and the cell "ok" take 6 spaces.
            if (i + 1 < r.size()) line += std::string(width[i] - r[i].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    out += busyNote(f);
    if (f.replica.present)
        out += "\ncopies of " + f.replica.from + ": last run " + isoLocal(f.replica.lastRun) +
               (f.replica.lastFailed ? ", failed" : ", ok") + "\n";
    return out;
}

// "out/r.prom" gives dir "out", base "r.prom" and the temporary file "out/.r.prom.tmp". A path
// without a directory puts the temporary file in ".".
bool writeAtomically(const std::string& path, const std::string& text, std::string* err) {
    std::string dir = platform::directoryOf(path);
    std::string base = path.substr(dir.empty() ? 0 : dir.size() + 1);
    // A hidden name without the output's ending: collectors that read *.prom skip it.
    std::string tmp = platform::joinPath(dir.empty() ? "." : dir, "." + base + ".tmp");
    std::FILE* file = nullptr;
    std::string ignored;
    // Never through a link someone left at that name: a new file, or none.
    if (!platform::openNew(tmp, platform::Access::Shared, &file, err) &&
        (!platform::removePath(tmp, &ignored) || !platform::openNew(tmp, platform::Access::Shared, &file, err)))
        return false;
    // Every step runs even after a failure, so the file is always closed. ok holds only if the
    // write, the flush and the close all succeeded.
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = std::fflush(file) == 0 && ok;
    ok = std::fclose(file) == 0 && ok;
    std::string renameErr;
    // Renames only a fully written file. Otherwise err gets the rename's message, or a general
    // message when writing failed, and the temporary file is removed.
    if (ok && platform::renameFile(tmp, path, &renameErr)) return true;
    *err = ok ? renameErr : "cannot write " + tmp;
    (void)platform::removePath(tmp, &ignored);
    return false;
}
