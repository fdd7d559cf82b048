#include "run/configstore.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/serverprotocol.h"
#include "util/text.h"

Config config;

const std::string& cfg(const std::string& key) {
    static const std::string empty;
#ifndef NDEBUG
    // A mistyped key would read as an empty value and go unnoticed.
    if (!knownKey(key)) {
        std::fprintf(stderr, "cfg: \"%s\" is not a key of the configuration\n", key.c_str());
        std::abort();
    }
#endif
    auto it = config.find(key);
    return it == config.end() ? empty : it->second;
}

void tellLogSink() { setLogSettings({cfg("syslog"), cfg("logprefix"), cfg("initiatorfor")}); }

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
        {"steptimeout", std::to_string(proto::kStepSeconds)},
        {"connecttimeout", std::to_string(proto::kConnectSeconds)},
        {"aliveinterval", std::to_string(proto::kAliveSeconds)},
        // Seconds rsync waits for data before it gives up.
        {"iotimeout", std::to_string(proto::kIoSeconds)},
        // Owners, groups, modes, ACLs, extended attributes and special files.
        {"owners", "0"},
        // Mail: "require" sends nothing without STARTTLS; AUTH with the
        // password in the file, as smtpuser or else the sender.
        {"smtptls", "auto"},
        {"smtpuser", ""},
        {"smtppasswordfile", ""},
        // One shared login; login tries and the seconds their pauses spread
        // over; runs of a cut transfer; seconds to wait for a busy server.
        {"sshmaster", "1"},       {"logintries", "6"},
        {"loginspread", "900"},   {"transfertries", "3"},
        {"busywait", "3600"},
        // Windows: the tool set's root (bin\ssh.exe, bin\rsync.exe, bin\sh.exe);
        // empty: the program's directory, or the one above its bin.
        {"toolsetroot", ""},
        // Commands around the run: one that must succeed before anything is
        // sent, one at its end whatever the outcome; where the dumps go
        // (empty: /var/backups/quelmere, or dumps in a self-contained install).
        {"before", ""},           {"after", ""},
        {"dumpdir", ""},
        // What the roots leave out: rsync patterns, one per line (the key
        // may stand on many lines), and a file of them.
        {"exclude", ""},          {"excludefrom", ""},
    };
    return defaults;
}

bool knownKey(const std::string& key) {
    // Read by the remote Windows routines, without a default; and the keys
    // that start-up derives.
    static const char* const withoutDefault[] = {"winexe", "snapshot", "drivesnapshot", "logfile_ok", "logfile_err"};
    for (const char* k : withoutDefault)
        if (key == k) return true;
    for (const auto& entry : configDefaults())
        if (entry.first == key) return true;
    return isDumpKey(key);
}

bool isDumpKey(const std::string& key) { return key.rfind(kDumpPrefix, 0) == 0; }

Config defaultConfig() {
    Config c;
    for (const auto& [k, v] : configDefaults()) c[k] = v;
    return c;
}

namespace {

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
    key = trimUnicode(line.substr(0, eq));
    value = trimUnicode(line.substr(eq + 1));
    unquote(value, '\'');
    unquote(value, '"');
    value = trimUnicode(value);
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
    auto unreadable = [&](const std::string& why) {
        if (named) problems.fault = "unable to read config file " + configfile + ": " + why;
        else dolog(0, "notice", "unable to read config file " + configfile + ": " + why);
    };
    std::string why;
    std::FILE* f = nullptr;
    if (!platform::openRead(configfile, &f, &why)) {
        unreadable(why);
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
        // Editors on Windows begin a UTF-8 file with a byte-order mark.
        if (n == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        if (!parseConfigLine(line, key, value)) continue;
        if (!knownKey(key)) problems.notices.push_back(where + "unknown key \"" + key + "\" has no effect");
        config[key] = key == "exclude" && !value.empty() && isSet(key) ? cfg(key) + "\n" + value : value;
    }
    tellLogSink();  // the file may have set them
    if (problems.fault.empty() && std::ferror(f)) unreadable(std::strerror(errno));
    std::fclose(f);
    return problems;
}

void normalizeConfig(Config& c) {
    for (const char* key : {"compress", "autoupdate", "syslog"}) c[key] = c[key] == "1" ? "true" : "false";
    if (c["windowsshadow"] == "1") c["windowsshadow"] = "true";
}
