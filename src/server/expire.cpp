/*
 * Decides and carries out the retention of one client's snapshots. judgeSnapshots lists snapshots/
 * and, for each directory with a server-made name, records whether it holds the completion marker
 * and whether a reference link points at it. It then hands these facts, with each tag's policy, to
 * decideRetention. removeExpired removes each snapshot whose verdict is not keep, so it relies on
 * verdicts from judgeSnapshots.
 */
#include "server/expire.h"

#include <ctime>

#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "server/store.h"

namespace server {

namespace {

// Only names the server gives are looked at; any other directory stays.
bool serverMadeName(const std::string& name) {
    // Only ASCII letters, digits, '_', '.' and '-' are allowed: "a-b_c.1" passes, while ".x" and
    // "" fail.
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    return !name.empty() && name[0] != '.';
}

}  // namespace

std::string localStamp() { return platform::timeStamp(); }

std::string utcIso() {
    std::time_t t = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&t, &utc);
    char buf[32];
    // The format always yields 20 characters, which fit in the 32-byte buffer with the terminating
    // NUL.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buf;
}

// A stamp that does not parse yields 0.
std::int64_t stampNow() { return proto::stampSeconds(localStamp()).value_or(0); }

bool judgeSnapshots(const Area& area, const std::string& onlyTag, std::int64_t now, std::vector<Verdict>* verdicts,
                    std::string* err) {
    platform::Handle snapshots;
    std::vector<std::string> names;
    if (!platform::openDirAt(area.dir, proto::kSnapshots, &snapshots, err) ||
        !platform::listHandle(snapshots, &names, err))
        return false;
    std::vector<std::string> refs;
    for (const char* ref : proto::kReferences)
        if (auto to = platform::readLinkAt(area.dir, ref)) refs.push_back(*to);
    std::vector<SnapshotFacts> facts;
    for (const auto& name : names) {
        platform::Handle snap;
        // Entries that do not open as a directory are skipped, so they get no verdict and are
        // never removed.
        if (!serverMadeName(name) || !platform::openDirAt(snapshots, name, &snap, nullptr)) continue;
        SnapshotFacts f;
        f.name = name;
        f.complete = platform::entryAt(snap, proto::kMarker).kind == platform::Kind::File;
        for (const auto& r : refs)
            if (r == std::string(proto::kSnapshots) + "/" + name) f.referenced = true;
        facts.push_back(f);
    }
    *verdicts = decideRetention(facts, [&](const std::string& tag) { return policyOf(area.conf, tag); }, now, onlyTag);
    return true;
}

bool removeExpired(const Area& area, const std::vector<Verdict>& verdicts, std::string* err) {
    platform::Handle snapshots;
    if (!platform::openDirAt(area.dir, proto::kSnapshots, &snapshots, err)) return false;
    bool ok = true;
    for (const auto& v : verdicts) {
        std::string why;
        // Removal goes on after a failure; `err` keeps only the last failure.
        if (!v.keep && !removeSnapshotAt(snapshots, v.name, &why)) {
            *err = "cannot remove " + area.where(std::string(proto::kSnapshots) + "/" + v.name) + ": " + why;
            ok = false;
        }
    }
    return ok;
}

}  // namespace server
