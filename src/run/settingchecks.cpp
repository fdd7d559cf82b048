#include "run/settingchecks.h"

#include <cctype>
#include <cstdio>
#include <regex>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "protocol/names.h"
#include "run/configstore.h"
#include "run/hooks.h"
#include "run/runstate.h"
#include "run/transferoptions.h"
#include "run/volumesync.h"
#include "util/text.h"

namespace {

// Long options that make the transfer write nothing, write elsewhere or
// remove source files.
constexpr std::string_view kRefusedLong[] = {
    "dry-run",     "list-only",  "only-write-batch", "read-batch", "remove-source-files", "compare-dest",
    "copy-dest",   "link-dest",  "rsh",              "rsync-path", "temp-dir",            "partial-dir",
    "backup-dir",
};
// Whole option names that are also the start of a refused one.
constexpr std::string_view kPrefixesOfOthers[] = {"partial", "backup"};

// Short options of the same kind, and those that take the rest of their word
// (or the next word) as their value.
constexpr std::string_view kRefusedShort = "neT";
constexpr std::string_view kShortWithValue = "BfM@";

bool refusedLongName(std::string_view name) {
    if (name.empty()) return false;
    for (auto whole : kPrefixesOfOthers)
        if (name == whole) return false;
    for (auto refused : kRefusedLong)
        if (refused.substr(0, name.size()) == name) return true;
    return false;
}

bool refusedWord(const std::string& word);

// A value for the receiving rsync (-M, --remote-option) is an option too.
bool refusedRemote(const std::string& value) { return !value.empty() && value[0] == '-' && refusedWord(value); }

// `next` is the following word, which a short option at the end of its
// word takes as its value.
bool refusedShortCluster(const std::string& word, const std::string* next) {
    for (size_t i = 1; i < word.size(); ++i) {
        char c = word[i];
        if (kRefusedShort.find(c) != std::string_view::npos) return true;
        if (kShortWithValue.find(c) == std::string_view::npos) continue;
        std::string value = i + 1 < word.size() ? word.substr(i + 1) : next ? *next : "";
        return c == 'M' && refusedRemote(value);
    }
    return false;
}

// Whether the first short option that takes a value ends the word.
bool valueInNextWord(const std::string& word) {
    size_t at = word.find_first_of(kShortWithValue, 1);
    return at == word.size() - 1;
}

bool refusedWord(const std::string& word) {
    if (word.rfind("--", 0) == 0) {
        size_t eq = word.find('=');
        std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (refusedLongName(name)) return true;
        return name == "remote-option" && eq != std::string::npos && refusedRemote(word.substr(eq + 1));
    }
    return word.size() > 1 && word[0] == '-' && refusedShortCluster(word, nullptr);
}

}  // namespace

std::string refusedTransferOption(const std::string& extraargs) {
    std::vector<std::string> words;
    for (auto& w : splitAt(extraargs, ' '))
        if (!w.empty()) words.push_back(std::move(w));
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const std::string* next = i + 1 < words.size() ? &words[i + 1] : nullptr;
        const bool shortCluster = w.rfind("--", 0) != 0 && w.size() > 1 && w[0] == '-';
        bool refused = shortCluster ? refusedShortCluster(w, next) : refusedWord(w);
        if (w == "--remote-option" && next && refusedRemote(*next)) refused = true;
        if (refused) return w;
        // A value of its own word is no option.
        if (w == "--remote-option" || (shortCluster && valueInNextWord(w))) ++i;
    }
    return "";
}

std::string rootNameFault(const std::string& root) {
    if (isWholeSystem(root)) return "";
    std::string name = lnprefixOf(cygPath(root));
    if (!name.empty()) name.pop_back();
    if (name.empty()) return "it names no directory";
    if (name == "." || name == "..") return "its directory in the snapshot would be named \"" + name + "\"";
    return "";
}

bool isFromTheRoot(const std::string& path) {
    if (!path.empty() && path[0] == '/') return true;
    const bool drive = path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
    return drive && (path.size() == 2 || path[2] == '/' || path[2] == '\\');
}

bool validRate(const std::string& bwlimit) {
    static const std::regex rate(R"([0-9]+(\.[0-9]+)?[KMGkmg]?)");
    return std::regex_match(bwlimit, rate);
}

