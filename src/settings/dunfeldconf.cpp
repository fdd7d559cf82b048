/*
 * Parses the server's dunfeld.conf into a ServerConf and derives each tag's retention policy and
 * each client's age limits from it. parseServerConf reads key=value lines and finds each key's Row
 * in one static table, either by an exact key or by a prefix followed by a tag or client name. The
 * row's function then validates and stores the value. Each bad line adds a message to problems
 * instead of stopping the parse. The same table feeds serverKeys, so the keys listed and the keys
 * parsed come from one list.
 */
#include "settings/dunfeldconf.h"

#include <functional>

#include "protocol/names.h"
#include "util/text.h"

namespace {

// A whole number of at most six digits (leading zeros allowed).
std::optional<int> whole(const std::string& v) {
    // Digits only, so signs, spaces and an empty string fail. Leading zeros are stripped before
    // the length check: 0000012 gives 12 and 000 gives 0, while seven significant digits fail,
    // which keeps stoi within range.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    size_t b = v.find_first_not_of('0');
    std::string digits = b == std::string::npos ? "0" : v.substr(b);
    if (digits.size() > 6) return std::nullopt;
    return std::stoi(digits);
}

// "N" days, "Nd" or "Nh".
std::optional<std::int64_t> minageSeconds(const std::string& v) {
    if (v.empty()) return std::nullopt;
    const char unit = v.back();
    // A trailing d or h picks the unit and a bare number means days: 36h gives 129600, 7 gives
    // 604800, and 0 is accepted.
    if (unit == 'd' || unit == 'h') {
        auto n = whole(v.substr(0, v.size() - 1));
        if (!n) return std::nullopt;
        return std::int64_t(*n) * (unit == 'd' ? 86400 : 3600);
    }
    auto n = whole(v);
    if (!n) return std::nullopt;
    return std::int64_t(*n) * 86400;
}

// "90m", "26h", "3d", "2w".
std::optional<std::int64_t> ageSeconds(const std::string& v) {
    if (v.size() < 2) return std::nullopt;
    auto n = whole(v.substr(0, v.size() - 1));
    // Unlike minage, zero and a missing unit fail: 0h and 90 are rejected, while 90m gives 5400.
    if (!n || *n <= 0) return std::nullopt;
    switch (v.back()) {
        case 'm': return std::int64_t(*n) * 60;
        case 'h': return std::int64_t(*n) * 3600;
        case 'd': return std::int64_t(*n) * 86400;
        case 'w': return std::int64_t(*n) * 7 * 86400;
        default: return std::nullopt;
    }
}

std::vector<std::string> words(const std::string& value) {
    std::vector<std::string> out;
    std::string word;
    // The appended space flushes the last word. Spaces, tabs and commas all separate, and runs of
    // them give no empty words, so "a, b" gives a and b.
    for (char c : value + " ") {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// One key's row: `suffix` is what follows a key of one tag or client
// ("weekly" in keep.weekly); `why` says what a bad value needs.
using Apply = std::function<bool(const std::string& suffix, const std::string& value, ServerConf* c, std::string* why)>;
// A table entry: manual is the text serverKeys hands out, and apply validates one value and stores
// it in the ServerConf.
struct Row {
    const char* key;      // "keep.TAG": a prefix "keep." and a suffix
    const char* manual;
    Apply apply;
};

// Sets why only on failure, so rows chain need(...) && (store, true), and the store is never
// reached when the check fails.
bool need(bool ok, std::string* why, const char* what) {
    if (!ok) *why = what;
    return ok;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"retain", "the calendar policy: the newest complete snapshot of each of the last N days, weeks, months and years that have one (7d 4w 12m)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             // p is thrown away: only the text is stored, and policyOf parses it again.
             std::vector<std::pair<int, char>> p;
             return need(parseCalendar(v, &p), why, "needs counts of days, weeks, months and years, like 7d 4w 12m") &&
                    (c->retain = v, true);
         }},
        {"retain.TAG", "the calendar policy of one tag",
         [](const std::string& tag, const std::string& v, ServerConf* c, std::string* why) {
             std::vector<std::pair<int, char>> p;
             return need(parseCalendar(v, &p), why, "needs counts of days, weeks, months and years, like 7d 4w 12m") &&
                    (c->retainOf[tag] = v, true);
         }},
        {"keep", "the count policy: the newest N complete snapshots (7, without retain)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             auto n = whole(v);
             // The && stops before *n is read when n is empty.
             return need(n && *n >= 1, why, "needs a whole number of at least 1") && (c->keep = *n, true);
         }},
        {"keep.TAG", "the count policy of one tag",
         [](const std::string& tag, const std::string& v, ServerConf* c, std::string* why) {
             auto n = whole(v);
             // Stored as a digit string, which policyOf turns back into a number with stoi.
             return need(n && *n >= 1, why, "needs a whole number of at least 1") &&
                    (c->keepOf[tag] = std::to_string(*n), true);
         }},
        {"minage", "no snapshot younger than this is removed: days, or Nd or Nh (7d with retain, none with keep)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             auto s = minageSeconds(v);
             // Stored only when given, so policyOf can tell an unset minage from 0 and choose its
             // own default.
             return need(s.has_value(), why, "needs days or hours, like 7d or 36h") && (c->minage = *s, true);
         }},
        {"prune", "finish: a finished run removes what its tag's policy lets go; timer: only dunfeld_prune does",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             return need(v == "finish" || v == "timer", why, "is finish or timer") && (c->pruneByTimer = v == "timer", true);
         }},
        {"minfree", "percent of the space and of the inodes a run must find free (5)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             // One trailing percent sign is allowed: 5% and 5 both give 5, and values over 100
             // fail.
             auto n = whole(!v.empty() && v.back() == '%' ? v.substr(0, v.size() - 1) : v);
             return need(n && *n <= 100, why, "needs a percentage from 0 to 100") && (c->minfree = *n, true);
         }},
        {"stale_hours", "a dead run's lock is taken over after this many hours without a step (6)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             auto n = whole(v);
             return need(n.has_value(), why, "needs a whole number of hours") && (c->staleHours = *n, true);
         }},
        {"subvolumes", "1: snapshots are btrfs subvolumes where the file system allows; 0: hard links everywhere (1)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             auto n = whole(v);
             // Any whole number other than 0 turns subvolumes on, whereas confine accepts only 0
             // or 1.
             return need(n.has_value(), why, "is 0 or 1") && (c->subvolumes = *n != 0, true);
         }},
        {"maxruns", "at most this many clients' runs at once; the others are told the server is busy (0: no limit)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             auto n = whole(v);
             return need(n.has_value(), why, "needs a whole number") && (c->maxruns = *n, true);
         }},
        {"confine", "1: each client's rsync sees only that client's directory (needs bubblewrap); 0: no sandbox (1)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             return need(v == "0" || v == "1", why, "is 0 or 1") && (c->confine = v == "1", true);
         }},
        {"maxage", "the report warns when a client's last complete snapshot is older (26h)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             auto s = ageSeconds(v);
             return need(s.has_value(), why, "needs a duration such as 26h, 3d or 90m") && (c->maxage = *s, true);
         }},
        {"maxage.crit", "critical from this age (3d)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             auto s = ageSeconds(v);
             return need(s.has_value(), why, "needs a duration such as 26h, 3d or 90m") && (c->maxageCrit = *s, true);
         }},
        {"maxage.crit.CLIENT", "one client's critical age",
         [](const std::string& client, const std::string& v, ServerConf* c, std::string* why) {
             auto s = ageSeconds(v);
             return need(s.has_value(), why, "needs a duration such as 26h, 3d or 90m") &&
                    (c->maxageCritOf[client] = *s, true);
         }},
        {"maxage.CLIENT", "one client's warning age",
         [](const std::string& client, const std::string& v, ServerConf* c, std::string* why) {
             auto s = ageSeconds(v);
             return need(s.has_value(), why, "needs a duration such as 26h, 3d or 90m") &&
                    (c->maxageOf[client] = *s, true);
         }},
        {"clients", "the clients expected; one that never arrived is critical (default: every client that ever arrived)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             // Every name is checked before any is stored, so a list with one bad name leaves
             // clients as it was.
             for (const auto& name : words(v))
                 if (!proto::isClientName(name)) {
                     *why = "names a client '" + name + "' that cannot be a directory of the backup directory";
                     return false;
                 }
             c->clients = words(v);
             return true;
         }},
        {"smtpserver", "the report's SMTP server, HOST or HOST:PORT",
         [](const std::string&, const std::string& v, ServerConf* c, std::string*) { return c->smtpserver = v, true; }},
        {"smtpsender", "the report's sender (backup)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string*) { return c->smtpsender = v, true; }},
        {"smtpuser", "the account the report's mail logs in as, after STARTTLS",
         [](const std::string&, const std::string& v, ServerConf* c, std::string*) { return c->smtpuser = v, true; }},
        {"smtppasswordfile", "the file holding that account's password (the backup account's own, mode 600)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string*) {
             return c->smtppasswordfile = v, true;
         }},
        {"reportmail", "where --outputs mails the report when anything is warning or worse",
         [](const std::string&, const std::string& v, ServerConf* c, std::string*) {
             // Addresses are rejoined with single spaces, commas included: "a,b  c" becomes "a b
             // c".
             return c->reportmail = join(words(v), " "), true;
         }},
        {"reportprometheus", "the file --outputs writes for node_exporter's textfile collector",
         [](const std::string&, const std::string& v, ServerConf* c, std::string*) {
             return c->reportprometheus = v, true;
         }},
        {"reporthtml", "the page --outputs writes",
         [](const std::string&, const std::string& v, ServerConf* c, std::string*) { return c->reporthtml = v, true; }},
        {"replicate.from", "a replica's primary: [USER@]HOST[:BACKUPDIR], whose finished snapshots dunfeld_replicate copies",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             // Rejects an empty value, a leading dash, whitespace, quotes, backslashes and the
             // characters ; & | $ and backquote.
             return need(!v.empty() && v[0] != '-' && v.find_first_of(" \t'\"\\;&|$`") == std::string::npos, why,
                         "needs [USER@]HOST[:BACKUPDIR]") &&
                    (c->replicateFrom = v, true);
         }},
        {"replicate.identity", "the private key a replica logs in to its primary with (default: the account's own)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string*) {
             return c->replicateIdentity = v, true;
         }},
        {"replicate.maxlag", "the report warns when a replica's copies fall this far behind its primary (36h)",
         [](const std::string&, const std::string& v, ServerConf* c, std::string* why) {
             auto s = ageSeconds(v);
             return need(s.has_value(), why, "needs a duration such as 36h or 2d") && (c->replicateMaxlag = *s, true);
         }},
    };
    return table;
}

