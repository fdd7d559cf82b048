#include "run/volumesync.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "run/runstate.h"
#include "run/summary.h"
#include "run/timelimits.h"
#include "util/text.h"

namespace {

void replaceAll(std::string& s, char from, char to) {
    for (char& c : s)
        if (c == from) c = to;
}

bool endsWithSep(const std::string& s) { return !s.empty() && (s.back() == '/' || s.back() == '\\'); }

// The run's temporary directory in the form the tool set's rsync reads.
std::string logpath() {
    std::string p = tmpdir;
    if (!iscygwin) return p;
    replaceAll(p, '\\', '/');
    if (p.find(':') == 1) p = "/cygdrive/" + p.substr(0, 1) + "/" + p.substr(2);
    return p;
}

std::string targetFor(const std::string& bpath, const std::string& lnprefix, Transfer& t) {
    const std::string& user = cfg("user");
    const std::string& server = cfg("server");
    const std::string& client = cfg("client");
    if (!server.empty())
        return isStandalone ? user + "@" + server + ":" + bpath + "/" + lnprefix
                            : user + "@" + server + ":" + bpath + "/" + client + "/current/" + lnprefix;
    t.localTarget = true;
    if (isStandalone) return bpath + "/" + lnprefix;
    t.localWithoutStandalone = true;
    return bpath + "/" + client + "/" + lnprefix;
}

// A local target's parents must exist: rsync makes only the last level.
void makeLocalParents(const std::string& target) {
    std::string dir = target;
    while (endsWithSep(dir)) dir.pop_back();
    std::string parent = platform::directoryOf(dir);
    if (!parent.empty()) (void)platform::makeDirs(parent, nullptr);  // else rsync says what it lacks
}

void reportFailure(const std::string& root) {
    ++failed;
    dolog(0, "err", "backup failed for volume " + root);
    dolog(0, "debug", lastlines(results(1), 40) + "\n======================================");
    dolog(0, "debug", lastlines(results(0), 40));
}

// Maps the device to B: in device-mapping mode; false when that failed.
bool mapDevice(int volno, std::string& root, std::string& vol) {
    execlog(1, "unmapping b:", {"dosdev", "-r", "-d", "B:"});
    if (execlogout(1, "mapping volume " + std::to_string(volno) + " to " + root, {"dosdev", "B:", root}) != 0) {
        dolog(0, "err", "drive mapping failed: " + results(1));
        return false;
    }
    vol = "shadow_" + std::to_string(volno);
    root = "/cygdrive/b";
    return true;
}

}  // namespace

bool pullMode() { return isSet("initiatorfor") && !isSet("downwards"); }

std::string cygPath(const std::string& path) {
    const char letter = char(std::tolower(static_cast<unsigned char>(path.empty() ? 0 : path[0])));
    if (path.size() < 2 || path[1] != ':' || letter < 'a' || letter > 'z') return path;
    std::string rest = path.substr(2);
    replaceAll(rest, '\\', '/');
    return "/cygdrive/" + std::string(1, letter) + rest;
}

std::string lastlines(const std::string& text, int lines) {
    std::vector<std::string> pieces = splitAt(text, '\n');
    size_t from = pieces.size() > size_t(lines) ? pieces.size() - size_t(lines) : 0;
    return join(std::vector<std::string>(pieces.begin() + from, pieces.end()), "\n");
}

// The server's file names hold 255 bytes, "fileindex:" and the name
// together: a longer name is cut and given a hash of the whole, so that two
// long roots stay apart. A name that fits is kept as it is.
static std::string fittedName(const std::string& name) {
    constexpr size_t kMax = 255 - 10;
    if (name.size() <= kMax) return name;
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    char tag[10];
    std::snprintf(tag, sizeof tag, "_%08x", unsigned(hash));
    size_t cut = kMax - 9;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not within a character
    return name.substr(0, cut) + tag;
}

std::string lnprefixOf(const std::string& vol) {
    size_t b = vol.find_first_not_of('/');
    std::string s = b == std::string::npos ? "" : vol.substr(b);
    b = s.find_first_not_of('\\');
    s = b == std::string::npos ? "" : s.substr(b);
    replaceAll(s, '\\', '_');
    replaceAll(s, '/', '_');
    replaceAll(s, ':', '_');
    if (!s.empty()) s = fittedName(s) + "/";
    return s;
}

