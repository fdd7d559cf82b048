// Whole trees and whole files through directory handles: removing a tree a
// client filled, opening up a directory it closed, copying a file it shares
// with a snapshot. Never through a link, with a bounded number of handles
// for a tree of any depth. POSIX only, as dirhandle.h.
#pragma once

#include <string>

#include "platform/dirhandle.h"

namespace platform {

// The same as openDirAt, made readable and writable for its owner first
// when it is closed (a directory copied with mode 0500), through a handle of
// its own.
[[nodiscard]] bool openDirForChange(const Handle& dir, const std::string& name, Handle* out, std::string* err);
// The entry and, for a directory, everything below it; links are removed,
// never followed, and closed directories opened up first. One that is not
// there counts as removed.
[[nodiscard]] bool removeTreeAt(const Handle& dir, const std::string& name, std::string* err);
// Copies the regular file `from` to `to`, where nothing may stand: its data
// (shared on the disk where the file system can), mode and times.
[[nodiscard]] bool copyFileAt(const Handle& fromDir, const std::string& from, const Handle& toDir,
                              const std::string& to, std::string* err);

}  // namespace platform
