/*
 * Parses the timestamps found in snapshot names and run records into epoch seconds, and formats
 * seconds, durations and byte counts as short text. Both parsers share one fixed-position field
 * reader that checks the separators and digits of a 19-character "YYYY?MM?DD?hh?mm?ss" prefix. A
 * naive time goes through mktime as local time, while "Z" or an explicit offset goes through a
 * calendar count of days as UTC. The formatters read local time through localtime.
 */
#include "report/reporttime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

// Succeeds only when all n characters from `at` exist and are ASCII digits, so no sign or blank is
// accepted.
bool digits(const std::string& s, size_t at, size_t n, int* value) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *value = v;
    return true;
}

struct Fields {
    int y, mo, d, h, mi, s;
};

// Date and time at `at`, separated by `dateSep`, `mid` and `timeSep`.
bool fields(const std::string& s, char dateSep, char mid, char timeSep, Fields* f) {
    // The separators sit at fixed offsets 4, 7, 10, 13 and 16, so single-digit fields such as
    // "2026-1-5" are refused.
    if (s.size() < 19 || s[4] != dateSep || s[7] != dateSep || s[10] != mid || s[13] != timeSep ||
        s[16] != timeSep)
        return false;
    if (!digits(s, 0, 4, &f->y) || !digits(s, 5, 2, &f->mo) || !digits(s, 8, 2, &f->d) ||
        !digits(s, 11, 2, &f->h) || !digits(s, 14, 2, &f->mi) || !digits(s, 17, 2, &f->s))
        return false;
    // The day is only checked against 31, not against its month, and a seconds value of 60 passes
    // for a leap second.
    return f->mo >= 1 && f->mo <= 12 && f->d >= 1 && f->d <= 31 && f->h < 24 && f->mi < 60 && f->s < 61;
}

std::optional<std::int64_t> localTime(const Fields& f) {
    std::tm tm{};
    tm.tm_year = f.y - 1900;
    tm.tm_mon = f.mo - 1;
    tm.tm_mday = f.d;
    tm.tm_hour = f.h;
    tm.tm_min = f.mi;
    tm.tm_sec = f.s;
    // A value of -1 lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // A local time that mktime cannot represent makes the whole parse fail.
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::int64_t utcTime(const Fields& f) {
    using namespace std::chrono;
    sys_days date = year{f.y} / month{static_cast<unsigned>(f.mo)} / day{static_cast<unsigned>(f.d)};
    // Example: 1970-01-02T01:00:00 is day 1, so the result is 86400 + 3600 = 90000.
    return date.time_since_epoch().count() * 86400LL + f.h * 3600LL + f.mi * 60LL + f.s;
}

std::tm localParts(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (const std::tm* p = std::localtime(&tt)) tm = *p;
    return tm;
}

}  // namespace

std::optional<std::int64_t> stampTime(const std::string& name) {
    Fields f;
    // Snapshot stamps use '-' in the date, '_' between date and time, and '-' in the time, and are
    // always read as local time.
    if (!fields(name, '-', '_', '-', &f)) return std::nullopt;
    return localTime(f);
}

std::optional<std::int64_t> isoTime(const std::string& text) {
    Fields f;
    if (!fields(text, '-', 'T', ':', &f)) return std::nullopt;
    std::string zone = text.substr(19);
    if (zone.empty()) return localTime(f);
    if (zone == "Z") return utcTime(f);
    int oh = 0, om = 0;
    // The offset may be "+hh:mm" (six characters) or "+hhmm" (five); anything after the zone makes
    // the parse fail.
    bool colon = zone.size() == 6 && zone[3] == ':';
    if ((zone[0] != '+' && zone[0] != '-') || !(colon || zone.size() == 5) || !digits(zone, 1, 2, &oh) ||
        !digits(zone, colon ? 4 : 3, 2, &om))
        return std::nullopt;
    std::int64_t offset = (oh * 60LL + om) * 60;
    // Example: "…T02:30:05+01:00" gives an offset of 3600, so the result is an hour earlier than
    // the same wall time in UTC.
    return utcTime(f) - (zone[0] == '+' ? offset : -offset);
}

std::string isoLocal(std::int64_t t) {
    std::tm tm = localParts(t);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
    std::string s = buf;
    if (s.size() == 24) s.insert(22, ":");  // +0100 -> +01:00
    return s;
}

std::string shortLocal(std::int64_t t) {
    std::tm tm = localParts(t);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

std::optional<std::int64_t> parseDuration(const std::string& text) {
    // Between 1 and 7 digits and one unit letter, so even 9999999w fits easily in 64 bits; "26h"
    // gives 93600.
    if (text.size() < 2 || text.size() > 8) return std::nullopt;
    std::int64_t n = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    switch (text.back()) {
        case 'm': return n * 60;
        case 'h': return n * 3600;
        case 'd': return n * 86400;
        case 'w': return n * 7 * 86400;
        default: return std::nullopt;
    }
}

std::string ageText(std::int64_t s) {
    if (s < 0) return "in the future";
    if (s < 3600) return std::to_string(s / 60) + "m";
    if (s < 2 * 86400) return std::to_string(s / 3600) + "h";
    std::string text = std::to_string(s / 86400) + "d";
    // Example: 273600 s is 3 days with 14400 s left, giving "3d 4h"; hours are only added below 10
    // days and when nonzero.
    if (s / 86400 < 10 && (s % 86400) / 3600) text += " " + std::to_string((s % 86400) / 3600) + "h";
    return text;
}

std::string durationText(double seconds) {
    // Rounds to the nearest second: 62.4 becomes 62, giving "1m 2s".
    auto s = static_cast<std::int64_t>(seconds + 0.5);
    if (s < 60) return std::to_string(s) + "s";
    if (s < 3600) return std::to_string(s / 60) + "m" + (s % 60 ? " " + std::to_string(s % 60) + "s" : "");
    return std::to_string(s / 3600) + "h" + ((s % 3600) / 60 ? " " + std::to_string((s % 3600) / 60) + "m" : "");
}

std::string sizeText(std::int64_t bytes) {
    static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(bytes);
    int u = 0;
    // Divides until the value is below 1024 or the unit is PiB, so 1536 becomes 1.5 at KiB.
    while (v >= 1024 && u < 5) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    // Plain bytes are printed exactly; scaled values get one decimal below 10 ("1.5 KiB") and none
    // from 10 up.
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    else
        std::snprintf(buf, sizeof buf, v < 10 ? "%.1f %s" : "%.0f %s", v, units[u]);
    return buf;
}
