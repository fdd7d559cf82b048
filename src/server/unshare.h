// On the hard-link back end a file in current/ with more than one name may
// be a finished snapshot's file too (a transfer linked it there): rsync would
// change its mode, owner, times or attributes in place, and with them every
// snapshot's copy. Both ways of parting them walk current/ through handles,
// never through a link a client stored.
#pragma once

#include <string>

#include "server/area.h"

namespace server {

// Before a transfer writes into `dir` (the gate): each shared file there
// becomes one of its own, a copy in its place, so nothing is sent again.
[[nodiscard]] bool unshareTree(const platform::Handle& dir, std::string* err);
// A run going on in an unfinished current/ (prepare): files that are the
// very file at the same place in latest, previous or lastgood go; rsync
// links them again, which costs nothing.
[[nodiscard]] bool dropReferenceLinks(const Area& area, const platform::Handle& current, std::string* err);

}  // namespace server
