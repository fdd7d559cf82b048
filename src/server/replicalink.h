// A replica's one login to its primary for a whole run: an ssh master in a
// directory of the run's own, which every command and rsync goes through. A
// login that never reached the primary is tried again as a client's is.
#pragma once

#include <string>
#include <vector>

#include "protocol/logins.h"

namespace server {

// The primary's backup directory is "backup" (as its key names it) unless named.
using PrimarySource = proto::ServerAddress;

class PrimaryLink {
public:
    PrimaryLink(PrimarySource source, std::string identity);
    ~PrimaryLink();
    PrimaryLink(const PrimaryLink&) = delete;
    PrimaryLink& operator=(const PrimaryLink&) = delete;

    [[nodiscard]] bool open(std::string* err);
    // Runs `command` on the primary through the login; its output in *out.
    [[nodiscard]] bool run(const std::string& command, std::string* out, std::string* err) const;
    // The remote shell rsync runs: ssh through the login.
    std::string rsh() const;
    // Where the login's socket lies: a sandbox that runs rsync needs it.
    const std::string& socketDir() const { return dir_; }
    const PrimarySource& source() const { return source_; }

private:
    std::vector<std::string> through() const;
    PrimarySource source_;
    std::string identity_, dir_, socket_;
    bool open_ = false;
};

}  // namespace server
