// btrfs subvolumes through directory handles: what the server's copy-on-write
// back end needs, without the btrfs tool and without a path a client could
// redirect. Linux only.
#pragma once

#include <string>

#include "platform/dirhandle.h"

namespace platform {

// Whether `h` is the root directory of a btrfs subvolume.
bool isSubvolume(const Handle& h);
[[nodiscard]] bool createSubvolume(const Handle& parent, const std::string& name, std::string* err);
// A snapshot of the subvolume `source` as `name` in `parent`.
[[nodiscard]] bool snapshotSubvolume(const Handle& source, const Handle& parent, const std::string& name,
                                     bool readOnly, std::string* err);
// Deletes the subvolume `name` in `parent` at once; its owner may only where
// the file system is mounted with user_subvol_rm_allowed.
[[nodiscard]] bool deleteSubvolume(const Handle& parent, const std::string& name, std::string* err);
[[nodiscard]] bool setSubvolumeReadOnly(const Handle& subvolume, bool readOnly, std::string* err);
bool isSubvolumeReadOnly(const Handle& subvolume);

}  // namespace platform
