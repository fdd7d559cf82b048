// The rsync options a client's key may give the server's rsync: one table,
// and what each may take. Absent on purpose: -s (arguments come later,
// unseen), -K, -L and -k (follow links), -R (relative paths), -b (backups),
// --inplace and --append (write into what may be a snapshot's file), and for
// a receiver -U and -N (they set times on files linked from finished
// snapshots).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "server/gatepaths.h"

namespace server {

// Checks a --link-dest value against each destination it may be relative to:
// "" when it names a finished snapshot of the client, else why not.
using LinkDestCheck = std::function<std::string(const std::string& value, const std::vector<Parts>& dests)>;

// Checks the option at words[0] (with its value in words[1] where it takes
// one) of a server rsync; *took says how many words it was. false: refused,
// with `why`.
[[nodiscard]] bool serverOption(bool sender, const std::vector<Parts>& dests, const std::vector<std::string>& words,
                                size_t at, const LinkDestCheck& linkDestOk, size_t* took, std::string* why);
// The same for the rsync a pulling client's server runs as the client side.
[[nodiscard]] bool pullOption(const std::vector<Parts>& dests, const std::string& word, const LinkDestCheck& linkDestOk,
                              std::string* why);
// Whether a listing of the snapshots is asked for: "--list-only" and one
// path, CLIENT/snapshots/ itself; refused (with `why`) when it recurses or
// takes an option that is not allowed.
[[nodiscard]] bool snapshotsListing(const GateSetup& g, const std::vector<std::string>& options,
                                    const std::vector<std::string>& paths, bool* isListing, std::string* why);

}  // namespace server
