/*
 * Counts the rsync output of each transfer into run-wide totals and renders them as one summary
 * line with the elapsed time. noteTransfer reads a transfer's gzip-compressed output file line by
 * line through addOutputLine into runTotals. runSummaryLine pairs those totals with the seconds
 * since the process started. isoTime and isoSeconds convert between clock time points and ISO 8601
 * UTC text.
 */
#include "run/summary.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"
#include "util/gzipfile.h"

namespace {

// Taken at static initialisation, so runSeconds counts from program start; the steady clock
// ignores changes to the wall clock.
const auto processStart = std::chrono::steady_clock::now();
// The wall-clock start, kept only for runStartedIso.
const auto processStartWall = std::chrono::system_clock::now();
RunSummary runTotals;

// With -ii every item gets a line; an untouched one has blanks after its
// update type and file type, and an update type that sends nothing.
bool itemChanged(std::string_view code) {
    // A code too short to read counts as changed.
    if (code.size() < 2) return true;
    // Deletions ('*') and items sent or received ('<', '>') are always changes.
    if (code[0] == '*' || code[0] == '<' || code[0] == '>') return true;
    // Past the update and file type, any letter marks a changed attribute: ".f........." is
    // untouched, ".f..t......" is not.
    for (char c : code.substr(2))
        if (c != ' ' && c != '.') return true;
    return false;
}

std::string counted(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string duration(long long seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    // Not "0" + std::to_string(v): GCC 12 warns falsely about that (-Wrestrict, bug 105329).
    auto two = [](long long v) {
        std::string text = std::to_string(v);
        // Pads to two digits: 125 gives "2 min 05 s", and 3725 gives "1 h 02 min 05 s".
        if (v < 10) text.insert(text.begin(), '0');
        return text;
    };
    if (seconds < 3600) return std::to_string(seconds / 60) + " min " + two(seconds % 60) + " s";
    return std::to_string(seconds / 3600) + " h " + two(seconds / 60 % 60) + " min " + two(seconds % 60) + " s";
}

}  // namespace

bool readSentBytes(const std::string& output, long long& bytes) {
    // The summary comes last; the per-file lines before it may name files
    // such as consent2.pdf.
    size_t pos = output.rfind("\nsent ");
    // Moves past the newline so pos stands on the "s" of "sent".
    if (pos != std::string::npos) ++pos;
    else if (output.starts_with("sent ")) pos = 0;
    else return false;
    // Skips the word "sent" itself.
    pos += 4;
    while (pos < output.size() && std::isspace((unsigned char)output[pos])) ++pos;
    long long n = 0;
    bool digits = false;
    for (; pos < output.size(); ++pos) {
        char c = output[pos];
        if (std::isdigit((unsigned char)c)) {
            n = n * 10 + (c - '0');
            digits = true;
        } else if (!(digits && (c == ',' || c == '.') && pos + 1 < output.size() &&
                     std::isdigit((unsigned char)output[pos + 1]))) {
            break;
        }
    }
    // On failure `bytes` keeps whatever the caller put there.
    if (digits) bytes = n;
    return digits;
}

void addOutputLine(RunSummary& s, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("chg=")) {
        // The code runs from after "chg=" to the ':'; without a ':' it is the rest of the line.
        std::string_view code = line.substr(4, line.find(':') - 4);
        if (!code.starts_with("*")) ++s.files;  // "*deleting": gone, not in the snapshot
        if (itemChanged(code)) ++s.changed;
        return;
    }
    if (line.starts_with("skipping non-regular file")) {
        ++s.skipped;
        return;
    }
    long long bytes = 0;
    // Several "sent" lines, one per transfer, add up in s.sent.
    if (line.starts_with("sent ") && readSentBytes(std::string(line), bytes)) s.sent += bytes;
}

std::string summaryLine(const RunSummary& s, long long seconds) {
    return "summary: " + counted(s.roots, "root", "roots") + ", " + counted(s.files, "file", "files") + ", " +
           std::to_string(s.changed) + " changed, " + std::to_string(s.sent) + " bytes sent in " + duration(seconds);
}

void noteTransfer(const std::string& path) {
    ++runTotals.roots;
    // No file, nothing to count: the command's own failure is reported where it ran.
    (void)gzipfile::readLines(path, [](std::string_view line) { addOutputLine(runTotals, line); }, nullptr);
}

std::string runSummaryLine() {
    return summaryLine(runTotals, runSeconds());
}

const RunSummary& runSummary() { return runTotals; }

long long runSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - processStart).count();
}

std::string isoTime(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm = *std::gmtime(&tt);  // one thread reads the clock
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string runStartedIso() { return isoTime(processStartWall); }

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // January and February count as months 11 and 12 of the year before, so a leap day falls at
    // the end of the counted year.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count for 1970-01-01 itself: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097+135080-719468 gives 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

bool isoSeconds(const std::string& iso, long long* seconds) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, consumed = 0;
    // %n must report 19 characters, so every field has its full width ("2026-12-14T02:30:05"); a
    // seconds value of 60 allows a leap second.
    if (std::sscanf(iso.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &consumed) != 6 ||
        consumed != 19 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return false;
    const std::string zone = iso.substr(19);
    long long offset = 0;
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh = 0, om = 0;
        if (std::sscanf(zone.c_str() + 1, "%2d:%2d", &oh, &om) != 2) return false;
        // The offset is subtracted below, so "2026-12-14T02:30:05+01:00" becomes 01:30:05 UTC.
        offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600LL + om * 60LL);
    } else if (zone != "Z") {
        return false;
    }
    *seconds = daysFromCivil(y, unsigned(mo), unsigned(d)) * 86400 + h * 3600LL + mi * 60LL + s - offset;
    return true;
}
