#include "run/transferoptions.h"

#include "run/configstore.h"
#include "util/text.h"

std::vector<std::string> systemExcludes() {
    return {"/tmp/*", "/proc/*", "/sys/*", "/var/tmp/*", "/mnt/*", "/export/tmp/*"};
}

bool isWholeSystem(const std::string& root) {
    return !root.empty() && root.find_first_not_of('/') == std::string::npos;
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
