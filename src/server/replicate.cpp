// dunfeld_replicate [-d BACKUPDIR] [-n] [--from [USER@]HOST[:DIR]] [CLIENT...]:
// on a replica, copies every complete snapshot of every client (or the ones
// named) that the replica lacks from its primary, oldest first, under the
// same names. The replica logs in to the primary: nothing on the primary can
// write to or remove from the replica, whose own retention decides what
// goes. Incomplete snapshots are not copied; a copy cut off goes on in the
// next run; a run with nothing new logs in once and changes nothing.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "protocol/replica.h"
#include "server/expire.h"
#include "server/replicacopy.h"
#include "server/replicalink.h"
#include "server/serverlog.h"
#include "server/steps.h"
#include "util/text.h"

namespace server {

namespace {

using platform::Handle;
using platform::Kind;

struct ReplicateOptions {
    std::string backupdir, from;
    bool dryRun = false;
    std::set<std::string> clients;
};

bool parseReplicate(const Args& args, ReplicateOptions* o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "-d" || a == "--from") && i + 1 < args.size()) (a == "-d" ? o->backupdir : o->from) = args[++i];
        else if (a == "-n" || a == "--dry-run") o->dryRun = true;
        else if (!a.empty() && a[0] == '-') return false;
        else o->clients.insert(a);
    }
    return true;
}

// CLIENT -> its complete snapshots on the primary, oldest first.
std::map<std::string, std::vector<std::string>> readCatalog(const std::string& text) {
    std::map<std::string, std::vector<std::string>> complete;
    for (const auto& line : splitAt(text, '\n')) {
        const size_t a = line.find(' '), b = line.rfind(' ');
        if (a == std::string::npos || a == b || line.substr(b + 1) != "complete") continue;
        const std::string client = line.substr(0, a), name = line.substr(a + 1, b - a - 1);
        proto::SnapshotName n;
        if (proto::isClientName(client) && proto::parseSnapshotName(name, &n)) complete[client].push_back(name);
    }
    return complete;
}

// The snapshots the replica holds of `client` (any it made, complete or not).
std::set<std::string> copiesOf(const Handle& base, const std::string& client) {
    std::set<std::string> names;
    Handle dir, snaps;
    std::vector<std::string> list;
    if (platform::openDirAt(base, client, &dir, nullptr) && platform::openDirAt(dir, proto::kSnapshots, &snaps, nullptr) &&
        platform::listHandle(snaps, &list, nullptr))
        for (const auto& n : list)
            if (platform::entryAt(snaps, n).kind == Kind::Dir) names.insert(n);
    return names;
}

// Copies what `client` lacks; false when one copy failed (the next run goes on).
bool replicateClient(const ReplicateOptions& o, const PrimaryLink& link, const std::string& client,
                     const std::vector<std::string>& primary, proto::ReplicaClient* state) {
    Area area;
    std::string err;
    if (!openBackupDir(o.backupdir, &area, &err) || !openClientDir(client, !o.dryRun, &area, &err)) {
        if (o.dryRun) area.client = client;
        else return failed(err), false;
    }
    state->primary = primary.empty() ? "" : primary.back();
    const std::set<std::string> have = area.dir.valid() ? copiesOf(area.base, client) : std::set<std::string>{};
    for (const auto& name : primary) {
        if (have.count(name)) {
            state->newest = name;
            continue;
        }
        if (o.dryRun) {
            std::printf("would copy %s/%s\n", client.c_str(), name.c_str());
            continue;
        }
        if (!copySnapshot(area, link, name, &err)) return failed("cannot copy " + client + "/" + name + ": " + err), false;
        std::printf("copied %s/%s\n", client.c_str(), name.c_str());
        std::fflush(stdout);
        state->newest = name;
    }
    // The replica's own policy, never the primary's, decides what goes.
    std::vector<Verdict> verdicts;
    if (!o.dryRun && !area.conf.pruneByTimer && area.conf.problems.empty() &&
        (!judgeSnapshots(area, "", stampNow(), &verdicts, &err) || !removeExpired(area, verdicts, &err)))
        note(err);
    return true;
}

void writeState(const Area& base, proto::ReplicaState state, bool ok) {
    state.lastRun = platform::calendarSeconds();
    state.lastFailed = !ok;
    std::string text;
    proto::ReplicaState before;
    if (platform::readFileAt(base.base, proto::kReplicaStateFile, 1 << 20, &text, nullptr))
        before = proto::parseReplicaState(text);
    state.lastOk = ok ? state.lastRun : before.lastOk;
    for (const auto& [name, c] : before.clients) state.clients.emplace(name, c);  // clients not asked this time
    std::string err;
    if (!platform::replaceFileAt(base.base, proto::kReplicaStateFile, ".replicate.state.new",
                                 proto::replicaStateText(state), 0644, &err))
        note("cannot write " + base.backupdir + "/" + proto::kReplicaStateFile + ": " + err);
}

}  // namespace

int replicateProgram(const Args& args) {
    ReplicateOptions o;
    if (!parseReplicate(args, &o))
        return failed("usage: " + programName() + " [-d BACKUPDIR] [-n] [--from [USER@]HOST[:DIR]] [CLIENT...]");
    if (o.backupdir.empty()) o.backupdir = platform::getEnv("HOME").value_or(".") + "/backup";
    Area base;
    std::string err;
    if (!openBackupDir(o.backupdir, &base, &err)) return failed(err);
    noteConfProblems(base);
    PrimarySource source;
    const std::string from = o.from.empty() ? base.conf.replicateFrom : o.from;
    if (from.empty()) return failed("no primary to copy from: set replicate.from in dunfeld.conf, or give --from");
    if (!proto::parseServerAddress(from, &source)) return failed("not a primary: " + from + " (need [USER@]HOST[:DIR])");
    if (source.dir.empty()) source.dir = "backup";
    // Two runs never copy at once.
    Handle lock;
    if (platform::entryAt(base.base, ".replicate.lock").kind == Kind::Missing)
        (void)platform::writeNewFileAt(base.base, ".replicate.lock", "", 0600, nullptr);
    if (!platform::openFileAt(base.base, ".replicate.lock", &lock, &err) || !platform::lockHandle(lock, 0, nullptr))
        return failed("another replication run is still going in " + o.backupdir);
    PrimaryLink link(source, base.conf.replicateIdentity);
    std::string catalog;
    proto::ReplicaState state;
    state.from = source.target + ":" + source.dir;
    if (!link.open(&err) || !link.run("catalog", &catalog, &err)) {
        if (!o.dryRun) writeState(base, state, false);
        return failed(err);
    }
    bool ok = true;
    for (const auto& [client, names] : readCatalog(catalog)) {
        if (!o.clients.empty() && !o.clients.count(client)) continue;
        ok = replicateClient(o, link, client, names, &state.clients[client]) && ok;
    }
    if (!o.dryRun) writeState(base, state, ok);
    return ok ? 0 : 1;
}

}  // namespace server
