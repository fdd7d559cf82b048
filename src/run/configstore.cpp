#include "run/configstore.h"

#include <cerrno>
#include <cstring>
#include <fstream>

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
    };
    return defaults;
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

void readconf(const std::string& configfile) {
    std::ifstream in(platform::fsPath(configfile), std::ios::binary);
    if (!in) {
        dolog(0, "notice", "unable to read config file: " + std::string(std::strerror(errno)));
        return;
    }
    std::string line, key, value;
    while (std::getline(in, line)) {
        bool ended = !in.eof();
        // The line end counts toward the limit; a last line without one
        // must stay below it.
        if (line.size() + (ended ? 1 : 0) > kMaxLine || (!ended && line.size() >= kMaxLine)) {
            dolog(0, "notice", "unable to read config file: " + configfile + ": line too long");
            return;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (parseConfigLine(line, key, value)) config[key] = value;
    }
}

void normalizeConfig(Config& c) {
    for (const char* key : {"compress", "autoupdate", "syslog"}) c[key] = c[key] == "1" ? "true" : "false";
    if (c["windowsshadow"] == "1") c["windowsshadow"] = "true";
}
