// dunfeld_prune [-n] [-v] BACKUPDIR [CLIENT...]: removes the snapshots the
// retention policies of dunfeld.conf let go, for every client or the ones
// named, each under the same lock as its backup steps. The server's timer
// runs it as the backup account; with prune=timer it alone removes
// snapshots. -n says what would go and removes nothing; -v also says why
// each kept snapshot stays.
#include <algorithm>
#include <cstdio>

#include "protocol/layout.h"
#include "protocol/names.h"
#include "server/expire.h"
#include "server/lock.h"
#include "server/serverlog.h"
#include "server/steps.h"

namespace server {

namespace {

struct PruneOptions {
    bool dryRun = false, verbose = false;
    std::int64_t now = 0;
    std::string backupdir;
    std::vector<std::string> clients;
};

bool parsePrune(const Args& args, PruneOptions* o) {
    size_t i = 0;
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
        if (args[i] == "-n" || args[i] == "--dry-run") o->dryRun = true;
        else if (args[i] == "-v" || args[i] == "--verbose") o->verbose = true;
        else if (args[i] == "--now" && i + 1 < args.size()) {
            // Another day's clock: "YYYY-MM-DD hh:mm[:ss]" or a stamp.
            std::string t = args[++i];
            for (char& c : t)
                if (c == ' ' || c == 'T') c = '_';
                else if (c == ':') c = '-';
            if (t.size() == 16) t += "-00";
            auto secs = proto::stampSeconds(t);
            if (!secs) return false;
            o->now = *secs;
        } else if (args[i] == "--") { ++i; break; }
        else return false;
    }
    if (i >= args.size()) return false;
    o->backupdir = args[i++];
    o->clients.assign(args.begin() + long(i), args.end());
    return true;
}

std::vector<std::string> everyClient(const Area& base) {
    std::vector<std::string> names, clients;
    if (!platform::listHandle(base.base, &names, nullptr)) return clients;
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        platform::Handle dir, snaps;
        if (proto::isClientName(n) && openSub(base.base, n, &dir) && openSub(dir, proto::kSnapshots, &snaps))
            clients.push_back(n);
    }
    return clients;
}

bool pruneClient(const PruneOptions& o, const std::string& client) {
    Area area;
    std::string err;
    if (!openBackupDir(o.backupdir, &area, &err) || !openClientDir(client, false, &area, &err)) return failed(err), false;
    platform::Handle guard;
    std::vector<Verdict> verdicts;
    if (!guardClient(area, &guard, &err) || !judgeSnapshots(area, "", o.now ? o.now : stampNow(), &verdicts, &err)) {
        note(platform::entryAt(area.dir, proto::kSnapshots).kind == platform::Kind::Missing
                 ? "there are no snapshots of " + client + " in " + o.backupdir
                 : err);
        return false;
    }
    for (const auto& v : verdicts) {
        const std::string what = client + "/" + proto::kSnapshots + "/" + v.name;
        if (!v.keep) std::printf("%s %s: %s\n", o.dryRun ? "would remove" : "removing", what.c_str(), v.reason.c_str());
        else if (o.verbose) std::printf("keeping %s: %s\n", what.c_str(), v.reason.c_str());
    }
    std::fflush(stdout);
    if (o.dryRun) return true;
    if (!removeExpired(area, verdicts, &err)) return failed(err), false;
    return true;
}

}  // namespace

int pruneProgram(const Args& args) {
    PruneOptions o;
    if (!parsePrune(args, &o)) return failed("usage: " + programName() + " [-n] [-v] [--now TIME] BACKUPDIR [CLIENT...]");
    Area base;
    std::string err;
    if (!openBackupDir(o.backupdir, &base, &err)) return failed(err);
    if (!base.conf.problems.empty()) {
        noteConfProblems(base);
        if (!o.dryRun) return 1;
    }
    if (o.clients.empty()) o.clients = everyClient(base);
    int status = 0;
    for (const auto& client : o.clients) {
        if (std::string p = clientNameProblem(client); !p.empty()) {
            status = failed(p);
            continue;
        }
        // One client that fails stops none of the others.
        if (!pruneClient(o, client)) status = 1;
    }
    return status;
}

}  // namespace server
