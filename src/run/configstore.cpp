#include "run/configstore.h"

#include <cerrno>
#include <cstring>
#include <cstdio>

#include "logexec/logsink.h"
#include "platform/platform.h"

Config config;

const std::string& cfg(const std::string& key) {
    static const std::string empty;
    auto it = config.find(key);
    return it == config.end() ? empty : it->second;
}

const std::vector<std::pair<std::string, std::string>>& configDefaults() {
    static const std::vector<std::pair<std::string, std::string>> defaults = {
        {"server", ""},           {"user", "backup"},
        {"notifyerr", ""},        {"notifyok", ""},
        {"notifyprefix", "Quelmere"}, {"tag", "daily"},
        {"client", ""},           {"extraargs", ""},
        {"bwlimit", "150"},       {"compress", "1"},
        {"autoupdate", "1"},      {"syslog", "1"},
        {"logprefix", "quelmere"}, {"root", "/"},
        {"rootprefix", ""},       {"smtpserver", ""},
        {"smtpsender", "backup"}, {"windowsshadow", "0"},
        {"initiatorfor", ""},     {"initiatoruser", "root"},
        {"sshagent", ""},         {"prepare", ""},
        {"downwards", ""},        {"backupdir", "backup"},
        {"vshadow", "vshadow.exe"}, {"share", ""},
        {"shareuser", ""},        {"sharepassword", ""},
        {"winuser", "HOST\\Administrator"}, {"winpassword", ""},
        {"drives", "c:"},         {"okstatus", "24"},
        {"winvolume", ""},        {"backuppath", ""},
        {"checksum", "30"},       {"logfile", ""},
        {"logdir", ""},           {"standalone", ""},
        // Seconds: each server step, ssh's connect, ssh's keep-alive interval.
        {"steptimeout", "300"},   {"connecttimeout", "60"},
        {"aliveinterval", "30"},
    };
    return defaults;
}

bool knownKey(const std::string& key) {
    // Read by the remote Windows routines, without a default.
    static const char* const withoutDefault[] = {"winexe", "snapshot", "drivesnapshot"};
    for (const char* k : withoutDefault)
        if (key == k) return true;
    for (const auto& entry : configDefaults())
        if (entry.first == key) return true;
    return false;
}

Config defaultConfig() {
    Config c;
    for (const auto& [k, v] : configDefaults()) c[k] = v;
    return c;
}

namespace {

// White space as the text functions of most languages know it: ASCII blanks
// and controls plus the Unicode spaces in UTF-8 (no-break space and friends).
size_t spaceAt(const std::string& s, size_t i) {
    unsigned char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    auto at = [&](size_t k) { return k < s.size() ? (unsigned char)s[k] : 0; };
    if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
    if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;
    if (c == 0xE2 && at(i + 1) == 0x80) {
        unsigned char d = at(i + 2);
        if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;
    if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;
    return 0;
}

// Length of a white-space sequence ending at `end` (exclusive), 0 if none.
size_t spaceBefore(const std::string& s, size_t end) {
    for (size_t len = 1; len <= 3 && len <= end; ++len)
        if (spaceAt(s, end - len) == len) return len;
    return 0;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e) {
        size_t n = spaceAt(s, b);
        if (n == 0) break;
        b += n;
    }
    while (e > b) {
        size_t n = spaceBefore(s, e);
        if (n == 0 || e - n < b) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

// A lone quote character is kept: it encloses nothing.
void unquote(std::string& v, char q) {
    if (v.size() >= 2 && v.front() == q && v.back() == q) v = v.substr(1, v.size() - 2);
}

constexpr size_t kMaxLine = 65536;

}  // namespace

bool parseConfigLine(const std::string& line, std::string& key, std::string& value) {
    if (!line.empty() && line[0] == '#') return false;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = trim(line.substr(0, eq));
    value = trim(line.substr(eq + 1));
    unquote(value, '\'');
    unquote(value, '"');
    value = trim(value);
    return true;
}

namespace {

// One line without its line feed; false at the end of the file. A line
// longer than kMaxLine - 1 bytes comes back cut at kMaxLine bytes.
bool nextLine(std::FILE* f, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(f)) != EOF && c != '\n') {
        line.push_back(char(c));
        if (line.size() >= kMaxLine) return true;
    }
    return c == '\n' || !line.empty();
}

}  // namespace

ConfigProblems readconf(const std::string& configfile, bool named) {
    ConfigProblems problems;
    auto unreadable = [&](int err) {
        std::string why = std::strerror(err);
        if (named) problems.fault = "unable to read config file " + configfile + ": " + why;
        else dolog(0, "notice", "unable to read config file: " + why);
    };
    std::FILE* f = std::fopen(platform::nativePath(configfile).c_str(), "rb");
    if (!f) {
        unreadable(errno);
        return problems;
    }
    std::string line, key, value;
    for (int n = 1; problems.fault.empty() && nextLine(f, line); ++n) {
        std::string where = configfile + ":" + std::to_string(n) + ": ";
        // A cut line or a NUL byte would leave a setting that says something
        // else than the file: the rest of the file, or the text after the NUL.
        if (line.size() >= kMaxLine) problems.fault = where + "line longer than 65535 bytes";
        else if (line.find('\0') != std::string::npos) problems.fault = where + "line holds a NUL byte";
        if (!problems.fault.empty()) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!parseConfigLine(line, key, value)) continue;
        if (!knownKey(key)) problems.notices.push_back(where + "unknown key \"" + key + "\" has no effect");
        config[key] = value;
    }
    if (problems.fault.empty() && std::ferror(f)) unreadable(errno);
    std::fclose(f);
    return problems;
}

void normalizeConfig(Config& c) {
    for (const char* key : {"compress", "autoupdate", "syslog"}) c[key] = c[key] == "1" ? "true" : "false";
    if (c["windowsshadow"] == "1") c["windowsshadow"] = "true";
}
