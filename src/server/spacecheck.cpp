/*
 * Compares the free space and free inodes of the backup area's file system with minfree, and
 * formats a one-line summary of free space for reports.
 */
#include "server/spacecheck.h"

namespace server {

bool enoughSpace(const Area& area, std::string* err) {
    const int minfree = area.conf.minfree;
    if (minfree <= 0) return true;
    platform::Space s;
    // The comma expression sets the message and returns false together.
    if (!platform::spaceOf(area.base, &s, err)) return *err = "cannot read the free space of " + area.backupdir, false;
    auto shortOf = [&](std::uint64_t total, std::uint64_t free, const char* what) {
        // An integer comparison with no rounding: 4 free of 100 blocks at minfree 5 gives 400 <
        // 500, so the area is short. A total of 0 means the count is not reported, and that never
        // fails.
        if (total == 0 || free * 100 >= total * std::uint64_t(minfree)) return false;
        *err = "the file system of " + area.backupdir + " has only " + std::to_string(free * 100 / total) + " % of its " +
               what + " free, less than minfree=" + std::to_string(minfree) + " %: make room or lower minfree in " +
               area.backupdir + "/dunfeld.conf";
        return true;
    };
    // File systems without an inode count, like btrfs, report none.
    return !shortOf(s.blocks, s.available, "space") && !shortOf(s.files, s.freeFiles, "inodes");
}

std::string spaceLine(const Area& area) {
    platform::Space s;
    if (!platform::spaceOf(area.base, &s, nullptr) || s.blocks == 0) return "";
    // Dividing by 1024 before multiplying by blockSize keeps the product small: 2048 blocks of
    // 4096 bytes give 2 * 4096 / 1024 = 8 MiB.
    auto mib = [&](std::uint64_t blocks) { return std::to_string(blocks / 1024 * s.blockSize / 1024); };
    return "free: " + mib(s.available) + " MiB of " + mib(s.blocks) + " MiB (" +
           std::to_string(s.available * 100 / s.blocks) + " %), minfree=" + std::to_string(area.conf.minfree) + " %";
}

}  // namespace server
