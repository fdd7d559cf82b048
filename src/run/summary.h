// The end-of-run summary: what the transfers did, read from rsync's own
// output (one item line per file with -ii, and its closing "sent N bytes").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

struct RunSummary {
    int roots = 0;
    long long files = 0;    // items rsync listed: files, directories, links
    long long changed = 0;  // items new, altered or deleted
    long long sent = 0;     // bytes, all roots added up
    long long skipped = 0;  // special files (fifos, sockets, devices) rsync left out
};

// The count of "sent N bytes" in rsync's summary (the last line that begins
// with "sent "), thousands separators and all.
bool readSentBytes(const std::string& output, long long& bytes);
// Counts one line of rsync's output into `s`.
void addOutputLine(RunSummary& s, std::string_view line);
// "summary: R roots, F files, C changed, B bytes sent in T" (T as 42 s or 1 h 02 min 03 s).
std::string summaryLine(const RunSummary& s, long long seconds);

// The run's own summary: every finished transfer adds the output that the
// runner kept in `path`; the line's time runs from the start of the process.
void noteTransfer(const std::string& path);
std::string runSummaryLine();
// The totals so far, the seconds since the process started, and times as
// ISO 8601 in UTC ("2026-12-14T02:30:05Z") for the run record.
const RunSummary& runSummary();
long long runSeconds();
std::string isoTime(std::chrono::system_clock::time_point t);
// Seconds since 1970 of such a time ("Z" or an offset such as "+01:00");
// false when `iso` is not one.
bool isoSeconds(const std::string& iso, long long* seconds);
std::string runStartedIso();
