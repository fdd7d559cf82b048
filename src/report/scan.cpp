/*
 * Turns a backup directory into the report's Fleet model without reading snapshot contents.
 * scanFleet chooses the clients, from the configuration or from directories that look like client
 * areas. For each client, scanClient lists the snapshots, reads each run's marker, record and
 * rsync.stat through readRun, and notes the lock and any unfinished current/. All access goes
 * through directory handles opened relative to the base. readReplicaState then adds replica lag
 * from the state file when one exists.
 */
#include "report/scan.h"

#include <algorithm>
#include <cstdlib>

#include "platform/dirhandle.h"
#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "protocol/record.h"
#include "protocol/replica.h"
#include "report/reporttime.h"
#include "util/text.h"

namespace {

using platform::Handle;
using platform::Kind;

std::optional<std::int64_t> number(const std::string& text) {
    // At most 18 digits, so std::stoll cannot overflow, and signs and blanks are refused.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

// "STAMP.TAG" or "STAMP_N.TAG"; the order of two runs started in the same second is N.
bool snapshotName(const std::string& name, Run* run, int* seq) {
    proto::SnapshotName n;
    if (!proto::parseSnapshotName(name, &n)) return false;
    auto t = stampTime(n.stamp);
    if (!t) return false;
    *seq = n.seq;
    run->name = name;
    run->tag = n.tag;
    run->started = *t;
    return true;
}

// Every file a client's area holds was written by that client or for it:
// read only regular files, never through a link, never more than a record
// may hold. One that cannot be read so is that client's problem.
void readRun(const Handle& dir, Run* run, std::string* unreadable) {
    // Complete only when the marker is a regular file; a directory or link of that name does not
    // count.
    run->complete = platform::entryAt(dir, proto::kMarker).kind == Kind::File;
    std::string text, err;
    if (platform::entryAt(dir, proto::kRecordFile).kind != Kind::Missing) {
        if (!platform::readFileAt(dir, proto::kRecordFile, proto::kMaxRecordBytes, &text, &err)) {
            // Only the first unreadable record of a client is reported, and the run still counts,
            // just without recorded values.
            if (unreadable->empty()) *unreadable = "unreadable run record in snapshots/" + run->name + ": " + err;
        } else {
            run->recorded = true;
            for (const auto& line : splitAt(text, '\n'))
                if (line.size() <= proto::kMaxFieldBytes) readRecordLine(line, run);
        }
    }
    // A run its client reported as failed is never shown as good.
    if (run->result == "incomplete") run->complete = false;
    // rsync.stat is read only when the record is missing or gave no byte count, and only its first
    // "sent" line counts.
    if (run->recorded && run->bytes) return;
    if (platform::readFileAt(dir, proto::kStatFile, 4096, &text, nullptr))
        for (const auto& line : splitAt(text, '\n'))
            if (!run->bytes) run->bytes = sentBytes(line);
}

void scanClient(const Handle& base, const std::string& name, Client* c) {
    Handle dir, snaps;
    // A client whose area cannot be opened stays not present, with no runs.
    if (!platform::openDirAt(base, name, &dir, nullptr)) return;
    c->present = true;
    std::vector<std::string> names;
    std::string err;
    if (platform::entryAt(dir, proto::kSnapshots).kind == Kind::Dir &&
        (!platform::openDirAt(dir, proto::kSnapshots, &snaps, &err) || !platform::listHandle(snaps, &names, &err)))
        c->problem = "cannot read " + name + "/snapshots: " + err;
    std::vector<std::pair<int, Run>> found;
    for (const std::string& n : names) {
        Run run;
        int seq = 0;
        Handle snap;
        // Entries that are not snapshot names, or that cannot be opened as directories, are
        // skipped silently.
        if (!snapshotName(n, &run, &seq) || !platform::openDirAt(snaps, n, &snap, nullptr)) continue;
        readRun(snap, &run, &c->unreadable);
        found.emplace_back(seq, std::move(run));
    }
    // Oldest first; two runs of the same second are ordered by their sequence number.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return a.second.started != b.second.started ? a.second.started < b.second.started : a.first < b.first;
    });
    for (auto& f : found) c->runs.push_back(std::move(f.second));
    c->running = platform::entryAt(dir, proto::kLock).kind == Kind::File;
    platform::Entry current = platform::entryAt(dir, proto::kCurrent);
    // An unfinished current/ is only reported when no lock shows a run in progress, and then with
    // its modification time.
    if (!c->running && current.kind == Kind::Dir) c->unfinished = current.modified;
}

