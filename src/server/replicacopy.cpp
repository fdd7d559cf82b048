#include "server/replicacopy.h"

#include <cstdio>
#include <functional>
#include <optional>

#include "platform/btrfs.h"
#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "server/expire.h"
#include "server/lock.h"
#include "server/refs.h"
#include "server/sandbox.h"
#include "server/serverlog.h"
#include "server/store.h"
#include "util/gzipfile.h"
#include "util/text.h"

namespace server {

namespace {

using platform::Handle;
using platform::Kind;

constexpr size_t kMaxSample = 500;

// The newest complete snapshot the replica holds of this client.
std::string newestCopy(const Area& area) {
    auto to = platform::readLinkAt(area.dir, proto::kLastgood);
    const std::string prefix = std::string(proto::kSnapshots) + "/";
    return to && to->rfind(prefix, 0) == 0 ? to->substr(prefix.size()) : "";
}

// rsync in a sandbox of the client's directory: what the primary sent may
// hold links, and a lookup through one must find nothing of another client.
bool rsyncInto(const Area& area, const PrimaryLink& link, std::vector<std::string> args, const std::string& input,
               std::string* out, std::string* err) {
    std::vector<std::string> cmd = {"rsync", "-e", link.rsh()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    platform::ChildSpec c;
    c.argv = area.conf.confine ? sandboxed(SandboxKind::Receive, area.where(), area.where(), cmd, {link.socketDir()}) : cmd;
    if (!input.empty()) {
        c.in = platform::Input::Feed;
        c.input = input;
    }
    c.out = platform::Output::Capture;
    c.err = platform::ErrOutput::Capture;
    platform::ChildResult r = platform::runChild(c);
    *out = r.out;
    if (r.started && r.status == 0) return true;
    *err = r.started ? "rsync exit status " + std::to_string(r.status) + ": " + trim(r.err) : r.error;
    return false;
}

std::string source(const PrimaryLink& link, const Area& area, const std::string& name) {
    return link.source().target + ":" + link.source().dir + "/" + area.client + "/" + proto::kSnapshots + "/" + name + "/";
}

// Content, size and time of the sample against the primary's; the paths that differ.
bool checkCopy(const Area& area, const PrimaryLink& link, const std::string& name, std::string* err) {
    Handle current;
    if (!platform::openDirAt(area.dir, proto::kCurrent, &current, err)) return false;
    std::string list, out;
    for (const auto& p : checkSample(current, platform::calendarSeconds() / 86400)) list += p + "\n";
    if (!rsyncInto(area, link, {"-n", "-c", "-rlptDH", "-i", "--no-implied-dirs", "--files-from=-",
                                source(link, area, name), area.where(proto::kCurrent) + "/"},
                   list, &out, err))
        return false;
    std::string differ;
    for (const auto& line : splitAt(out, '\n'))
        if (line.size() > 12 && (line[1] == 'f' || line[1] == 'L') && line.find_first_of("<>ch*") == 0)
            differ += " " + line.substr(line.find(' ') + 1);
    if (differ.empty()) return true;
    *err = "the copy differs from the primary in" + differ;
    return false;
}

// The snapshot under its primary's name, the references pointing at it.
bool seal(const Area& area, const std::string& name, std::string* err) {
    const std::string target = std::string(proto::kSnapshots) + "/" + name;
    NewRefs refs;
    if (!makeRefs(area, target, true, &refs, err)) return false;
    bool sealed = true;
    if (!storeOfCurrent(area)->seal(area, name, &sealed, err)) {
        refs.drop(area);
        return false;
    }
    if (!refs.put(area, err)) return false;
    if (!sealed) note("cannot make " + area.where(target) + " read-only");
    return true;
}

}  // namespace

std::vector<std::string> checkSample(const Handle& snapshot, std::int64_t day) {
    std::vector<std::string> names, sample;
    if (!platform::listHandle(snapshot, &names, nullptr)) return sample;
    for (const char* own : {proto::kMarker, proto::kStatFile, proto::kRecordFile})
        if (platform::entryAt(snapshot, own).kind == Kind::File) sample.push_back(own);
    const std::string prefix = proto::kIndexPrefix;
    for (const auto& n : names) {
        if (n.rfind(prefix, 0) != 0 || platform::entryAt(snapshot, n).kind != Kind::File) continue;
        sample.push_back(n);
        // Read as a stream, compressed or plain: an index of millions of lines
        // never sits in memory whole.
        Handle file;
        if (!platform::openFileAt(snapshot, n, &file, nullptr) || platform::entryOf(file).kind != Kind::File) continue;
        std::FILE* f = fdopen(file.fd(), "rb");
        if (!f) continue;
        (void)file.release();
        gzipfile::Reader index(f, n);
        const std::string dir = n.substr(prefix.size());
        // PATH is the client's whole path; the root's own line ("SOURCE/.",
        // or "." for "/") comes first and says what to take off.
        std::optional<std::string> source;
        for (std::string line; index.next(&line) && sample.size() < kMaxSample;) {
            // "chg=>f+++++++++:...:lm=...:f=PATH": an item the root holds.
            const size_t lm = line.find(":lm="), f = line.find(":f=", lm == std::string::npos ? 0 : lm);
            if (line.size() < 6 || f == std::string::npos) continue;
            const std::string item = line.substr(f + 3);
            if (!source) {
                if (line[5] == 'd' && (item == "." || item.ends_with("/."))) source = item.substr(0, item.size() - 1);
                continue;
            }
            if (line[5] != 'f' || !item.starts_with(*source) || item.size() == source->size()) continue;
            const std::string path = dir + "/" + item.substr(source->size());
            if ((std::hash<std::string>{}(path) + std::uint64_t(day)) % 100 == 0) sample.push_back(path);
        }
    }
    return sample;
}

bool copySnapshot(const Area& area, const PrimaryLink& link, const std::string& name, std::string* err) {
    Handle guard;
    if (!guardClient(area, &guard, err)) return false;
    proto::SnapshotName parsed;
    (void)proto::parseSnapshotName(name, &parsed);
    if (platform::entryAt(area.dir, proto::kSnapshots).kind == Kind::Missing &&
        !platform::makeDirAt(area.dir, proto::kSnapshots, 0700, err))
        return false;
    const std::string base = newestCopy(area);
    // A copy that was cut off goes on where it stopped.
    if (platform::entryAt(area.dir, proto::kCurrent).kind == Kind::Missing &&
        !storeForNewRun(area, true)->makeCurrent(area, err))
        return false;
    if (!writeLock(area, {parsed.tag, parsed.stamp, "replicate", platform::calendarSeconds()}, err)) return false;
    Handle held;
    if (!holdCurrent(area, 60, &held, err)) return false;
    // Unchanged files linked to the newest copy; a subvolume is that copy already.
    std::vector<std::string> args = {"-rlptDHX", "--numeric-ids", "--delete"};
    if (!base.empty() && !platform::isSubvolume(held))
        args.push_back("--link-dest=../" + std::string(proto::kSnapshots) + "/" + base + "/");
    args.insert(args.end(), {source(link, area, name), area.where(proto::kCurrent) + "/"});
    std::string out;
    if (!rsyncInto(area, link, args, "", &out, err) || !checkCopy(area, link, name, err)) return false;
    held = Handle();
    if (!seal(area, name, err)) return false;
    return removeLock(area, err);
}

}  // namespace server
