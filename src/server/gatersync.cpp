// The rsync a client's key may start: writing into its current/, reading its
// finished snapshots, or (a pulling client) fetching from its host.
#include <set>

#include "platform/btrfs.h"
#include "platform/platform.h"
#include "protocol/layout.h"
#include "server/gate.h"
#include "server/gateoptions.h"
#include "server/lock.h"
#include "server/sandbox.h"
#include "server/store.h"
#include "server/unshare.h"

namespace server {

namespace {

using platform::Handle;
using platform::Kind;

std::string joined(const std::string& head, const Parts& parts) {
    std::string path = head;
    for (const auto& p : parts) path += "/" + p;
    return path;
}

LinkDestCheck linkDestChecker(const GateSetup& g, const Handle& clientDir) {
    return [&g, &clientDir](const std::string& value, const std::vector<Parts>& dests) -> std::string {
        for (const auto& d : dests) {
            auto at = linkDestParts(value, d);
            if (!at || !inSnapshot(clientDir, true, true, *at)) return "not a snapshot of " + g.client;
        }
        return "";
    };
}

// What a receiving transfer may write: below a root's directory, or a root's
// file index. Nothing else stands at the top of current/.
void checkWriteTarget(const GateSetup& g, const std::string& dest, Parts* below) {
    auto parts = clientPath(g, dest);
    if (!parts || parts->empty() || (*parts)[0] != proto::kCurrent) refuse(g, dest + " is not in " + g.client + "/current");
    below->assign(parts->begin() + 1, parts->end());
    if (below->empty())
        refuse(g, "a transfer to the top of " + g.client +
                      "/current (a client older than 0.2 backing up /): only a root's directory or file index may stand there");
    for (const auto& p : *below)
        if (dotIndex(p)) refuse(g, "the file index " + dest + " names no directory");
    const std::string& top = (*below)[0];
    const std::string prefix = proto::kIndexPrefix;
    const bool index = top.rfind(prefix, 0) == 0 && below->size() == 1;
    if (!(index ? proto::isRootDirName(top.substr(prefix.size())) : proto::isRootDirName(top)))
        refuse(g, "the destination " + top + " would stand at the top of current/: only a root's directory or its file index may");
}

// Below current/ (entered): walks all directories but the last name and
// returns what to name the destination by, relative to where it stops.
std::string enterDestination(const GateSetup& g, Handle dir, bool trailing, const Parts& parts) {
    std::string err;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        Handle sub;
        if (!platform::openDirAt(dir, parts[i], &sub, nullptr))
            refuse(g, "the destination leaves " + g.client + "/current through a link or a missing directory");
        dir = std::move(sub);
    }
    const std::string& last = parts.back();
    platform::Entry e = platform::entryAt(dir, last);
    std::string target = "./" + last;
    if (e.kind == Kind::Link) refuse(g, "the destination " + last + " is a symbolic link");
    if (e.kind == Kind::Dir) {
        Handle sub;
        if (!platform::openDirAt(dir, last, &sub, &err)) gateFail("cannot enter " + last + ": " + err);
        dir = std::move(sub);
        target = ".";
    } else if (e.kind == Kind::Missing && trailing) {
        target += "/";
    }
    if (!platform::enterHandle(dir, &err)) gateFail(err);
    return target;
}

// The references rsync gets. One that does not exist yet (the first runs)
// or names the same snapshot as an earlier one (lastgood is mostly latest)
// would only cost a lookup per file. On a subvolume current/ is a copy of
// latest: rsync given references would replace each unchanged file by a
// link to its copy, fail across the subvolume and copy it. Only an empty
// destination still gains from them: rsync copies from there.
std::vector<std::string> references(const Handle& clientDir, bool dropAll, const Parts& dest,
                                    const std::vector<std::string>& options) {
    std::vector<std::string> kept;
    std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (size_t i = 0; i < options.size(); ++i) {
        std::vector<std::string> words = {options[i]};
        std::string value;
        if (options[i] == "--link-dest" && i + 1 < options.size()) {
            value = options[++i];
            words.push_back(value);
        } else if (options[i].rfind("--link-dest=", 0) == 0) {
            value = options[i].substr(12);
        } else {
            kept.push_back(options[i]);
            continue;
        }
        if (dropAll) continue;
        auto at = linkDestParts(value, dest);
        auto id = at ? snapshotDirId(clientDir, *at) : std::nullopt;
        if (id && seen.insert(*id).second) kept.insert(kept.end(), words.begin(), words.end());
    }
    return kept;
}

// Before a transfer writes into a tree, each file there that a snapshot
// shares becomes one of its own (see unshare.h). A run's transfers go to
// trees of their own, so this costs nothing unless trees overlap.
void unshareTarget(const std::string& target) {
    Handle here;
    std::string err;
    if (!platform::openDirPath(".", &here, &err)) gateFail(err);
    if (target == ".") {
        if (!unshareTree(here, &err)) gateFail("cannot unshare the destination from the snapshots: " + err);
        return;
    }
    // A single file: the one name.
    const std::string name = target.substr(2, target.back() == '/' ? target.size() - 3 : std::string::npos);
    if (platform::entryAt(here, name).links > 1 && !platform::unlinkAt(here, name, &err)) gateFail(err);
}

bool isEmptyTarget(const std::string& target) {
    if (target != ".") return true;
    Handle here;
    std::vector<std::string> names;
    return platform::openDirPath(".", &here, nullptr) && platform::listHandle(here, &names, nullptr) && names.empty();
}

[[noreturn]] void run(const Area& area, SandboxKind kind, const std::vector<std::string>& command) {
    std::string err, cwd;
    std::vector<std::string> argv = command;
    if (area.conf.confine) {
        if (!platform::currentDir(&cwd, &err)) gateFail(err);
        argv = sandboxed(kind, area.where(), cwd, command);
    }
    if (!platform::replaceProcess(argv, &err)) gateFail(area.conf.confine ? err + ": " + kSandboxHelp : err);
    gateFail("cannot run " + argv[0]);
}

// Enters the destination with current/ held for the transfer's whole life,
// readies it, and names it for rsync.
std::string readyDestination(const GateSetup& g, const Area& area, const std::string& dest, const Parts& below,
                             std::vector<std::string>* options) {
    Handle current;
    std::string err;
    if (!holdCurrent(area, 60, &current, &err)) {
        if (platform::entryAt(area.dir, proto::kCurrent).kind != Kind::Dir)
            gateFail("no backup of " + g.client + " is in progress: " + area.where(proto::kCurrent) + " is missing");
        gateFail("another step of the backup of " + g.client + " is still running");
    }
    if (!platform::keepOnExec(current, &err)) gateFail(err);
    const bool subvolume = platform::isSubvolume(current);
    Handle dir;
    if (!platform::openDirAt(area.dir, proto::kCurrent, &dir, &err)) gateFail(err);
    std::string target = enterDestination(g, std::move(dir), !dest.empty() && dest.back() == '/', below);
    Parts destParts = {proto::kCurrent};
    destParts.insert(destParts.end(), below.begin(), below.end());
    *options = references(area.dir, subvolume && !isEmptyTarget(target), destParts, *options);
    if (!subvolume) unshareTarget(target);
    touchLock(area);
    (void)platform::writeNewFileAt(area.dir, kTransferredFlag, "", 0600, nullptr);
    current.release();  // held by rsync from here on
    return target;
}

void openArea(const GateSetup& g, Area* area) {
    std::string err;
    if (!openBackupDir(g.basedir, area, &err) || !openClientDir(g.client, false, area, &err)) gateFail(err);
    area->backupdir = g.basedir;
}

}  // namespace

