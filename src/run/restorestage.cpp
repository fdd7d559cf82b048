/*
 * Turns rsync's itemized output of a restore into counts, writes the filter rule that leaves out
 * one name, makes staging directories, and moves a staged tree into the destination. mergeInto
 * uses countTree to count whole subtrees that move or stay behind, and recurses only into
 * directories that both sides have as real directories.
 */
#include "run/restorestage.h"

#include "platform/platform.h"
#include "run/transferoptions.h"
#include "util/text.h"

namespace {

// "YXcstpoguax NAME": an item rsync changed or would change.
bool isItemLine(const std::string& line) {
    // The code takes 11 characters, then a space, and a name of at least one character; line[0] is
    // the update type, line[1] the file type.
    return line.size() > 12 && line[11] == ' ' && std::string("<>ch.").find(line[0]) != std::string::npos &&
           std::string("fdLDS").find(line[1]) != std::string::npos;
}

// Everything below `path` (itself included), links not followed.
void countTree(const std::string& path, RestoreCounts& counts) {
    platform::NodeInfo node;
    if (!platform::nodeInfo(path, &node, nullptr)) return;
    // A link, even one to a directory, counts as one file and is not gone into.
    if (!node.directory || node.link) {
        ++counts.files;
        return;
    }
    ++counts.dirs;
    std::vector<std::string> names;
    // An unreadable directory counts only itself.
    if (!platform::listDir(path, &names, nullptr)) return;
    for (const auto& name : names) countTree(platform::joinPath(path, name), counts);
}

}  // namespace

RestoreCounts readRestoreOutput(const std::vector<std::string>& lines, std::vector<std::string>* existing) {
    RestoreCounts c;
    const std::string exists = " exists";
    for (const auto& line : lines) {
        if (isItemLine(line)) {
            // New, sent or linked; "." is an attribute change of something there.
            if (line[0] == '.') continue;
            // A directory counts in `dirs`; every other type letter counts as a file.
            ++(line[1] == 'd' ? c.dirs : c.files);
        } else if (line.size() > exists.size() && line.ends_with(exists)) {
            ++c.left;
            if (existing) existing->push_back(line.substr(0, line.size() - exists.size()));
        }
    }
    return c;
}

std::string leaveOutRule(const std::string& name) {
    std::string path = rsyncUnescaped(name);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A line of the rules file cannot hold a line break: such a byte, and
    // only such, matches any one character.
    if (path.find_first_of("\n\r") == std::string::npos) return "- /" + literalPattern(path);
    std::string pattern;
    for (char c : path) {
        // Every other wildcard character and backslash is escaped, so "a\nb*" becomes "- /a?b\*".
        if (c == '\n' || c == '\r') pattern += '?';
        else if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += std::string("\\") + c;
        else pattern += c;
    }
    return "- /" + pattern;
}

std::string makeStagingDir(const std::string& parent) {
    // Up to 99 names are tried.
    for (int n = 1; n < 100; ++n) {
        const std::string dir =
            platform::joinPath(parent, ".quelmere-restore-" + platform::timeStamp() + "-" + std::to_string(n));
        if (platform::makeDir(dir, platform::Access::Private, nullptr)) return dir;
        // When the directory could not be made and does not exist, the failure is not a taken
        // name, so no other number is tried.
        if (!platform::exists(dir)) return "";
    }
    return "";
}

RestoreCounts mergeInto(const std::string& staged, const std::string& dest, bool replace) {
    RestoreCounts c;
    std::vector<std::string> names;
    if (!platform::listDir(staged, &names, nullptr)) return c;
    for (const auto& name : names) {
        const std::string from = platform::joinPath(staged, name), to = platform::joinPath(dest, name);
        platform::NodeInfo here, there;
        if (!platform::nodeInfo(from, &here, nullptr)) continue;
        // A link to a directory is handled as a file here.
        const bool hereDir = here.directory && !here.link;
        if (!platform::nodeInfo(to, &there, nullptr)) {
            RestoreCounts moved;
            // Counted before the rename, as `from` is gone after it.
            countTree(from, moved);
            if (platform::renameNoReplace(from, to, nullptr)) {
                c.files += moved.files;
                c.dirs += moved.dirs;
            } else {
                // The whole subtree stays in staging and counts as left.
                c.left += moved.files + moved.dirs;  // appeared meanwhile
            }
        } else if (hereDir && there.directory && !there.link) {
            // The destination directory itself is only gone into; its mode and time stay as they
            // are.
            const RestoreCounts below = mergeInto(from, to, replace);
            c.files += below.files;
            c.dirs += below.dirs;
            c.left += below.left;
        } else if (replace && !hereDir && !there.directory && platform::renameFile(from, to, nullptr)) {
            ++c.files;
        } else {
            // Anything else stays staged, every node of its subtree counted as left.
            RestoreCounts kept;
            countTree(from, kept);
            c.left += kept.files + kept.dirs;
        }
    }
    return c;
}
