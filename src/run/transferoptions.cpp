#include "run/transferoptions.h"

#include "run/configstore.h"
#include "util/text.h"

std::vector<std::string> systemExcludes() {
    return {"/tmp/*", "/proc/*", "/sys/*", "/var/tmp/*", "/mnt/*", "/export/tmp/*"};
}

bool isWholeSystem(const std::string& root) {
    return !root.empty() && root.find_first_not_of('/') == std::string::npos;
}

bool isDriveRoot(const std::string& root) {
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto onlySeparators = [](const std::string& rest) { return rest.find_first_not_of("/\\") == std::string::npos; };
    const std::string cyg = "/cygdrive/";
    if (root.rfind(cyg, 0) == 0)
        return root.size() > cyg.size() && letter(root[cyg.size()]) && onlySeparators(root.substr(cyg.size() + 1));
    return root.size() >= 2 && letter(root[0]) && root[1] == ':' && onlySeparators(root.substr(2));
}

const std::vector<std::string>& driveRootExcludes() {
    static const std::vector<std::string> patterns = {"/pagefile.sys", "/hiberfil.sys", "/swapfile.sys",
                                                      "/System Volume Information", "/$Recycle.Bin"};
    return patterns;
}

Argv ownerOptions(bool onServer, bool pulled) {
    if (cfg("owners") != "1") return {};
    Argv v = {"-pgoAXD", "--numeric-ids"};
    if (pulled) v.push_back("--fake-super");
    else if (onServer) v.push_back("-M--fake-super");
    return v;
}

Argv throughPrefix(Argv prefix, const Argv& words) {
    const bool quote = !prefix.empty();
    for (const auto& w : words) prefix.push_back(quote ? shellWord(w) : w);
    return prefix;
}
