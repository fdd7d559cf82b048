// Which snapshots a client's retention policies keep, and why: a pure
// function of the snapshots, the policies and the time, so that every rule
// is tested from a table without a server.
//
// Never removed: a snapshot latest, previous or lastgood points at, the
// newest complete one, one younger than its tag's minage, and a directory
// whose name carries no server date. Beyond that a tag's policy keeps the
// newest N complete snapshots, or by the calendar the newest complete one of
// each of the last N days, weeks (from Monday), months and years that have
// one. Every other snapshot goes, and every incomplete one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/dunfeldconf.h"

struct SnapshotFacts {
    std::string name;          // its directory in snapshots/
    bool complete = false;     // holds the marker
    bool referenced = false;   // latest, previous or lastgood points at it
};

struct Verdict {
    std::string name;
    bool keep = true;
    std::string reason;  // why it stays or goes
};

// `now` is the server's local time read as if it were UTC (stampSeconds of
// its stamp), as snapshot names are. With `onlyTag` set, the complete
// snapshots of other tags stay (a finished run prunes its own tag). The
// verdicts come oldest first.
std::vector<Verdict> decideRetention(const std::vector<SnapshotFacts>& snapshots,
                                     const std::function<RetentionPolicy(const std::string& tag)>& policyOf,
                                     std::int64_t now, const std::string& onlyTag = "");
