// dunfeld_check CLIENT BACKUPDIR: whether a run of CLIENT could start here
// and how much room there is. Changes nothing.
#include <cstdio>

#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/steps.h"
#include "server/lock.h"
#include "server/serverlog.h"
#include "server/spacecheck.h"
#include "server/steps.h"

namespace server {

int checkStep(const Args& args) {
    if (args.size() != 2) return failed("usage: " + programName() + " CLIENT BACKUPDIR");
    if (std::string p = clientNameProblem(args[0]); !p.empty()) return failed(p);
    Area area;
    std::string err;
    if (!openBackupDir(args[1], &area, &err)) return failed(err);
    // The client is only named here, not opened, so a missing client directory is never created
    // and where() still forms its messages.
    area.client = args[0];
    for (const auto& p : area.conf.problems) std::printf("%s (%s)\n", p.c_str(), kProblemConsequence);
    bool exists = platform::entryAt(area.base, area.client).kind != platform::Kind::Missing;
    if (exists && !openClientDir(args[0], false, &area, &err)) return failed(err);
    if (std::string line = spaceLine(area); !line.empty()) std::printf("%s\n", line.c_str());
    if (exists && lockExists(area)) {
        LockInfo held;
        (void)readLock(area, &held, nullptr);
        std::printf("lock: a run holds it (%s)\n", lockText(held).c_str());
    }
    // Flushing first puts the report lines above out before any failure message.
    std::fflush(stdout);
    if (!enoughSpace(area, &err)) return failed(err);
    // A maxruns of 0 or less means no limit. For example, maxruns=2 with two live runs fails with
    // kBusy.
    if (area.conf.maxruns > 0) {
        int live = liveRunsBesides(area);
        if (live >= area.conf.maxruns)
            return failed(std::string(proto::kBusy) + ": " + std::to_string(live) +
                          " runs hold their locks (maxruns=" + std::to_string(area.conf.maxruns) + ")");
    }
    return ok();
}

}  // namespace server
