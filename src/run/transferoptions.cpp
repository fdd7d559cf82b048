/*
 * Turns settings into rsync arguments and converts paths between the Windows drive form and the
 * tool set's /cygdrive form. splitExtraArgs sorts the words of extraargs into file-selecting
 * options and the rest. rootFilters puts the built-in and configured excludes before that
 * selection, so every transfer built from it looks at the same files. ownerOptions adds ownership
 * flags, and throughPrefix shell-quotes a command for the far end of an ssh prefix.
 */
#include "run/transferoptions.h"

#include <cctype>
#include <string_view>

#include "run/configstore.h"
#include "run/runstate.h"
#include "util/text.h"

// Only a letter followed by ':' is converted, and the letter is lowered: "C:\x\y" gives
// "/cygdrive/c/x/y", "c:" alone gives "/cygdrive/c", and "1:x" comes back unchanged.
std::string cygPath(const std::string& path) {
    const char letter = char(std::tolower(static_cast<unsigned char>(path.empty() ? 0 : path[0])));
    if (path.size() < 2 || path[1] != ':' || letter < 'a' || letter > 'z') return path;
    std::string rest = path.substr(2);
    for (char& c : rest)
        if (c == '\\') c = '/';
    return "/cygdrive/" + std::string(1, letter) + rest;
}

// Converts only on cygwin, and only "/cygdrive/" plus one letter with nothing or '/' after it:
// "/cygdrive/c/x" gives "c:/x", "/cygdrive/c" gives "c:/", and "/cygdrive/cd/x" stays as it is.
std::string nativeLocalPath(const std::string& rsyncPath) {
    const std::string cyg = "/cygdrive/";
    if (!iscygwin || rsyncPath.rfind(cyg, 0) != 0 || rsyncPath.size() <= cyg.size() ||
        !std::isalpha(static_cast<unsigned char>(rsyncPath[cyg.size()])))
        return rsyncPath;
    const std::string rest = rsyncPath.substr(cyg.size() + 1);
    if (!rest.empty() && rest[0] != '/') return rsyncPath;
    return std::string(1, rsyncPath[cyg.size()]) + ":" + (rest.empty() ? "/" : rest);
}

// With a wildcard present, backslashes are escaped as well: "a[1]\b" becomes "a\[1]\\b", while ']'
// is left as it is.
std::string literalPattern(const std::string& path) {
    if (path.find_first_of("*?[") == std::string::npos) return path;
    std::string pattern;
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::vector<std::string> systemExcludes() {
    return {"/tmp/*", "/proc/*", "/sys/*", "/var/tmp/*", "/mnt/*", "/export/tmp/*"};
}

bool isWholeSystem(const std::string& root) {
    return !root.empty() && root.find_first_not_of('/') == std::string::npos;
}

// Only separators may follow the letter or colon, so "/cygdrive/c" and "c:\\" qualify while
// "/cygdrive/cd" and "C:x" do not.
bool isDriveRoot(const std::string& root) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto onlySeparators = [](const std::string& rest) { return rest.find_first_not_of("/\\") == std::string::npos; };
    const std::string cyg = "/cygdrive/";
    if (root.rfind(cyg, 0) == 0)
        return root.size() > cyg.size() && letter(root[cyg.size()]) && onlySeparators(root.substr(cyg.size() + 1));
    return root.size() >= 2 && letter(root[0]) && root[1] == ':' && onlySeparators(root.substr(2));
}

// The list is built once, on the first call. Each pattern starts with '/', so it matches only at
// the top of the transfer.
const std::vector<std::string>& driveRootExcludes() {
    static const std::vector<std::string> patterns = {"/pagefile.sys", "/hiberfil.sys", "/swapfile.sys",
                                                      "/System Volume Information", "/$Recycle.Bin"};
    return patterns;
}

namespace {

// Long options that select files, and whether each takes a value.
struct LongSelection {
    std::string_view name;
    bool value;
};
constexpr LongSelection kLongSelection[] = {
    {"exclude", true},      {"include", true},  {"filter", true},       {"exclude-from", true},
    {"include-from", true}, {"max-size", true}, {"min-size", true},     {"cvs-exclude", false},
    {"one-file-system", false},
};
// Short ones: -x, -C and -F alone, -f with its rule.
constexpr std::string_view kShortSelection = "xCF";
// Short options that take the rest of their word, or the next word, as value.
constexpr std::string_view kShortWithValue = "fBeMT@";

// "--name", "--name=value" or "--name" "value": how many words it takes, 0
// when it is no selecting option.
size_t longSelection(const std::vector<std::string>& words, size_t i) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    // For "--max-size=5M", eq is 10 and the name is "max-size"; without '=', the name is the rest
    // of the word.
    const std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    for (const auto& option : kLongSelection) {
        if (option.name != name) continue;
        // A flag, or a value joined by '=', takes one word. Otherwise the next word is its value,
        // if there is one.
        if (!option.value || eq != std::string::npos) return 1;
        return i + 1 < words.size() ? 2 : 1;
    }
    return 0;
}