// The row for `key` and the suffix after its prefix; the exact keys first.
const Row* rowOf(const std::string& key, std::string* suffix) {
    // Exact keys are tried first, so maxage.crit matches its own row, not maxage.CLIENT with a
    // client named crit.
    for (const Row& r : rows())
        if (key == r.key) return suffix->clear(), &r;
    for (const Row& r : rows()) {
        std::string pattern = r.key;
        size_t dot = pattern.rfind('.');
        // Only patterns ending in .TAG or .CLIENT take a suffix.
        if (dot == std::string::npos || (pattern.substr(dot + 1) != "TAG" && pattern.substr(dot + 1) != "CLIENT")) continue;
        std::string prefix = pattern.substr(0, dot + 1);
        // The key must be longer than the prefix, so "keep." alone has no suffix and is reported
        // as unknown.
        if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = key.substr(prefix.size());
        bool ok = pattern.substr(dot + 1) == "TAG" ? proto::isTag(rest) : proto::isClientName(rest);
        // A key under maxage.crit. that the maxage.crit.CLIENT row did not accept is never read as
        // maxage. followed by a client named crit.something.
        if (!ok || (prefix == "maxage." && rest.rfind("crit.", 0) == 0)) continue;
        *suffix = rest;
        return &r;
    }
    return nullptr;
}

}  // namespace