namespace {

bool rootsFromSetting() {
    const std::string& shadow = cfg("windowsshadow");
    return shadow != "true" && shadow.size() < 2;
}

std::string rootsFault() {
    if (!rootsFromSetting()) return "";
    // As the run splits them: a root with a blank is written in double quotes.
    for (const auto& root : splitOutsideQuotes(cfg("root"), ' ')) {
        if (root.empty()) continue;
        if (std::string why = rootNameFault(root); !why.empty()) return "refusing the root " + root + ": " + why;
        if (!isFromTheRoot(root))
            return "refusing the root " + root + ": it is not given from / or from a drive (a root that holds a "
                   "blank is written in double quotes: root=\"\"/srv/Temp Files\"\")";
    }
    return "";
}

// The patterns' file must be there now: the run reads it for every root.
std::string excludeFromFault() {
    if (!isSet("excludefrom")) return "";
    const std::string& file = cfg("excludefrom");
    std::FILE* f = nullptr;
    std::string why = "it is not given from / or from a drive";
    if (isFromTheRoot(file) && platform::openRead(file, &f, &why)) {
        std::fclose(f);
        return "";
    }
    return "refusing excludefrom " + file + ": " + why;
}

// Where the backup directory reaches rsync as a path of its own.
bool backupdirIsRsyncPath() { return !isSet("server") || pullMode(); }

}  // namespace

namespace {

// Where a key is set, for a message that asks for it.
std::string inConfiguration() { return configPath.empty() ? "the configuration" : configPath; }

bool holdsProgram(const std::string& bin, const std::string& name) {
    return platform::exists(platform::joinPath(bin, name + ".exe")) || platform::exists(platform::joinPath(bin, name));
}

}  // namespace

std::string toolsetRootFault() {
    if (!isSet("toolsetroot")) {
        if (!installedLayout) return "";
        return "no tool set: set toolsetroot= in " + inConfiguration() +
               " to the directory whose bin holds ssh.exe, rsync.exe and sh.exe (such as C:\\cygwin64); the "
               "installer brings none";
    }
    const std::string& root = cfg("toolsetroot");
    platform::NodeInfo node;
    if (!platform::fsPath(root).is_absolute() || !platform::nodeInfo(root, &node, nullptr) || !node.directory)
        return "refusing toolsetroot \"" + root + "\": not a directory given from its drive or the root";
    if (!holdsProgram(platform::joinPath(root, "bin"), "rsync"))
        return "refusing toolsetroot \"" + root + "\": its bin holds no rsync (the tool set's root is the "
               "directory whose bin holds ssh.exe, rsync.exe and sh.exe)";
    return "";
}

std::string destinationFault() {
    if (!writesBackup || isSet("server") || isSet("standalone")) return "";
    // The remote share script writes to its share, not to a server.
    if (isSet("initiatorfor") && isSet("winexe") && isSet("snapshot") && !isSet("drivesnapshot")) return "";
    return "no backup server: set server= in " + inConfiguration() +
           " to the backup server's host name (or standalone=1 to back up into the local directory " +
           (isSet("backuppath") ? cfg("backuppath") + "/" : "") + cfg("backupdir") + ")";
}

std::vector<std::string> settingsFaults() {
    std::vector<std::string> faults;
    if (std::string fault = destinationFault(); !fault.empty()) faults.push_back(fault);
    if (std::string fault = toolsetRootFault(); !fault.empty()) faults.push_back(fault);
    if (std::string word = refusedTransferOption(cfg("extraargs")); !word.empty())
        faults.push_back("refusing " + word +
                         " in extraargs: with it rsync writes nothing, writes elsewhere or removes the source's files");
    if (std::string fault = rootsFault(); !fault.empty()) faults.push_back(fault);
    // The tag names the snapshots on the server, which holds it to the same rule.
    if (!proto::isTag(cfg("tag"))) faults.push_back(std::string("refusing the tag: ") + proto::kTagRule);
    if (std::string fault = excludeFromFault(); !fault.empty()) faults.push_back(fault);
    for (const char* key : {"user", "initiatoruser"})
        if (cfg(key).rfind('-', 0) == 0)
            faults.push_back(std::string("refusing the setting ") + key + ": it begins with \"-\"");
    std::string bpath = isSet("backuppath") ? cfg("backuppath") + "/" + cfg("backupdir") : cfg("backupdir");
    if (backupdirIsRsyncPath() && bpath.rfind('-', 0) == 0)
        faults.push_back(std::string("refusing the setting ") + (isSet("backuppath") ? "backuppath" : "backupdir") +
                         ": it begins with \"-\"");
    if (!validRate(cfg("bwlimit")))
        faults.push_back("refusing bwlimit \"" + cfg("bwlimit") +
                         "\": not a rate in KiB per second (a number, or with K, M or G)");
    const std::string& owners = cfg("owners");
    if (owners != "" && owners != "0" && owners != "1")
        faults.push_back("refusing owners \"" + owners + "\": it must be 0 or 1");
    if (owners == "1" && iscygwin) faults.push_back("refusing owners=1: a Windows client keeps no owners");
    const std::string& smtptls = cfg("smtptls");
    if (smtptls != "" && smtptls != "auto" && smtptls != "require")
        faults.push_back("refusing smtptls \"" + smtptls + "\": it must be auto or require");
    for (auto& fault : dumpSettingsFaults()) faults.push_back(std::move(fault));
    return faults;
}

std::string settingsFault() {
    std::vector<std::string> faults = settingsFaults();
    return faults.empty() ? "" : faults.front();
}