Transfer planTransfer(const std::string& root, const std::string& vol) {
    Transfer t;
    t.lnprefix = lnprefixOf(vol);
    const std::string& rootprefix = cfg("rootprefix");
    t.syncroot = rootprefix;
    if (!rootprefix.empty() && rootprefix.back() != '\\' && (root.empty() || root[0] != '/')) t.syncroot += "/";
    t.syncroot += root;
    if (!endsWithSep(t.syncroot)) t.syncroot += "/";
    // A source must reach rsync as a path, never as an option such as --rsh=.
    if (t.syncroot[0] == '-') t.syncroot = "./" + t.syncroot;
    // An empty lnprefix writes into current/ itself, one level higher.
    t.backpath = t.lnprefix.empty() ? ".." : "../..";
    std::string bpath = cfg("backuppath");
    if (!bpath.empty()) bpath += "/";
    bpath = cygPath(bpath + cfg("backupdir"));
    t.synctarget = targetFor(bpath, t.lnprefix, t);
    // Beside the root's directory, never inside it, where it would replace a
    // user's file; an lnprefix never holds ":", so no root's directory is named so.
    std::string name = t.lnprefix.substr(0, t.lnprefix.empty() ? 0 : t.lnprefix.size() - 1);
    t.indextarget = t.synctarget.substr(0, t.synctarget.size() - t.lnprefix.size()) + "fileindex:" + name;
    t.keytarget = cfg("user") + "@" + cfg("server");
    if (pullMode()) {
        t.synctarget = bpath + "/" + cfg("client") + "/current/" + t.lnprefix;
        t.syncroot = cfg("initiatoruser") + "@" + cfg("initiatorfor") + ":" + t.syncroot;
        t.keytarget = cfg("initiatoruser") + "@" + cfg("initiatorfor");
        t.localTarget = false;
    }
    return t;
}

Argv rsyncCommand(const Transfer& t, const VolumeJob& job) {
    Argv cmd = job.prefix;
    cmd.insert(cmd.end(), {"rsync", "-rliitv" + job.compressoption, "-H",
                           "--link-dest=" + t.backpath + "/latest/" + t.lnprefix,
                           "--link-dest=" + t.backpath + "/previous/" + t.lnprefix,
                           "--link-dest=" + t.backpath + "/lastgood/" + t.lnprefix,
                           "--bwlimit=" + cfg("bwlimit"), "--timeout=36000",
                           "--out-format=chg=%i:perms=%B:group=%G:user=%U:mtime=%M:size=%l:lm=%L:f=%f"});
    if (!isStandalone) cmd.push_back("--delete");
    for (const auto& pattern : job.defaultexcl) cmd.push_back("--exclude=" + pattern);
    for (auto& arg : splitAt(cfg("extraargs"), ' '))
        if (!arg.empty()) cmd.push_back(std::move(arg));  // never an empty argument
    cmd.push_back(t.syncroot);
    cmd.push_back(t.synctarget);
    return cmd;
}

bool rsyncSucceeded(int code, const std::string& okstatus) {
    if (code == 0) return true;
    std::string want = std::to_string(code);
    size_t start = 0;
    while (start < okstatus.size()) {
        size_t end = okstatus.find_first_of(" ,", start);
        if (end == std::string::npos) end = okstatus.size();
        if (okstatus.compare(start, end - start, want) == 0 && end - start == want.size()) return true;
        start = end + 1;
    }
    return false;
}

VolumeTotals volumeLoop(const VolumeJob& job) {
    VolumeTotals totals;
    const bool deviceMode = cfg("windowsshadow") == "true";
    std::map<std::string, std::string> destinations;  // lnprefix -> root that took it
    for (const auto& entry : job.volumes) {
        if (entry.empty()) continue;
        checkInterrupted();
        ++totals.volno;
        std::string root = cygPath(entry);
        dolog(0, "notice", "starting backup of " + root);
        std::string vol = root;
        if (deviceMode && !mapDevice(totals.volno, root, vol)) {
            ++failed;  // a device that was not backed up is a failed volume
            continue;
        }
        Transfer t = planTransfer(root, vol);
        auto [taken, fresh] = destinations.emplace(t.lnprefix, root);
        if (!fresh) {
            dolog(0, "err", "skipping " + root + ": it would be stored in the same directory as " + taken->second);
            ++failed;
            if (deviceMode) execlog(1, "unmapping b:", {"dosdev", "-r", "-d", "B:"});
            continue;
        }
        if (t.localWithoutStandalone)
            dolog(0, "err", "local mode currently not supported without standalone mode - reverting to standalong mode");
        if (isSet("server")) {
            Argv key = job.prefix;
            key.insert(key.end(), {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-o", "BatchMode=yes"});
            for (auto& o : sshLimitOptions()) key.push_back(std::move(o));
            key.insert(key.end(), {t.keytarget, "true"});
            execlogout(1, "", key, stepLimit());
        }
        if (t.localTarget) makeLocalParents(t.synctarget);
        const std::string index = platform::joinPath(tmpdir, "out");
        keepAllOutputIn(index);
        int result = execlogout(1, "syncing", rsyncCommand(t, job));
        noteTransfer(index);
        dolog(0, "debug", "rsync returned exit code " + std::to_string(result));
        if (isSet("server"))
            execlog(1, "copying file log", {"rsync", "-z", logpath() + "/out", t.indextarget}, stepLimit());
        if (!rsyncSucceeded(result, cfg("okstatus"))) reportFailure(root);
        long long sent = 0;
        if (readSentBytes(results(0), sent)) totals.tcount += sent;
        if (deviceMode) execlog(1, "unmapping b:", {"dosdev", "-r", "-d", "B:"});
    }
    return totals;
}