// Whitespace is removed first, so "7d 4w" and "7d4w" agree, but a comma fails. Each item is 1 to 4
// digits followed by d, w, m or y. Digits with no unit, any other character, and empty text all
// fail. "7d 4w 12m" gives (7,d), (4,w), (12,m); repeated units and counts of 0 are kept as they
// are.
bool parseCalendar(const std::string& text, std::vector<std::pair<int, char>>* periods) {
    std::string t;
    for (char c : text)
        if (c != ' ' && c != '\t') t += c;
    periods->clear();
    size_t i = 0;
    while (i < t.size()) {
        size_t j = i;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
        if (j == i || j - i > 4 || j >= t.size()) return false;
        char unit = t[j];
        if (unit != 'd' && unit != 'w' && unit != 'm' && unit != 'y') return false;
        periods->emplace_back(std::stoi(t.substr(i, j - i)), unit);
        i = j + 1;
    }
    return !periods->empty();
}

ServerConf parseServerConf(const std::string& text, const std::string& file) {
    ServerConf conf;
    int n = 0;
    // n counts every line, blank and comment lines included, so messages give the file's own line
    // numbers.
    for (const std::string& raw : splitAt(text, '\n')) {
        ++n;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = file + ":" + std::to_string(n) + ": ";
        // Only the first = splits the line, so a value may itself contain =.
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            conf.problems.push_back(where + "expected key=value");
            continue;
        }
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1)), suffix, why;
        const Row* row = rowOf(key, &suffix);
        // A later line for the same key overwrites the earlier value, since each row assigns its
        // field.
        if (!row) conf.problems.push_back(where + "unknown setting '" + key + "'");
        else if (!row->apply(suffix, value, &conf, &why)) conf.problems.push_back(where + key + " " + why);
    }
    return conf;
}

