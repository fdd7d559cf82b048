// Times as the report meets them: snapshot names in the server's local time,
// ISO 8601 in run records, and ages as a person reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// "YYYY-MM-DD_hh-mm-ss" at the start of a snapshot name, as server local time.
std::optional<std::int64_t> stampTime(const std::string& name);
// "2026-12-14T02:30:05+01:00" (or "Z", or without seconds' offset: local).
std::optional<std::int64_t> isoTime(const std::string& text);
// The time in the server's local time with its offset: "2026-12-14T02:30:05+01:00".
std::string isoLocal(std::int64_t t);
// "2026-12-14 02:30", for tables.
std::string shortLocal(std::int64_t t);
// A duration in dunfeld.conf: a whole number and m, h, d or w ("26h", "3d", "90m").
std::optional<std::int64_t> parseDuration(const std::string& text);
// An age for people: "45m", "26h", "3d 4h".
std::string ageText(std::int64_t seconds);
// A run's duration: "45s", "1m 2s", "2h 5m".
std::string durationText(double seconds);
// A byte count for people: "512 B", "1.5 MiB".
std::string sizeText(std::int64_t bytes);
