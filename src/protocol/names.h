// The names that client, server and report must agree on: a client's name,
// a tag, and a snapshot's name "STAMP.TAG" or "STAMP_N.TAG", whose STAMP
// "YYYY-MM-DD_hh-mm-ss" is the server's local time when the run was prepared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace proto {

// A client's name is one path component and one word of a key's forced
// command: letters, digits, '_', '-' and single dots between them.
bool isClientName(const std::string& name);
inline constexpr const char* kClientRule = "use letters, digits, '_', '-' and single dots between them";

// A tag becomes part of a snapshot's name and a word of a command: letters,
// digits, '_', '-' and '.', not beginning with '.' or '-', at most kMaxTag
// characters.
inline constexpr size_t kMaxTag = 64;
bool isTag(const std::string& tag);
inline constexpr const char* kTagRule =
    "use letters, digits, '_', '-' and '.', not beginning with '.' or '-', at most 64";

struct SnapshotName {
    std::string name, stamp, tag;
    int seq = 1;  // N; 1 without it
};
bool parseSnapshotName(const std::string& name, SnapshotName* out);
// "STAMP.TAG", or "STAMP_N.TAG" for N > 1.
std::string snapshotName(const std::string& stamp, int seq, const std::string& tag);
// Newest first: by stamp, then by N.
bool newerFirst(const SnapshotName& a, const SnapshotName& b);

// "YYYY-MM-DD" and "YYYY-MM-DD_hh-mm-ss".
bool isDay(const std::string& text);
bool isStamp(const std::string& text);
// The stamp's time as seconds since the epoch, read as UTC (which the
// server's local time was): only differences and calendar fields matter.
std::optional<std::int64_t> stampSeconds(const std::string& stamp);
// The stamp of `seconds` (since the epoch, as UTC fields).
std::string stampOf(std::int64_t seconds);

}  // namespace proto