// Precedence: retain.TAG, then keep.TAG, then the global retain, then the global keep. A calendar
// policy's minage defaults to 7 days and a count policy's to 0. Example: with retain=7d 4w and
// keep.db=3, tag db gets keep=3 with minage 0 unless minage is set, and every other tag gets the
// calendar.
RetentionPolicy policyOf(const ServerConf& conf, const std::string& tag) {
    RetentionPolicy p;
    std::string text;
    if (auto r = conf.retainOf.find(tag); r != conf.retainOf.end()) text = r->second;
    else if (auto k = conf.keepOf.find(tag); k != conf.keepOf.end()) p.keep = std::stoi(k->second);
    else if (!conf.retain.empty()) text = conf.retain;
    else p.keep = conf.keep;
    if (!text.empty() && parseCalendar(text, &p.periods)) {
        p.calendar = true;
        p.text = text;
        p.minage = conf.minage.value_or(7 * 86400);
    } else {
        p.text = "keep=" + std::to_string(p.keep);
        p.minage = conf.minage.value_or(0);
    }
    return p;
}

// A client's own warning and critical ages override the global ones separately. A critical age
// below the warning age is raised to it, so 3d warn with 1d crit gives crit 3d.
void clientLimits(const ServerConf& conf, const std::string& client, std::int64_t* warn, std::int64_t* crit) {
    auto w = conf.maxageOf.find(client);
    auto c = conf.maxageCritOf.find(client);
    *warn = w != conf.maxageOf.end() ? w->second : conf.maxage;
    *crit = c != conf.maxageCritOf.end() ? c->second : conf.maxageCrit;
    if (*crit < *warn) *crit = *warn;
}

const std::vector<ServerKey>& serverKeys() {
    // Built once from the rows table, in its order, with only each row's key pattern and manual
    // text.
    static const std::vector<ServerKey> keys = [] {
        std::vector<ServerKey> k;
        for (const Row& r : rows()) k.push_back({r.key, r.manual});
        return k;
    }();
    return keys;
}
