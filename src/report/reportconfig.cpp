/*
 * Reads the report's keys from the shared configuration file. readReportConfig joins the file's
 * lines back into text, and parseReportConfig trims each line, skips blank lines and comments,
 * splits at the first '=' and hands the pair to applyKey. applyKey fills ReportConfig, and the
 * first bad line stops parsing with a "FILE:LINE: " message. clientLimits then picks one client's
 * age limits, preferring that client's own settings over the general ones.
 */
#include "report/reportconfig.h"

#include "platform/platform.h"
#include "report/reporttime.h"
#include "util/text.h"

namespace {

// Rejects anything that does not parse and any duration of zero or less, leaving *out unchanged on
// failure.
bool durationKey(const std::string& value, std::int64_t* out, std::string* why) {
    auto d = parseDuration(value);
    if (!d || *d <= 0) {
        *why = "needs a duration such as 26h, 3d or 90m";
        return false;
    }
    *out = *d;
    return true;
}

// The extra space at the end flushes the last word, and runs of separators give no empty words:
// "a, b\tc" gives a, b and c.
std::vector<std::string> words(const std::string& value) {
    std::vector<std::string> out;
    std::string word;
    for (char c : value + " ") {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return out;
}

// One key=value of the report's; false with `why` for a bad value. Keys that
// are not the report's are skipped.
bool applyKey(const std::string& key, const std::string& value, ReportConfig* conf, std::string* why) {
    // The exact keys come first, and "maxage.crit." is tested before "maxage.", or
    // "maxage.crit.web" would set a warning limit for a client named "crit.web". The length checks
    // refuse an empty client name, so a bare "maxage." falls through to the unknown-setting error.
    if (key == "maxage") return durationKey(value, &conf->maxage, why);
    if (key == "maxage.crit") return durationKey(value, &conf->maxageCrit, why);
    if (key.rfind("maxage.crit.", 0) == 0 && key.size() > 12)
        return durationKey(value, &conf->clientMaxageCrit[key.substr(12)], why);
    if (key.rfind("maxage.", 0) == 0 && key.size() > 7)
        return durationKey(value, &conf->clientMaxage[key.substr(7)], why);
    if (key == "clients") {
        // Each clients= line replaces the whole list. c[0] below always exists because words()
        // gives no empty words.
        conf->clients = words(value);
        for (const std::string& c : conf->clients)
            if (c.find('/') != std::string::npos || c == ".." || c == "." || c[0] == '-') {
                *why = "names a client '" + c + "' that cannot be a directory of the backup directory";
                return false;
            }
    }
    else if (key == "smtpserver") conf->smtpserver = value;
    else if (key == "smtpsender") conf->smtpsender = value;
    else if (key == "reportmail") conf->reportmail = join(words(value), " ");
    else if (key == "reportprometheus") conf->reportprometheus = value;
    else if (key == "reporthtml") conf->reporthtml = value;
    else if (key.rfind("maxage", 0) == 0 || key.rfind("report", 0) == 0 || key.rfind("smtp", 0) == 0) {
        *why = "unknown setting '" + key + "'";
        return false;
    }
    return true;
}

}  // namespace

bool parseReportConfig(const std::string& text, const std::string& file, ReportConfig* conf, std::string* err) {
    int n = 0;
    // n counts every line, blank lines and comments included, so the line number in a message
    // matches the file.
    for (const std::string& raw : splitAt(text, '\n')) {
        ++n;
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        std::string where = file + ":" + std::to_string(n) + ": ";
        if (eq == std::string::npos) {
            *err = where + "expected key=value";
            return false;
        }
        std::string key = trim(line.substr(0, eq)), why;
        if (!applyKey(key, trim(line.substr(eq + 1)), conf, &why)) {
            *err = where + (why.rfind("unknown", 0) == 0 ? why : key + " " + why);
            return false;
        }
    }
    return true;
}

bool readReportConfig(const std::string& path, ReportConfig* conf, std::string* err) {
    // A missing file is not an error: conf keeps whatever it held before.
    if (!platform::exists(path)) return true;
    std::string text, readErr;
    if (!platform::readLines(path, [&](std::string_view line) { text.append(line).append("\n"); }, &readErr)) {
        *err = "cannot read " + path + ": " + readErr;
        return false;
    }
    return parseReportConfig(text, path, conf, err);
}

// With maxage.web=4d and the general critical age of 3d, web's critical limit is raised to 4d.
void clientLimits(const ReportConfig& conf, const std::string& client, std::int64_t* warn, std::int64_t* crit) {
    auto w = conf.clientMaxage.find(client);
    auto c = conf.clientMaxageCrit.find(client);
    *warn = w != conf.clientMaxage.end() ? w->second : conf.maxage;
    *crit = c != conf.clientMaxageCrit.end() ? c->second : conf.maxageCrit;
    if (*crit < *warn) *crit = *warn;
}
