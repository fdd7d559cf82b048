// The fleet report's model: every client the backup directory knows, with its
// snapshots, built once and rendered as text, JSON, Prometheus text, HTML and mail.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class State { Ok, Warning, Critical, Unknown };

// One finished run: a snapshot, with its run record when the server wrote one.
struct Run {
    std::string name;          // snapshots/NAME
    std::string tag;
    std::int64_t started = 0;  // server time from the name (seconds since the epoch)
    bool complete = false;     // the marker completed-without-errors
    bool recorded = false;     // it holds a run record
    std::string version;       // the client's, from the record
    std::string result;        // the client's word on the run: complete or incomplete
    std::optional<std::int64_t> files, changed, bytes;
    std::optional<double> duration;   // seconds
    std::optional<std::int64_t> busyWaits;  // times the server was busy before the run got in
    std::optional<std::int64_t> ownBytes;  // --space: what only this snapshot holds
};

struct Client {
    std::string name;
    bool expected = false;   // named by clients=
    bool present = false;    // its directory exists and could be read
    std::string problem;     // why it could not be read
    std::string unreadable;  // a run record no reader may trust (a link, a FIFO, too long)
    std::vector<Run> runs;   // oldest first
    bool running = false;              // a run holds its lock
    std::optional<std::int64_t> unfinished;  // a run that left current/ behind, when
    std::int64_t warnAge = 0, critAge = 0;   // limits for the age of the last complete run

    // Judged from the above.
    State state = State::Ok;
    std::string reason;  // why, in a few words; empty when ok
    int failedInRow = 0; // failed or incomplete runs since the last complete one
    std::optional<std::int64_t> spaceBytes;  // --space
    // On a replica: the newest copy, and how far it lags the primary's newest
    // complete snapshot (seconds between their starts).
    std::string replicaNewest;
    std::optional<std::int64_t> replicaLag;
    const Run* lastComplete() const;
    const Run* lastRun() const;
    std::optional<std::int64_t> lastAttempt() const;  // newest run or unfinished one
    bool lastAttemptFailed() const;
};

struct Fleet {
    std::string backupdir;
    std::int64_t now = 0;
    bool space = false;
    double spaceSeconds = 0;  // what --space cost
    std::vector<Client> clients;  // worst first
    State state = State::Ok;
    std::string summary;  // the first line: OK, WARNING, CRITICAL or UNKNOWN and why
    // Mistakes in dunfeld.conf: the server removes no snapshot until they are mended.
    std::vector<std::string> confProblems;
    // On a replica: where its copies come from and how its runs went.
    struct Replica {
        bool present = false;
        std::string from;
        std::int64_t lastRun = 0, lastOk = 0, maxlag = 0;
        bool lastFailed = false;
    } replica;
};

// A run of this many failed or incomplete runs in a row is critical.
constexpr int kCriticalFailures = 3;

const char* stateName(State s);   // "ok", "warning", "critical", "unknown"
const char* stateWord(State s);   // "OK", "WARNING", "CRITICAL", "UNKNOWN"
int exitStatus(State s);          // 0, 1, 2, 3
