// The run record: what a run wrote and how it went, sent by the client to the
// step dunfeld_record as KEY=VALUE words and kept by the server in the
// snapshot as run.record, one field a line. One writer, one reader and one
// check, for the client, the server and the report alike.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace proto {

struct RunRecord {
    std::string client, tag, version, started, ended;
    bool complete = false;
    std::vector<std::pair<std::string, std::string>> roots;  // directory name, source as given
    long long files = 0, changed = 0, bytes = 0, seconds = 0;
    long long busyWaits = 0;  // times a busy server turned the preparation away
};
// The fields in the order they are sent; control characters in a value
// become "?" (a field is one line).
std::vector<std::string> recordFields(const RunRecord& r);

// Limits every reader and the server hold a record to.
inline constexpr size_t kMaxFieldBytes = 8192;
inline constexpr size_t kMaxRecordBytes = 1 << 20;

// Why `field` cannot be a record field, or "" when it can: KEY=VALUE with
// KEY of lower-case letters and '_', VALUE without control characters (any
// other byte, so roots in any language), "root=" naming a root's directory.
std::string recordFieldProblem(const std::string& field);

// A record read back: its fields (the last of each key) and root lines.
struct RecordRead {
    bool present = false;
    std::map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> roots;  // directory, source as configured
    std::string field(const std::string& key) const;  // "" when absent
};
RecordRead parseRecord(const std::vector<std::string>& lines);
// The same from a record's whole text.
RecordRead parseRecordText(const std::string& text);

}  // namespace proto
