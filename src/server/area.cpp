/*
 * Opens one client's area through directory handles: the backup directory and its settings file
 * first, then the client's directory beneath it. Names and paths are checked before any use, and
 * every failure becomes a message, either in `err` or in the settings' problem list. openBackupDir
 * must come before openClientDir, because the client's directory is opened relative to the handle
 * `base` that openBackupDir fills.
 */
#include "server/area.h"

#include "protocol/layout.h"
#include "protocol/names.h"
#include "server/serverlog.h"

namespace server {

namespace {

// Rejects any byte below 0x20 and DEL. Bytes from 0x80 up pass, so UTF-8 names count as printable,
// and so does an empty string.
bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string Area::where(const std::string& name) const {
    std::string w = backupdir + "/" + client;
    // For example, backupdir "/b", client "c" and name "x" give "/b/c/x"; with an empty name the
    // result is "/b/c".
    return name.empty() ? w : w + "/" + name;
}

std::string clientNameProblem(const std::string& client) {
    if (client.empty()) return "the client name is empty";
    if (!proto::isClientName(client))
        return "invalid client name '" + (printable(client) ? client : std::string("?")) + "': " + proto::kClientRule;
    return "";
}

std::string tagProblem(const std::string& tag) {
    if (tag.empty()) return "the tag name is empty";
    if (!proto::isTag(tag))
        return "invalid tag name '" + (printable(tag) ? tag : std::string("?")) + "': " + proto::kTagRule;
    return "";
}

bool openBackupDir(const std::string& backupdir, Area* area, std::string* err) {
    area->backupdir = backupdir;
    // The comma operator sets the message and returns false. `backupdir` is stored first, so later
    // messages can name it.
    if (backupdir.empty()) return *err = "the backup directory is empty", false;
    if (backupdir[0] == '-') return *err = "invalid backup directory '" + backupdir + "': it must not begin with '-'", false;
    if (!printable(backupdir)) return *err = "invalid backup directory: it holds control characters", false;
    std::string why;
    if (!platform::openDirPath(backupdir, &area->base, &why)) {
        *err = "backup directory " + backupdir + " does not exist";
        return false;
    }
    std::string text;
    if (platform::entryAt(area->base, proto::kConfFile).kind != platform::Kind::Missing) {
        // Reading is capped at 1 MiB. When the read fails, the problem is recorded and the open
        // still succeeds, but parseServerConf never runs.
        if (!platform::readFileAt(area->base, proto::kConfFile, 1 << 20, &text, &why)) {
            area->conf.problems.push_back(backupdir + "/" + proto::kConfFile + ": cannot be read: " + why);
            return true;
        }
    }
    area->conf = parseServerConf(text, backupdir + "/" + proto::kConfFile);
    return true;
}

bool openClientDir(const std::string& client, bool create, Area* area, std::string* err) {
    if (std::string p = clientNameProblem(client); !p.empty()) return *err = p, false;
    area->client = client;
    if (create && platform::entryAt(area->base, client).kind == platform::Kind::Missing) {
        std::string why;
        // The error counts only if the entry is still missing afterwards, so a directory that
        // appeared in the meantime is accepted.
        if (!platform::makeDirAt(area->base, client, 0700, &why) &&
            platform::entryAt(area->base, client).kind == platform::Kind::Missing)
            return *err = "cannot create " + area->where() + ": " + why, false;
    }
    std::string why;
    // Every failure to open is reported as a missing backup, and `why` is dropped.
    if (!platform::openDirAt(area->base, client, &area->dir, &why)) {
        *err = "there is no backup of " + client + " in " + area->backupdir;
        return false;
    }
    return true;
}

void noteConfProblems(const Area& area) {
    for (const auto& p : area.conf.problems) note(p + " (" + kProblemConsequence + ")");
}

bool openSub(const platform::Handle& parent, const std::string& name, platform::Handle* out) {
    // With a null error pointer, the caller gets no reason for a failure.
    return platform::openDirAt(parent, name, out, nullptr);
}

}  // namespace server
