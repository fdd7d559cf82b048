/*
 * Decides, for each snapshot directory, whether it stays and why. decideRetention wraps each
 * SnapshotFacts in an Item holding its parsed name and stamp seconds. It sorts them undated first,
 * then dated oldest to newest, and fetches each dated tag's policy once. A pass from newest to
 * oldest marks what stays regardless of policy, applyPolicy marks what each policy keeps, and
 * every unmarked item gets a reason to go. Since keepFor records only the first reason, the order
 * of these passes decides which reason a kept snapshot reports.
 */
#include "server/retention.h"

#include <algorithm>
#include <map>

#include "protocol/names.h"

namespace {

// One snapshot being judged: secs stays 0 unless the name parses, and keep and reason are set only
// through keepFor.
struct Item {
    SnapshotFacts facts;
    proto::SnapshotName name;
    bool dated = false;
    std::int64_t secs = 0;
    bool keep = false;
    std::string reason;
};

// The first reason given wins and later calls only confirm keep, so a snapshot kept as referenced
// still says so after a policy also keeps it.
void keepFor(Item& it, const std::string& why) {
    if (!it.keep) it.reason = why;
    it.keep = true;
}

// The period a stamp falls in: its day, month, year, or the Monday of its week.
std::string periodOf(char unit, const Item& it) {
    switch (unit) {
        case 'd': return it.name.stamp.substr(0, 10);
        case 'm': return it.name.stamp.substr(0, 7);
        case 'y': return it.name.stamp.substr(0, 4);
        default: {
            // Floor division, so a stamp before the epoch lands on its own day: secs -1 gives (-1
            // - 86399) / 86400 = -1, not 0.
            std::int64_t days = it.secs >= 0 ? it.secs / 86400 : (it.secs - 86399) / 86400;
            // Day 0 of the epoch is a Thursday, so ((days + 3) % 7 + 7) % 7 counts the days since
            // Monday, and the + 7 keeps it non-negative for negative days; days 0 gives 3, so the
            // stamp of day -3, a Monday, is returned.
            return proto::stampOf((days - ((days + 3) % 7 + 7) % 7) * 86400).substr(0, 10);
        }
    }
}

const char* unitName(char unit) {
    switch (unit) {
        case 'd': return "day";
        case 'w': return "week";
        case 'm': return "month";
        default: return "year";
    }
}

void applyPolicy(std::vector<Item>& items, const std::string& tag, const RetentionPolicy& p) {
    if (!p.calendar) {
        int count = 0;
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (it->dated && it->facts.complete && it->name.tag == tag && count++ < p.keep)
                keepFor(*it, "one of the newest " + std::to_string(p.keep) + " complete (" + p.text + ")");
        return;
    }
    for (auto [want, unit] : p.periods) {
        int count = 0;
        std::string last;
        // The walk stops as soon as want periods have a keeper, so older snapshots are not visited
        // for this unit.
        for (auto it = items.rbegin(); it != items.rend() && count < want; ++it) {
            if (!it->dated || !it->facts.complete || it->name.tag != tag) continue;
            std::string period = periodOf(unit, *it);
            // Same period as the snapshot just kept, which is newer, so this one is not the newest
            // of its period.
            if (period == last) continue;
            last = period;
            ++count;
            keepFor(*it, std::string("the newest complete of its ") + unitName(unit) + " (" + p.text + ")");
        }
    }
}

}  // namespace

std::vector<Verdict> decideRetention(const std::vector<SnapshotFacts>& snapshots,
                                     const std::function<RetentionPolicy(const std::string& tag)>& policyOf,
                                     std::int64_t now, const std::string& onlyTag) {
    std::vector<Item> items;
    for (const auto& s : snapshots) {
        Item it;
        it.facts = s;
        // A name that does not parse leaves dated false, and such a directory is kept below
        // whatever its age or policy.
        it.dated = proto::parseSnapshotName(s.name, &it.name);
        // A stamp that cannot be read counts as second 0.
        if (it.dated) it.secs = proto::stampSeconds(it.name.stamp).value_or(0);
        items.push_back(std::move(it));
    }
    // Undated items sort first, by directory name; dated ones run oldest first, since
    // newerFirst(b, a) puts a before a newer b. The verdicts therefore come oldest first, and the
    // passes below walk in reverse to meet the newest first.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.dated != b.dated) return !a.dated;
        if (!a.dated) return a.facts.name < b.facts.name;
        return proto::newerFirst(b.name, a.name);
    });
    // Each dated tag's policy is asked for once, even when onlyTag limits pruning to one tag.
    std::map<std::string, RetentionPolicy> policies;
    for (const auto& it : items)
        if (it.dated && !policies.count(it.name.tag)) policies[it.name.tag] = policyOf(it.name.tag);

    bool newest = false;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        if (!it->dated) {
            keepFor(*it, "its name carries no server date");
            continue;
        }
        if (it->facts.referenced) keepFor(*it, "latest, previous or lastgood points at it");
        if (now - it->secs < policies[it->name.tag].minage) keepFor(*it, "younger than minage");
        // Incomplete snapshots stop here: they can still be kept as referenced or young, but never
        // as the newest or as another tag's.
        if (!it->facts.complete) continue;
        // newest is set after the first complete snapshot of any tag, counting from the newest, so
        // exactly that one gets this reason.
        if (!newest) keepFor(*it, "the newest complete snapshot");
        newest = true;
        // With onlyTag set, complete snapshots of other tags are kept here, and applyPolicy below
        // runs only for onlyTag.
        if (!onlyTag.empty() && it->name.tag != onlyTag) keepFor(*it, "of another tag");
    }
    for (const auto& [tag, policy] : policies)
        if (onlyTag.empty() || tag == onlyTag) applyPolicy(items, tag, policy);

    std::vector<Verdict> out;
    for (const auto& it : items) {
        std::string why = it.reason;
        // Undated items are always kept by now, so an unkept item is either complete and outside
        // its tag's policy or simply incomplete.
        if (!it.keep) why = it.facts.complete ? "beyond its tag's policy (" + policies[it.name.tag].text + ")" : "incomplete";
        out.push_back({it.facts.name, it.keep, why});
    }
    return out;
}