int serverRsync(const GateSetup& g, const std::vector<std::string>& words) {
    std::vector<std::string> w(words.begin() + 2, words.end());
    const bool sender = !w.empty() && w[0] == "--sender";
    if (sender) w.erase(w.begin());
    auto dot = std::find(w.begin(), w.end(), ".");
    if (dot == w.end()) refuse(g, "rsync without its paths");
    std::vector<std::string> options(w.begin(), dot), paths(dot + 1, w.end());
    Area area;
    openArea(g, &area);
    const auto linkDestOk = linkDestChecker(g, area.dir);
    auto checkOptions = [&](bool send, const std::vector<Parts>& dests) {
        std::string why;
        for (size_t i = 0, took = 0; i < options.size(); i += took)
            if (!serverOption(send, dests, options, i, linkDestOk, &took, &why)) refuse(g, why);
    };
    if (sender) {
        if (paths.empty()) refuse(g, "rsync reads nothing");
        bool listing = false;
        std::string why;
        if (!snapshotsListing(g, options, paths, &listing, &why)) refuse(g, why);
        std::vector<std::string> cmd = {"rsync", "--server", "--sender"};
        if (listing) {
            if (platform::entryAt(area.dir, proto::kSnapshots).kind != Kind::Dir)
                gateFail("there are no snapshots of " + g.client);
            cmd.insert(cmd.end(), options.begin(), options.end());
            cmd.insert(cmd.end(), {".", area.where(proto::kSnapshots) + "/"});
            run(area, SandboxKind::Send, cmd);
        }
        std::vector<std::string> names;
        for (const auto& p : paths) {
            const bool trailing = p.back() == '/';
            // rsync would expand them itself, past the checks below.
            if (p.find_first_of("*?[") != std::string::npos) refuse(g, "wildcards in " + p);
            auto parts = clientPath(g, p);
            if (!parts || !inSnapshot(area.dir, trailing, false, *parts))
                refuse(g, p + " is not a finished snapshot of " + g.client);
            names.push_back(joined(area.where(), *parts) + (trailing ? "/" : ""));
        }
        checkOptions(true, {});
        cmd.insert(cmd.end(), options.begin(), options.end());
        cmd.push_back(".");
        cmd.insert(cmd.end(), names.begin(), names.end());
        run(area, SandboxKind::Send, cmd);
    }
    if (paths.size() != 1) refuse(g, "rsync writes to more than one place");
    const std::string& dest = paths[0];
    Parts below;
    checkWriteTarget(g, dest, &below);
    checkOptions(false, destinations(dest, below));
    std::string target = readyDestination(g, area, dest, below, &options);
    std::vector<std::string> cmd = {"rsync", "--server"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    cmd.insert(cmd.end(), {".", target});
    run(area, SandboxKind::Receive, cmd);
}

int pullRsync(const GateSetup& g, const std::vector<std::string>& words) {
    if (words.size() < 3) refuse(g, "rsync without source and destination");
    const std::string& source = words[words.size() - 2];
    const std::string& dest = words.back();
    std::vector<std::string> options(words.begin() + 1, words.end() - 2);
    size_t at = source.find('@'), colon = source.find(':', at == std::string::npos ? 0 : at);
    const std::string user = at == std::string::npos ? "" : source.substr(0, at);
    const std::string host = at == std::string::npos || colon == std::string::npos ? "" : source.substr(at + 1, colon - at - 1);
    const std::string path = colon == std::string::npos ? "" : source.substr(colon + 1);
    if (user.empty() || user[0] == '-' || host != g.pullhost || path.empty() || path[0] == ':' ||
        user.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos)
        refuse(g, "rsync from " + source + ": this client pulls only from " + g.pullhost);
    Parts below;
    checkWriteTarget(g, dest, &below);
    Area area;
    openArea(g, &area);
    const auto linkDestOk = linkDestChecker(g, area.dir);
    std::string why;
    for (const auto& o : options)
        if (!pullOption(destinations(dest, below), o, linkDestOk, &why)) refuse(g, why);
    std::string target = readyDestination(g, area, dest, below, &options);
    std::vector<std::string> cmd = {"rsync"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    cmd.insert(cmd.end(), {"--", source, target});
    run(area, SandboxKind::Pull, cmd);
}

}  // namespace server
