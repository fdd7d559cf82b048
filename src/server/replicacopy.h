// One snapshot of one client copied from the primary into the replica's
// area: transferred into current/ (linked against the newest copy, or a
// writable snapshot of it on btrfs), checked against the primary, and only
// then sealed under the primary's name, as a client's finish seals it.
#pragma once

#include <string>

#include "server/area.h"
#include "server/replicalink.h"

namespace server {

// Copies snapshots/NAME of the area's client; `dryRun` only says so.
[[nodiscard]] bool copySnapshot(const Area& area, const PrimaryLink& link, const std::string& name, std::string* err);

// The files whose content is checked again against the primary: the run's
// own files, every file index, and about one file in a hundred of those the
// indexes list, a different hundredth each day.
std::vector<std::string> checkSample(const platform::Handle& snapshot, std::int64_t day);

}  // namespace server
