/*
 * Writes and reads the replica's state file, each line starting with its key and holding
 * blank-separated KEY=VALUE words. The parser picks words by key, so their order on a line does
 * not matter.
 */
#include "protocol/replica.h"

#include <sstream>

namespace proto {

namespace {

// The value of `key=` among the blank-separated words of `line`.
std::string wordValue(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    for (std::string w; words >> w;)
        if (w.compare(0, key.size() + 1, key + "=") == 0) return w.substr(key.size() + 1);
    return "";
}

std::int64_t number(const std::string& text) {
    // At most 18 digits, so std::stoll cannot overflow; anything else reads as 0.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoll(text);
}

}  // namespace

std::string replicaStateText(const ReplicaState& s) {
    std::string t = "from=" + s.from + "\n";
    t += "lastrun=" + std::to_string(s.lastRun) + " result=" + (s.lastFailed ? "failed" : "ok") + "\n";
    t += "lastok=" + std::to_string(s.lastOk) + "\n";
    // Clients come out in the map's order, sorted by name.
    for (const auto& [name, c] : s.clients)
        t += "client=" + name + " newest=" + c.newest + " primary=" + c.primary + "\n";
    return t;
}

ReplicaState parseReplicaState(const std::string& text) {
    ReplicaState s;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // from= keeps the whole rest of the line, not one word.
        if (line.rfind("from=", 0) == 0) s.from = line.substr(5);
        else if (line.rfind("lastrun=", 0) == 0) {
            s.lastRun = number(wordValue(line, "lastrun"));
            // A missing or unknown result counts as failed; only "ok" does not.
            s.lastFailed = wordValue(line, "result") != "ok";
        } else if (line.rfind("lastok=", 0) == 0) {
            s.lastOk = number(wordValue(line, "lastok"));
        } else if (line.rfind("client=", 0) == 0) {
            const std::string name = wordValue(line, "client");
            // A line without a client name is skipped; a repeated name keeps its last line.
            if (!name.empty()) s.clients[name] = {wordValue(line, "newest"), wordValue(line, "primary")};
        }
    }
    return s;
}

}  // namespace proto
