// What a replica knows of its copies: the state file dunfeld_replicate
// writes in the replica's backup directory after each run, which the
// replica's report reads.
//
//   BACKUPDIR/.replicate.state
//     from=backup@primary:backup        where the copies come from
//     lastrun=1797206400 result=ok       when the last run ended, and how
//     lastok=1797206400                  when a run last ended well
//     client=pc1 newest=STAMP.TAG primary=STAMP.TAG   per client: the newest
//                                        copy and the primary's newest complete
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace proto {

inline constexpr const char* kReplicaStateFile = ".replicate.state";

struct ReplicaClient {
    std::string newest;   // the newest snapshot copied, "" for none
    std::string primary;  // the primary's newest complete snapshot
};

struct ReplicaState {
    std::string from;
    std::int64_t lastRun = 0, lastOk = 0;
    bool lastFailed = false;
    std::map<std::string, ReplicaClient> clients;
};

std::string replicaStateText(const ReplicaState& s);
ReplicaState parseReplicaState(const std::string& text);

}  // namespace proto
