#include "server/sandbox.h"

#include "platform/dirhandle.h"
#include "platform/platform.h"

namespace server {

namespace {

using Argv = std::vector<std::string>;

// The system's programs and libraries, as this system lays them out
// (/bin may be a link into /usr).
void systemDirs(Argv* v) {
    v->insert(v->end(), {"--ro-bind", "/usr", "/usr"});
    platform::Handle root;
    if (!platform::openDirPath("/", &root, nullptr)) return;
    for (const char* d : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        platform::Entry e = platform::entryAt(root, d);
        if (e.kind == platform::Kind::Link) {
            if (auto to = platform::readLinkAt(root, d)) v->insert(v->end(), {"--symlink", *to, std::string("/") + d});
        } else if (e.kind == platform::Kind::Dir) {
            v->insert(v->end(), {"--ro-bind", std::string("/") + d, std::string("/") + d});
        }
    }
}

void readOnlyIfThere(Argv* v, const std::string& path) { v->insert(v->end(), {"--ro-bind-try", path, path}); }

// What ssh needs to reach the pulled host: names, its settings, the known
// host keys and the forwarded agent; never the account's own keys.
void sshReach(Argv* v) {
    for (const char* f : {"/etc/hosts", "/etc/resolv.conf", "/etc/host.conf", "/etc/gai.conf", "/etc/ssh"})
        readOnlyIfThere(v, f);
    if (auto home = platform::getEnv("HOME"); home && !home->empty() && (*home)[0] == '/') {
        readOnlyIfThere(v, *home + "/.ssh/known_hosts");
        readOnlyIfThere(v, *home + "/.ssh/config");
    }
    if (auto agent = platform::getEnv("SSH_AUTH_SOCK"); agent && !agent->empty() && (*agent)[0] == '/') {
        std::string dir = agent->substr(0, agent->rfind('/'));
        if (!dir.empty()) v->insert(v->end(), {"--bind-try", dir, dir});
    }
}

}  // namespace

Argv sandboxed(SandboxKind kind, const std::string& clientDir, const std::string& cwd, const Argv& command,
               const std::vector<std::string>& alsoBind) {
    Argv v = {"bwrap", "--die-with-parent", "--unshare-all"};
    if (kind == SandboxKind::Pull) v.push_back("--share-net");
    systemDirs(&v);
    // Names of users and groups, for rsync's owners; nothing else of /etc.
    for (const char* f : {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache", "/etc/localtime"})
        readOnlyIfThere(&v, f);
    if (kind == SandboxKind::Pull) sshReach(&v);
    v.insert(v.end(), {"--dev", "/dev", "--proc", "/proc"});
    v.insert(v.end(), {kind == SandboxKind::Send ? "--ro-bind" : "--bind", clientDir, clientDir});
    for (const auto& dir : alsoBind) v.insert(v.end(), {"--bind", dir, dir});
    v.insert(v.end(), {"--chdir", cwd, "--"});
    v.insert(v.end(), command.begin(), command.end());
    return v;
}

}  // namespace server
