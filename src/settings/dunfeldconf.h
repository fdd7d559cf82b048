// BACKUPDIR/dunfeld.conf, the backup server's settings: one row per key for
// the server's steps and the fleet report alike, each with its default, its
// check and the line the manual shows. A mistake never stops a backup: the
// key keeps its default, the mistake is named (by each step, the client's
// check and the report), and no snapshot is removed until it is mended.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How many snapshots of a tag to keep: the newest `keep` complete ones, or
// by the calendar (the newest complete one of each of the last N days,
// weeks, months, years that have one); none younger than `minage` goes.
struct RetentionPolicy {
    bool calendar = false;
    int keep = 7;
    std::vector<std::pair<int, char>> periods;  // {7,'d'}, {4,'w'}, ...
    std::int64_t minage = 0;                    // seconds
    std::string text;                           // as written, for messages
};

struct ServerConf {
    // The server's steps.
    int keep = 7;
    std::string retain;                   // calendar policy for every tag, "" for none
    std::optional<std::int64_t> minage;   // seconds; 7 days with a calendar by default
    std::map<std::string, std::string> keepOf, retainOf;  // keep.TAG, retain.TAG
    int minfree = 5;                      // percent of space and of inodes
    bool pruneByTimer = false;            // prune=timer
    int staleHours = 6;
    bool subvolumes = true;
    int maxruns = 0;                      // 0: no limit
    bool confine = true;                  // the client's rsync in a sandbox of its own area
    // The fleet report.
    std::int64_t maxage = 26 * 3600, maxageCrit = 3 * 86400;
    std::map<std::string, std::int64_t> maxageOf, maxageCritOf;  // per client
    std::vector<std::string> clients;
    std::string smtpserver, smtpsender = "backup", smtpuser, smtppasswordfile;
    std::string reportmail, reportprometheus, reporthtml;
    // A replica: where its copies come from, the key it logs in with there,
    // and how far behind the primary it may fall before the report warns.
    std::string replicateFrom, replicateIdentity;
    std::int64_t replicateMaxlag = 36 * 3600;

    // "FILE:LINE: what": each mistake, in the order of the file.
    std::vector<std::string> problems;
};

// From the file's text; `file` names it in the problems.
ServerConf parseServerConf(const std::string& text, const std::string& file);
// The policy of `tag`: its own line wins over the general one, a calendar
// over a count.
RetentionPolicy policyOf(const ServerConf& conf, const std::string& tag);
// The age limits of one client: its own where set, never a critical age
// below the warning age.
void clientLimits(const ServerConf& conf, const std::string& client, std::int64_t* warn, std::int64_t* crit);
// "7d 4w 12m": blanks allowed, each count with d, w, m or y.
bool parseCalendar(const std::string& text, std::vector<std::pair<int, char>>* periods);

// The keys as the manual lists them: "keep.TAG" for a key of one tag.
struct ServerKey {
    const char* key;
    const char* manual;  // the line the manual shows, after the key
};
const std::vector<ServerKey>& serverKeys();

// Said after each problem, by the steps and the report.
inline constexpr const char* kProblemConsequence = "no snapshot is removed until dunfeld.conf is mended";
