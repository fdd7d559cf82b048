/*
 * Checks and builds the names that client, server and report share, and converts a snapshot's
 * stamp to and from seconds. The checks build on each other: isDay inside isStamp, and isStamp and
 * isTag inside parseSnapshotName, whose output snapshotName writes back for N > 1. stampSeconds
 * and stampOf turn calendar fields into a count of days from 1970-01-01 and back, with
 * daysFromCivil and its inverse.
 */
#include "protocol/names.h"

#include <algorithm>
#include <cstdio>

namespace proto {

namespace {

bool digitsAt(const std::string& s, size_t from, size_t count) {
    // The size test comes first, so a short string is never read past its end.
    if (s.size() < from + count) return false;
    return std::all_of(s.begin() + from, s.begin() + from + count, [](char c) { return c >= '0' && c <= '9'; });
}

bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int number(const std::string& s, size_t from, size_t count) { return std::stoi(s.substr(from, count)); }

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so the leap day falls at its end: January and February
    // belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

bool isClientName(const std::string& name) {
    // The dot flag makes "a..b" and a trailing dot as in "pc1." fail while "pc1.lan" passes; a
    // leading dot or '-' is refused before the loop.
    if (name.empty() || name.size() > 128 || name[0] == '-' || name[0] == '.') return false;
    bool dot = false;
    for (char c : name) {
        if (c == '.') {
            if (dot) return false;
            dot = true;
        } else if (isWordChar(c)) {
            dot = false;
        } else {
            return false;
        }
    }
    return !dot;
}

bool isTag(const std::string& tag) {
    if (tag.empty() || tag.size() > kMaxTag || tag[0] == '.' || tag[0] == '-') return false;
    return std::all_of(tag.begin(), tag.end(), [](char c) { return isWordChar(c) || c == '.'; });
}

bool isDay(const std::string& t) {
    return t.size() == 10 && digitsAt(t, 0, 4) && t[4] == '-' && digitsAt(t, 5, 2) && t[7] == '-' && digitsAt(t, 8, 2);
}

bool isStamp(const std::string& s) {
    return s.size() == 19 && isDay(s.substr(0, 10)) && s[10] == '_' && digitsAt(s, 11, 2) && s[13] == '-' &&
           digitsAt(s, 14, 2) && s[16] == '-' && digitsAt(s, 17, 2);
}

bool parseSnapshotName(const std::string& name, SnapshotName* out) {
    // 21 is the shortest name: a 19-character stamp, the dot and a one-character tag. The first
    // dot after the stamp ends N, so a tag may hold dots itself, as "a.b" in
    // "2026-01-02_03-04-05.a.b".
    if (name.size() < 21 || !isStamp(name.substr(0, 19))) return false;
    size_t dot = name.find('.', 19);
    if (dot == std::string::npos || !isTag(name.substr(dot + 1))) return false;
    int seq = 1;
    if (dot > 19) {
        // Between stamp and dot there must be '_' and one to six digits: in
        // "2026-01-02_03-04-05_2.daily" the dot is at 21, so N is the single digit "2".
        if (name[19] != '_' || dot < 21 || dot > 26 || !digitsAt(name, 20, dot - 20)) return false;
        seq = std::stoi(name.substr(20, dot - 20));
        // N 0 is refused; "_1" reads as N 1 like a name without N, and newerFirst then tells the
        // two apart by the whole name.
        if (seq < 1) return false;
    }
    *out = {name, name.substr(0, 19), name.substr(dot + 1), seq};
    return true;
}

std::string snapshotName(const std::string& stamp, int seq, const std::string& tag) {
    return seq > 1 ? stamp + "_" + std::to_string(seq) + "." + tag : stamp + "." + tag;
}

bool newerFirst(const SnapshotName& a, const SnapshotName& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    if (a.seq != b.seq) return a.seq > b.seq;
    return a.name > b.name;
}

std::optional<std::int64_t> stampSeconds(const std::string& s) {
    if (!isStamp(s)) return std::nullopt;
    const int month = number(s, 5, 2), day = number(s, 8, 2);
    // isStamp checks only that there are digits, so month and day ranges are tested here; hours,
    // minutes and seconds are added as read.
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    return daysFromCivil(number(s, 0, 4), unsigned(month), unsigned(day)) * 86400 + number(s, 11, 2) * 3600 +
           number(s, 14, 2) * 60 + number(s, 17, 2);
}

std::string stampOf(std::int64_t seconds) {
    // Division rounds down, so a time before the epoch lands on the day before: -1 gives day -1
    // and rest 86399, that is 1969-12-31_23-59-59.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    std::int64_t rest = seconds - days * 86400;
    // civil_from_days
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    char buf[96];  // room for any year the arithmetic can give
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u_%02lld-%02lld-%02lld", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

}  // namespace proto
