/*
 * Builds the JSON report by joining strings. renderJson writes the fleet's fields, then one object
 * per client from clientJson in the fleet's order. Each client object ends in its runs, oldest
 * first, from runJson. A replica object follows only when the fleet is a replica. Strings pass
 * through quoted, times are written by isoLocal as quoted strings, and absent numbers or times
 * become null.
 */
#include <cstdio>

#include "report/render.h"
#include "report/reporttime.h"

namespace {

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

std::string num(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "null"; }
// Three decimals: 12.5 becomes "12.500".
std::string num(const std::optional<double>& v) {
    if (!v) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", *v);
    return buf;
}
std::string when(const std::optional<std::int64_t>& t) { return t ? quoted(isoLocal(*t)) : "null"; }

std::string runJson(const Run& r) {
    // An empty version is written as null rather than as an empty string.
    return "{\"name\": " + quoted(r.name) + ", \"tag\": " + quoted(r.tag) + ", \"started\": " +
           quoted(isoLocal(r.started)) + ", \"complete\": " + (r.complete ? "true" : "false") +
           ", \"recorded\": " + (r.recorded ? "true" : "false") + ", \"version\": " +
           (r.version.empty() ? "null" : quoted(r.version)) + ", \"files\": " + num(r.files) +
           ", \"changed\": " + num(r.changed) + ", \"bytes\": " + num(r.bytes) + ", \"duration\": " +
           num(r.duration) + ", \"own_bytes\": " + num(r.ownBytes) +
           ", \"busy_waits\": " + num(r.busyWaits) + "}";
}

std::string clientJson(const Client& c, const Fleet& f) {
    const Run* good = c.lastComplete();
    const Run* last = c.lastRun();
    std::optional<std::int64_t> goodAt, age;
    // goodAt and age are set together or not at all, so a client without a complete run has null
    // for both. With now 1000 and started 400, age is 600.
    if (good) goodAt = good->started, age = f.now - good->started;
    std::string s = "    {\"client\": " + quoted(c.name) + ", \"state\": " + quoted(stateName(c.state)) +
                    ", \"reason\": " + quoted(c.reason) + ",\n     \"last_complete\": " + when(goodAt) +
                    ", \"age_seconds\": " + num(age) + ", \"last_attempt\": " + when(c.lastAttempt()) +
                    ", \"last_result\": " + quoted(lastResult(c)) + ", \"failed_in_row\": " +
                    std::to_string(c.failedInRow) + ",\n     \"files\": " +
                    num(last ? last->files : std::nullopt) + ", \"bytes\": " + num(last ? last->bytes : std::nullopt) +
                    ", \"duration\": " + num(last ? last->duration : std::nullopt) + ", \"snapshots\": " +
                    std::to_string(c.runs.size()) + ", \"running\": " + (c.running ? "true" : "false") +
                    ", \"space_bytes\": " + num(c.spaceBytes) + ", \"replica_newest\": " +
                    (c.replicaNewest.empty() ? "null" : quoted(c.replicaNewest)) + ", \"replica_lag_seconds\": " +
                    num(c.replicaLag) + ",\n     \"warning_age_seconds\": " +
                    std::to_string(c.warnAge) + ", \"critical_age_seconds\": " + std::to_string(c.critAge) +
                    ",\n     \"runs\": [";
    // The first run is preceded by a newline only and each later one by a comma and newline, so a
    // client without runs gets "[]".
    for (size_t i = 0; i < c.runs.size(); ++i) s += (i ? ",\n       " : "\n       ") + runJson(c.runs[i]);
    return s + "]}";
}

}  // namespace

std::string renderJson(const Fleet& f) {
    std::string s = "{\"generated\": " + quoted(isoLocal(f.now)) + ", \"backupdir\": " + quoted(f.backupdir) +
                     ", \"state\": " + quoted(stateName(f.state)) + ", \"summary\": " + quoted(f.summary) +
                     ",\n \"clients\": [";
    // The same separator scheme as the runs: no clients gives an array holding only a newline and
    // a space.
    for (size_t i = 0; i < f.clients.size(); ++i) s += (i ? ",\n" : "\n") + clientJson(f.clients[i], f);
    s += "\n ]";
    // The replica key is absent, not null, when the fleet is not a replica.
    if (f.replica.present)
        s += ",\n \"replica\": {\"from\": " + quoted(f.replica.from) + ", \"last_run\": " + when(f.replica.lastRun) +
             ", \"last_ok\": " + when(f.replica.lastOk) + ", \"last_failed\": " +
             (f.replica.lastFailed ? "true" : "false") + "}";
    return s + "}\n";
}
