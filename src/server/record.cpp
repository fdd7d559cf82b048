// dunfeld_record CLIENT BACKUPDIR KEY=VALUE...: keeps the client's record of
// its run as current/run.record, one field a line, written by the server
// under a name no transfer can make and renamed into place.
#include "protocol/layout.h"
#include "protocol/record.h"
#include "server/expire.h"
#include "server/lock.h"
#include "server/serverlog.h"
#include "server/steps.h"

namespace server {

int recordStep(const Args& args) {
    if (args.size() < 2) return failed("usage: " + programName() + " CLIENT BACKUPDIR KEY=VALUE...");
    if (std::string p = clientNameProblem(args[0]); !p.empty()) return failed(p);
    std::string text;
    for (size_t i = 2; i < args.size(); ++i) {
        if (std::string p = proto::recordFieldProblem(args[i]); !p.empty()) return failed(p);
        text += args[i] + "\n";
    }
    text += "recorded=" + utcIso() + "\n";
    if (text.size() > proto::kMaxRecordBytes) return failed("the record is larger than the server keeps");
    Area area;
    std::string err;
    if (!openBackupDir(args[1], &area, &err) || !openClientDir(args[0], false, &area, &err)) return failed(err);
    platform::Handle guard, current;
    if (!guardClient(area, &guard, &err)) return failed(err);
    if (platform::entryAt(area.dir, proto::kLock).kind != platform::Kind::File ||
        platform::entryAt(area.dir, proto::kCurrent).kind != platform::Kind::Dir)
        return failed("no backup of " + area.client + " is in progress");
    if (!holdCurrent(area, 60, &current, &err)) return failed(err);
    if (!platform::replaceFileAt(current, proto::kRecordFile, ":run.record:new", text, 0600, &err))
        return failed("cannot write " + area.where(std::string(proto::kCurrent) + "/" + proto::kRecordFile) + ": " + err);
    touchLock(area);
    return ok();
}

}  // namespace server
