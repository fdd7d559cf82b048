/*
 * Derives each root's directory name in a snapshot from its path and judges which names may stand
 * at a snapshot's top. rootDirOf builds on rootPrefixOf, which relies on fittedName to keep long
 * names within the server's limit. isTopName builds on isRootDirName and isControlName.
 */
#include "protocol/layout.h"

#include <cstdint>
#include <cstdio>

namespace proto {

namespace {

// The server's file names hold 255 bytes, "fileindex:" and the name
// together.
std::string fittedName(const std::string& name) {
    // 245 bytes, so that "fileindex:" plus the name still fits in 255.
    constexpr size_t kMax = 255 - 10;
    if (name.size() <= kMax) return name;
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    char tag[10];
    std::snprintf(tag, sizeof tag, "_%08x", unsigned(hash));
    // 236 bytes leave room for the 9-character tag ("_" and 8 hex digits), giving at most 245. The
    // loop steps back over UTF-8 continuation bytes so no character is split.
    size_t cut = kMax - 9;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // not within a character
    return name.substr(0, cut) + tag;
}

bool isByteSafe(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/') return false;
    return true;
}

}  // namespace

bool isControlName(const std::string& name) { return name == kMarker || name == kStatFile || name == kRecordFile; }

std::string indexName(const std::string& dirname) { return kIndexPrefix + dirname; }

std::string rootPrefixOf(const std::string& path) {
    // Leading "/", then leading "\\" go, in that order (as it always was:
    // directory names of existing snapshots depend on it).
    size_t b = path.find_first_not_of('/');
    // Example: "/home/anna" becomes "home/anna", then "home_anna/"; a path of only slashes gives
    // an empty prefix.
    std::string s = b == std::string::npos ? "" : path.substr(b);
    b = s.find_first_not_of('\\');
    s = b == std::string::npos ? "" : s.substr(b);
    for (char& c : s)
        if (c == '\\' || c == '/' || c == ':') c = '_';
    return s.empty() ? s : fittedName(s) + "/";
}

std::string rootDirOf(const std::string& path) {
    std::string prefix = rootPrefixOf(path);
    // Strips the trailing "/" that rootPrefixOf adds.
    return prefix.empty() ? kSlashDir : prefix.substr(0, prefix.size() - 1);
}

bool isRootDirName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255 || !isByteSafe(name)) return false;
    if (name == kSlashDir || name == kDumpsDir) return true;
    return name.find(':') == std::string::npos && !isControlName(name);
}

bool isTopName(const std::string& name) {
    if (isControlName(name) || isRootDirName(name)) return true;
    // An index name passes only if what follows the prefix is itself a valid root directory name.
    return name.rfind(kIndexPrefix, 0) == 0 && isRootDirName(name.substr(std::string(kIndexPrefix).size()));
}

}  // namespace proto
