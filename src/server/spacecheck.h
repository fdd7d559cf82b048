// The room a run needs on the backup file system (minfree percent of its
// space and of its inodes), checked before anything is written or removed.
#pragma once

#include <string>

#include "server/area.h"

namespace server {

[[nodiscard]] bool enoughSpace(const Area& area, std::string* err);
// "free: N MiB of M MiB (P %), minfree=F %", or "" when the system says nothing.
std::string spaceLine(const Area& area);

}  // namespace server