bool everArrived(const Handle& base, const std::string& name) {
    Handle dir;
    if (!platform::openDirAt(base, name, &dir, nullptr)) return false;
    // Any one of these entries shows that a client has reached this server, even if it has no
    // snapshot yet.
    for (const char* entry : {proto::kSnapshots, proto::kLatest, proto::kCurrent, proto::kLock})
        if (platform::entryAt(dir, entry).kind != Kind::Missing) return true;
    return false;
}

// A replica's state: when its copying last went well, and per client the
// newest copy against the primary's newest complete snapshot.
void readReplicaState(const Handle& base, const ServerConf& conf, Fleet* fleet) {
    std::string text;
    if (!platform::readFileAt(base, proto::kReplicaStateFile, 1 << 20, &text, nullptr)) return;
    const proto::ReplicaState state = proto::parseReplicaState(text);
    fleet->replica = {true, state.from, state.lastRun, state.lastOk, conf.replicateMaxlag, state.lastFailed};
    for (Client& c : fleet->clients) {
        auto it = state.clients.find(c.name);
        if (it == state.clients.end()) continue;
        c.replicaNewest = it->second.newest;
        proto::SnapshotName have, want;
        if (!proto::parseSnapshotName(it->second.primary, &want)) continue;
        auto wantAt = stampTime(want.stamp);
        auto haveAt = proto::parseSnapshotName(c.replicaNewest, &have) ? stampTime(have.stamp) : std::nullopt;
        // Example: a primary newest from 02:00 today and a replica copy from 02:00 yesterday give
        // 86400; a copy newer than the primary gives 0, and no copy at all gives the time since
        // the primary's snapshot.
        if (wantAt) c.replicaLag = haveAt ? std::max<std::int64_t>(0, *wantAt - *haveAt) : fleet->now - *wantAt;
    }
}

}  // namespace

void readRecordLine(const std::string& line, Run* run) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "version") run->version = value;
    else if (key == "result") run->result = value;
    else if (key == "files") run->files = number(value);
    else if (key == "changed") run->changed = number(value);
    else if (key == "bytes") run->bytes = number(value);
    else if (key == "busywaits") run->busyWaits = number(value);
    else if (key == "duration") {
        char* end = nullptr;
        double d = std::strtod(value.c_str(), &end);
        // The whole value must be a number from 0 up to (not including) 1e9; otherwise the
        // duration is left unset.
        if (!value.empty() && end && *end == '\0' && d >= 0 && d < 1e9) run->duration = d;
    }
}

std::optional<std::int64_t> sentBytes(const std::string& line) {
    size_t at = line.find("sent ");
    if (at == std::string::npos) return std::nullopt;
    std::string digits;
    // Example: "sent 1,234,567 bytes" collects "1234567"; commas and dots are dropped until the
    // next blank.
    for (size_t i = at + 5; i < line.size() && line[i] != ' '; ++i) {
        if (line[i] == ',' || line[i] == '.') continue;
        digits += line[i];
    }
    return number(digits);
}

bool scanFleet(const ServerConf& conf, Fleet* fleet, std::string* err) {
    Handle base;
    std::vector<std::string> names;
    if (!platform::openDirPath(fleet->backupdir, &base, err) || !platform::listHandle(base, &names, err)) {
        *err = "cannot read the backup directory " + fleet->backupdir + ": " + *err;
        return false;
    }
    // Sorting makes clients found on disk appear in name order; configured clients keep the order
    // of the configuration.
    std::sort(names.begin(), names.end());
    std::vector<std::string> wanted = conf.clients;
    if (wanted.empty()) {
        for (const std::string& name : names)
            if (proto::isClientName(name) && everArrived(base, name)) wanted.push_back(name);
    }
    for (const std::string& name : wanted) {
        Client c;
        c.name = name;
        // A client is expected only when the configuration names its clients; discovered ones are
        // not.
        c.expected = !conf.clients.empty();
        clientLimits(conf, name, &c.warnAge, &c.critAge);
        scanClient(base, name, &c);
        fleet->clients.push_back(std::move(c));
    }
    fleet->confProblems = conf.problems;
    readReplicaState(base, conf, fleet);
    return true;
}
