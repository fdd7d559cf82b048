// What the server runs for a client (the receiving or sending rsync, the
// rsync that pulls for it) runs in a sandbox of its own (bubblewrap: a mount
// namespace, as rsync's daemon uses a chroot): the system's programs read
// only, and of the account's files just that client's directory. A link the
// client stored, followed by rsync while it looks up a reference or reads a
// file, leads nowhere else.
#pragma once

#include <string>
#include <vector>

namespace server {

enum class SandboxKind {
    Receive,  // writes below the client's directory
    Send,     // reads it only
    Pull,     // writes, and reaches the pulled host through ssh and the forwarded agent
};

// `command` inside a sandbox where `clientDir` (a path without links) is
// the only part of the account's files, at its own path, and `cwd` the
// working directory.
// `alsoBind` are directories the command needs besides (the replica's
// login socket).
std::vector<std::string> sandboxed(SandboxKind kind, const std::string& clientDir, const std::string& cwd,
                                   const std::vector<std::string>& command,
                                   const std::vector<std::string>& alsoBind = {});

// Said when the sandbox cannot be started.
inline constexpr const char* kSandboxHelp =
    "the client's rsync runs in a sandbox of the client's own directory (bubblewrap): install bubblewrap "
    "(Debian: apt-get install bubblewrap) and allow unprivileged user namespaces, or set confine=0 in "
    "dunfeld.conf to run without (a stolen client key then reaches every file of the account)";

}  // namespace server