// One cluster of short options ("-vx", "-f" "- *.iso"): its selecting
// letters go to `selection`, the others stay one cluster in `other`.
// Returns how many words it took.
size_t shortCluster(const std::vector<std::string>& words, size_t i, ExtraArgs& out) {
    const std::string& w = words[i];
    std::string rest = "-";  // the letters that select nothing
    Argv restValue;          // the value of its last letter, in a word of its own
    size_t took = 1;
    for (size_t at = 1; at < w.size(); ++at) {
        const char c = w[at];
        // The first letter that takes a value ends the cluster: "-vxe" "ssh" sends "-x" to
        // selection and "-ve" "ssh" to other, taking two words.
        if (kShortWithValue.find(c) != std::string_view::npos) {
            std::string value = w.substr(at + 1);
            const bool ownWord = value.empty() && i + 1 < words.size();
            // took becomes 2 before the index is computed, so this reads words[i + 1].
            if (ownWord) value = words[i + ++took - 1];
            if (c == 'f') {
                out.selection.push_back("-f");
                if (!value.empty()) out.selection.push_back(value);
            } else if (ownWord) {
                rest += c;
                restValue.push_back(value);
            } else {
                rest += c + value;
            }
            break;
        }
        if (kShortSelection.find(c) != std::string_view::npos) out.selection.push_back(std::string("-") + c);
        else rest += c;
    }
    if (rest.size() > 1) {
        out.other.push_back(rest);
        out.other.insert(out.other.end(), restValue.begin(), restValue.end());
    }
    return took;
}

}  // namespace

ExtraArgs splitExtraArgs(const std::string& extraargs) {
    std::vector<std::string> words;
    for (auto& w : splitAt(extraargs, ' '))
        if (!w.empty()) words.push_back(std::move(w));  // never an empty argument
    ExtraArgs out;
    for (size_t i = 0; i < words.size();) {
        const std::string& w = words[i];
        size_t took = 0;
        // A lone "-", words without a dash, and long options that select nothing keep took at 0
        // and go to other unchanged.
        if (w.starts_with("--")) {
            if ((took = longSelection(words, i)) > 0)
                out.selection.insert(out.selection.end(), words.begin() + long(i), words.begin() + long(i + took));
        } else if (w.size() > 1 && w[0] == '-') {
            took = shortCluster(words, i, out);
        }
        if (took == 0) {
            out.other.push_back(w);
            took = 1;
        }
        i += took;
    }
    return out;
}

Argv rootFilters(bool wholeSystem, bool driveRoot, const std::vector<std::string>& systemPatterns) {
    Argv v;
    // Anchored at the root: below any other root they would be the user's own directories.
    if (wholeSystem)
        for (const auto& pattern : systemPatterns) v.push_back("--exclude=" + pattern);
    if (driveRoot)
        for (const auto& pattern : driveRootExcludes()) v.push_back("--exclude=" + pattern);
    // One pattern a line, blanks and all.
    for (const auto& pattern : splitAt(cfg("exclude"), '\n'))
        if (!pattern.empty()) v.push_back("--exclude=" + pattern);
    if (isSet("excludefrom")) v.push_back("--exclude-from=" + cygPath(cfg("excludefrom")));
    // The user's selection comes after the built-in excludes, and rsync acts on the first filter
    // rule a file matches.
    for (auto& word : splitExtraArgs(cfg("extraargs")).selection) v.push_back(std::move(word));
    return v;
}

Argv ownerOptions(bool onServer, bool pulled) {
    if (cfg("owners") != "1") return {};
    Argv v = {"-pgoAXD", "--numeric-ids"};
    // When pulled, this rsync runs on the server and takes --fake-super itself; otherwise -M hands
    // it only to the remote rsync.
    if (pulled) v.push_back("--fake-super");
    else if (onServer) v.push_back("-M--fake-super");
    return v;
}

Argv throughPrefix(Argv prefix, const Argv& words) {
    const bool quote = !prefix.empty();
    for (const auto& w : words) prefix.push_back(quote ? shellWord(w) : w);
    return prefix;
}
