// Retention as a function: a table of policies over one history of a year
// and more of nightly runs, each outcome compared with its golden file
// (QUELMERE_REGENERATE=1 writes them anew), and the rules that hold for
// every policy checked on each.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/platform.h"
#include "protocol/names.h"
#include "server/retention.h"

namespace {

const std::string kNow = "2026-12-14_09-00-00";
const std::int64_t kNowSecs = *proto::stampSeconds(kNow);

// 420 nights of the tag daily at 02:30, every 13th incomplete, a second run
// on some days, Sundays also weekly; latest is the newest, previous the one
// before, lastgood the newest complete; and a copy made by hand.
std::vector<SnapshotFacts> history() {
    std::vector<SnapshotFacts> all;
    for (int day = 420; day >= 0; --day) {
        const std::int64_t t = kNowSecs - 9 * 3600 + 2 * 3600 + 30 * 60 - std::int64_t(day) * 86400;
        const std::string stamp = proto::stampOf(t);
        all.push_back({proto::snapshotName(stamp, 1, "daily"), day % 13 != 5, false});
        if (day % 29 == 3) all.push_back({proto::snapshotName(stamp, 2, "daily"), true, false});
        if (((t / 86400) + 4) % 7 == 0) all.push_back({proto::snapshotName(stamp, 1, "weekly"), day % 17 != 0, false});
    }
    all.push_back({"manual-copy", true, false});
    // The references, as finishing leaves them.
    std::vector<SnapshotFacts*> daily;
    for (auto& s : all)
        if (s.name.find(".daily") != std::string::npos) daily.push_back(&s);
    std::sort(daily.begin(), daily.end(), [](auto* a, auto* b) { return a->name > b->name; });
    daily[0]->referenced = daily[1]->referenced = true;
    for (auto* s : daily)
        if (s->complete) {
            s->referenced = true;
            break;
        }
    return all;
}

struct Case {
    const char* name;
    const char* conf;
    const char* onlyTag;
};
const Case kCases[] = {
    {"count-1", "keep=1", ""},
    {"count-7", "", ""},
    {"count-30", "keep=30", ""},
    {"count-per-tag", "keep=3\nkeep.weekly=2", ""},
    {"count-minage", "keep=2\nminage=10d", ""},
    {"count-finished-daily", "keep=2", "daily"},
    {"count-finished-weekly", "keep=2", "weekly"},
    {"calendar-7d", "retain=7d", ""},
    {"calendar-7d-no-minage", "retain=7d\nminage=0", ""},
    {"calendar-7d-4w-12m", "retain=7d 4w 12m", ""},
    {"calendar-4w", "retain=4w\nminage=0", ""},
    {"calendar-12m", "retain=12m\nminage=0", ""},
    {"calendar-2y", "retain=2y\nminage=0", ""},
    {"calendar-3d-2w-2m-1y", "retain=3d2w2m1y\nminage=36h", ""},
    {"calendar-long-minage", "retain=2d\nminage=60d", ""},
    {"calendar-weekly-own", "retain=7d\nretain.weekly=8w", ""},
    {"calendar-weekly-count", "retain=14d\nkeep.weekly=3", ""},
    {"count-weekly-calendar", "keep=5\nretain.weekly=3m", ""},
    {"calendar-finished-daily", "retain=7d 4w", "daily"},
    {"calendar-finished-weekly", "retain=7d 4w", "weekly"},
    {"calendar-huge", "retain=9999d\nminage=0", ""},
};

std::string verdictsText(const std::vector<Verdict>& verdicts) {
    std::ostringstream out;
    int removed = 0;
    for (const auto& v : verdicts) {
        if (v.keep) out << v.name << "  " << v.reason << "\n";
        else ++removed;
    }
    out << "removed " << removed << " of " << verdicts.size() << "\n";
    return out.str();
}

void expectInvariants(const Case& c, const std::vector<SnapshotFacts>& in, const std::vector<Verdict>& out,
                      const ServerConf& conf) {
    ASSERT_EQ(out.size(), in.size()) << c.name << ": kept and removed are all";
    std::set<std::string> names;
    for (const auto& s : in) names.insert(s.name);
    std::string newestComplete;
    for (const auto& s : in)
        if (s.complete && s.name != "manual-copy" && s.name > newestComplete) newestComplete = s.name;
    for (const auto& v : out) {
        EXPECT_TRUE(names.count(v.name)) << c.name << " " << v.name;
        EXPECT_FALSE(v.reason.empty()) << c.name << " " << v.name;
        const auto& facts = *std::find_if(in.begin(), in.end(), [&](const auto& s) { return s.name == v.name; });
        proto::SnapshotName n;
        const bool dated = proto::parseSnapshotName(v.name, &n);
        if (v.keep) continue;
        EXPECT_FALSE(facts.referenced) << c.name << ": a reference went: " << v.name;
        EXPECT_NE(v.name, newestComplete) << c.name << ": the newest complete went";
        EXPECT_TRUE(dated) << c.name << ": a name without a date went: " << v.name;
        if (dated) {
            EXPECT_GE(kNowSecs - *proto::stampSeconds(n.stamp), policyOf(conf, n.tag).minage)
                << c.name << ": younger than minage went: " << v.name;
        }
    }
}

TEST(Retention, PoliciesKeepWhatTheirGoldenFilesSayAndNeverBreakTheRules) {
    const std::vector<SnapshotFacts> in = history();
    const bool regenerate = platform::getEnv("QUELMERE_REGENERATE").value_or("") == "1";
    for (const auto& c : kCases) {
        ServerConf conf = parseServerConf(c.conf, "dunfeld.conf");
        ASSERT_TRUE(conf.problems.empty()) << c.name;
        auto verdicts = decideRetention(in, [&](const std::string& tag) { return policyOf(conf, tag); }, kNowSecs,
                                        c.onlyTag);
        expectInvariants(c, in, verdicts, conf);
        const std::string got = verdictsText(verdicts);
        const std::string file = std::string(GOLDEN_DIR) + "/retention/" + c.name + ".txt";
        if (regenerate) {
            std::ofstream(file) << got;
            continue;
        }
        std::ifstream f(file);
        std::stringstream want;
        want << f.rdbuf();
        EXPECT_EQ(got, want.str()) << c.name << " (QUELMERE_REGENERATE=1 writes " << file << ")";
    }
}

// The rules one at a time, where a table of policies would hide them.
TEST(Retention, TheCalendarKeepsTheNewestCompleteOfEachPeriod) {
    std::vector<SnapshotFacts> in = {
        {"2026-12-13_02-30-00.daily", true, false},   {"2026-12-13_14-00-00.daily", false, false},
        {"2026-12-12_02-30-00.daily", true, false},   {"2026-12-12_02-30-00_2.daily", true, false},
        {"2026-12-07_02-30-00.daily", true, false},   {"2026-12-06_02-30-00.daily", true, false},
        {"2026-11-30_02-30-00.daily", true, false},
    };
    ServerConf conf = parseServerConf("retain=2d 2w\nminage=0", "f");
    auto out = decideRetention(in, [&](const std::string& t) { return policyOf(conf, t); }, kNowSecs);
    std::map<std::string, bool> kept;
    for (const auto& v : out) kept[v.name] = v.keep;
    EXPECT_TRUE(kept["2026-12-13_02-30-00.daily"]);    // the day's newest complete, the newest of all
    EXPECT_FALSE(kept["2026-12-13_14-00-00.daily"]);   // incomplete
    EXPECT_TRUE(kept["2026-12-12_02-30-00_2.daily"]);  // the second run of its day is the newer
    EXPECT_FALSE(kept["2026-12-12_02-30-00.daily"]);
    EXPECT_FALSE(kept["2026-12-07_02-30-00.daily"]);   // the Monday of the 13th's week
    EXPECT_TRUE(kept["2026-12-06_02-30-00.daily"]);    // the Sunday ending the week before
    EXPECT_FALSE(kept["2026-11-30_02-30-00.daily"]);   // that week's Monday
}

}  // namespace
