// Removing what a client's retention policies let go, for a finished run
// (its own tag) and for dunfeld_prune (every tag).
#pragma once

#include <string>
#include <vector>

#include "server/area.h"
#include "server/retention.h"

namespace server {

// The verdicts for the snapshots of `area`'s client (oldest first), at
// `now` (stampNow() unless a test or a dry run of another day says).
[[nodiscard]] bool judgeSnapshots(const Area& area, const std::string& onlyTag, std::int64_t now,
                                  std::vector<Verdict>* verdicts, std::string* err);
// Removes what the verdicts let go; false when one could not be removed.
[[nodiscard]] bool removeExpired(const Area& area, const std::vector<Verdict>& verdicts, std::string* err);
// Now, as snapshot names count time: the server's local time read as UTC.
std::int64_t stampNow();
// The server's local time as a stamp "YYYY-MM-DD_hh-mm-ss".
std::string localStamp();
// Now in UTC as the record keeps it: "YYYY-MM-DDThh:mm:ssZ".
std::string utcIso();

}  // namespace server
