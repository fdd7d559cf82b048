/*
 * Compares a snapshot with the live source by content, writing nothing. For each root that
 * snapshotRoots returns, rsync runs as a checksum dry run from the snapshot's directory onto the
 * source, optionally limited to the day's slice by writeSample's filter file. readVerifyOutput
 * then sorts the itemized lines into differing, missing, or changed since the start that
 * snapshotStart finds. Differing files go to keepDamaged for the next backup unless c.server is
 * set, and any differing or missing file ends the run through fatal.
 */
#include "run/verifycmd.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/commands.h"
#include "run/configstore.h"
#include "run/damaged.h"
#include "run/exitpaths.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"
#include "run/settings.h"
#include "run/snapshotaccess.h"
#include "run/snapshots.h"
#include "run/summary.h"
#include "run/timelimits.h"
#include "run/transferoptions.h"
#include "run/volumesync.h"
#include "util/text.h"

namespace {

// Folds in each byte by xor and then a multiply that wraps modulo 2^32, so a path always lands in
// the same bucket.
std::uint32_t fnv1a(const std::string& s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

long long today() {
    using namespace std::chrono;
    // Whole days since 1970 by the system clock, so the slice moves on at midnight UTC.
    return duration_cast<hours>(system_clock::now().time_since_epoch()).count() / 24;
}

// A filter file that takes only the day's slice of the source's files.
bool writeSample(const std::string& source, int percent, const std::string& file) {
    KeptOutput kept;
    kept.path = platform::joinPath(tmpdir, "source.list");
    if (execlogout(2, "listing " + source, {"rsync", "--list-only", "-r", source}, 0, &kept) != 0) return false;
    std::FILE* f = nullptr;
    if (!platform::openWrite(file, platform::Access::Private, &f, nullptr)) return false;
    const long long day = today();
    for (const auto& line : keptLines(kept.path)) {
        // "-rw-r--r--  12 2026/12/14 02:30:05 dir/name": the path is the rest after four fields.
        std::vector<std::string> parts = splitAt(line, ' ');
        // Counts four non-empty fields, stepping over the empty pieces that runs of blanks leave;
        // joining the rest with single blanks restores the path's own spacing.
        size_t fields = 0, at = 0;
        while (at < parts.size() && fields < 4) fields += !parts[at++].empty();
        if (at >= parts.size() || line.empty()) continue;
        std::string path = join(std::vector<std::string>(parts.begin() + long(at), parts.end()), " ");
        const bool dir = line[0] == 'd';
        if (path == ".") continue;
        // Directories always pass, since rsync looks into a directory only when a rule lets it
        // through; files pass by the sample test.
        if (dir || inSample(path, percent, day)) std::fprintf(f, "%s\n", exactRule(path, dir).c_str());
    }
    // The closing "- *" drops everything that no rule above took.
    std::fprintf(f, "- *\n");
    // The result rests on fclose, so a write error that shows only on flush still fails.
    return std::fclose(f) == 0;
}

}  // namespace

bool inSample(const std::string& path, int percent, long long day) {
    const long long bucket = fnv1a(path) % 100;
    // Buckets run from 0 to 99, and the window starts at day*percent mod 100 and spans percent
    // buckets. With percent 10 on day 3, buckets 30 to 39 pass. Adding 100 keeps the signed
    // remainder non-negative.
    return ((bucket - day * percent) % 100 + 100) % 100 < percent;
}

std::string exactRule(const std::string& path, bool directory) {
    // The leading '/' anchors the rule at the root, and the trailing '/' makes it match only a
    // directory: "a/b" as a directory gives "+ /a/b/".
    const std::string rule = "+ /" + literalPattern(path);
    return directory ? rule + "/" : rule;
}

VerifyFindings readVerifyOutput(const std::vector<std::string>& lines, std::optional<long long> start,
                                const SourceLookup& source) {
    // A time in the second the snapshot began counts as before it: the
    // record keeps whole seconds, and what was there before the run must
    // never pass as changed since.
    auto changedSince = [&](std::string path) {
        // Without a start, nothing counts as changed since, so every finding is damage.
        if (!start) return false;
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        const std::optional<SourceTimes> t = source(path);
        return !t || t->modified > *start || t->changed > *start;  // gone since is changed since
    };
    VerifyFindings v;
    for (const auto& line : lines) {
        // From snapshot onto source with --delete, "*deleting" marks a path that the source holds
        // and the snapshot lacks.
        if (line.rfind("*deleting ", 0) == 0) {
            const std::string path = trim(line.substr(10));
            if (changedSince(path)) ++v.changed;
            else v.missing.push_back(path);
        } else if (line.size() > 12 && line[0] == '>' && line[1] == 'f' && line[11] == ' ' && line[2] != '+') {
            const std::string path = line.substr(12);
            // A 'c' with '.' for size and for time means only the checksum differs.
            const bool sameSizeAndTime = line[2] == 'c' && line[3] == '.' && line[4] == '.';
            if (sameSizeAndTime && !changedSince(path)) v.differing.push_back(path);
            else ++v.changed;
        }
    }
    return v;
}

std::optional<long long> snapshotStart(const std::string& recordStarted, const std::string& name) {
    long long seconds = 0;
    if (isoSeconds(recordStarted, &seconds)) return seconds;
    SnapshotName n;
    if (!parseSnapshotName(name, &n)) return std::nullopt;
    std::tm tm{};
    if (std::sscanf(n.stamp.c_str(), "%4d-%2d-%2d_%2d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) != 6)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // tm counts years from 1900 and months from 0; tm_isdst -1 lets mktime decide daylight saving
    // for the local time it assumes.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1)) return std::nullopt;
    return (long long)t;
}

Argv verifyVector(const std::string& snapshotDir, const std::string& source, const Argv& extra, long timeout) {
    // --dry-run first: this transfer writes nothing, it only lists.
    Argv v = {"rsync", "--dry-run", "-rltDi", "--checksum", "--delete", "--timeout=" + std::to_string(timeout)};
    v.insert(v.end(), extra.begin(), extra.end());
    v.push_back(snapshotDir);
    v.push_back(source);
    return v;
}

void verifyCommand(const CommandArgs& c) {
    const std::string which = c.operands.empty() ? "lastgood" : c.operands[0];
    const std::string where = findSnapshot(which);
    const SnapshotInfo snap = readSnapshot(where);
    const std::vector<RootDir> roots = snapshotRoots(snap.record, configuredRoots());
    const auto started = snap.record.fields.find("started");
    // Without a '/' in where, find_last_of gives npos, npos + 1 wraps to 0, and the whole text is
    // the name.
    const std::optional<long long> start = snapshotStart(
        started == snap.record.fields.end() ? "" : started->second, where.substr(where.find_last_of('/') + 1));
    if (!start)
        dolog(0, "notice", where + " says not when it began: a file changed since counts as damage");
    VerifyFindings all;
    std::vector<DamagedFile> damaged;
    for (const auto& root : roots) {
        const std::string path = cygPath(root.source);
        const Transfer t = planTransfer(path, path);
        // What the backup left out is no finding.
        Argv extra = rootFilters(t.wholeSystem, t.driveRoot, systemExcludes());
        if (cfg("owners") == "1") extra.push_back("-M--fake-super");  // links come back as links
        const std::string sample = platform::joinPath(tmpdir, "sample");
        if (c.samplePercent < 100) {
            if (!writeSample(t.syncroot, c.samplePercent, sample)) fatal("cannot list the files of " + root.source);
            extra.push_back("--include-from=" + rsyncLocalPath(sample));
        }
        KeptOutput kept;
        kept.path = platform::joinPath(tmpdir, "verify.out");
        // The path always ends in '/', so rsync compares the directory's contents rather than the
        // directory itself.
        const std::string from = remoteClientDir() + "/" + where + "/" + (root.dir.empty() ? "" : root.dir + "/");
        int code = execlogout(1, "verifying " + root.source + " against " + where,
                              verifyVector(from, t.syncroot, extra, ioLimit()), 0, &kept);
        if (code != 0) fatal("verifying " + root.source + " failed: rsync exit code " + std::to_string(code) + ": " +
                             lastlines(results(Stream::Err), 5));
        const std::string local = nativeLocalPath(t.syncroot);
        VerifyFindings v = readVerifyOutput(keptLines(kept.path), start, [&](const std::string& p) {
            platform::NodeInfo node;
            // A path that cannot be read gives nothing, which readVerifyOutput counts as changed
            // since.
            if (!platform::nodeInfo(platform::joinPath(local, p), &node, nullptr)) return std::optional<SourceTimes>();
            return std::optional<SourceTimes>(SourceTimes{node.modified, node.changed});
        });
        for (const auto& p : v.differing) {
            all.differing.push_back(root.source + ": " + p);
            // The top of an older snapshot held "/": the next run keeps it in its own directory.
            damaged.push_back({root.dir.empty() ? proto::kSlashDir : root.dir, rsyncUnescaped(p)});
        }
        for (const auto& p : v.missing) all.missing.push_back(root.source + ": " + p);
        all.changed += v.changed;
    }
    for (const auto& p : all.differing) dolog(0, "err", "content differs though size and time agree: " + p);
    for (const auto& p : all.missing) dolog(0, "err", "missing from the snapshot: " + p);
    // The next backup would find them unchanged by size and time and link the damage on.
    if (!damaged.empty() && !c.server.empty()) {
        // The runs send to the configured server; this one gets its copies from there.
        dolog(0, "notice", "the damage is in the copy on " + cfg("server") +
                               ": the backups go to the configured server and do not mend it");
    } else if (!damaged.empty()) {
        if (std::string why = keepDamaged(damaged); !why.empty())
            dolog(0, "err", "the damaged files cannot be kept for the next backup (" + why +
                                "): back them up once with extraargs=--checksum");
        else
            dolog(0, "notice", "the next backup sends the " + std::to_string(damaged.size()) +
                                   " damaged files again, compared by checksum");
    }
    const std::string slice = c.samplePercent < 100 ? " (" + std::to_string(c.samplePercent) + " % sample)" : "";
    const std::string summary = "verify of " + where + slice + ": " + std::to_string(all.differing.size()) +
                                " differ, " + std::to_string(all.missing.size()) + " missing, " +
                                std::to_string(all.changed) + " changed since";
    // Files changed since never fail verify; any differing or missing file does, with the summary
    // as the message.
    if (!all.differing.empty() || !all.missing.empty()) fatal(summary);
    dolog(0, "notice", summary);
    // notify gives a non-empty text on failure, and that text too ends the run.
    if (std::string failure = notify(mailSettings("notifyok"), "Verify successful", summary + "\n"); !failure.empty())
        fatal(failure);
    isOk = true;
    endRun(0);
}
