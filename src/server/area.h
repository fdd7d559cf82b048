// One client's area on the server, opened by the server itself: the backup
// directory (the administrator's, named in the key or the default) and the
// client's directory in it. Everything below is the client's and hostile:
// each step goes on through handles, never through a path, never through a
// link.
#pragma once

#include <string>

#include "platform/dirhandle.h"
#include "settings/dunfeldconf.h"

namespace server {

struct Area {
    std::string backupdir;    // as given, for messages
    std::string client;
    platform::Handle base;    // BACKUPDIR
    platform::Handle dir;     // BACKUPDIR/CLIENT
    ServerConf conf;
    std::string where(const std::string& name = "") const;  // "BACKUPDIR/CLIENT/NAME", for messages
};

// Checks the names, opens the backup directory (never created: a backup disk
// that is not mounted must fail the run, not fill the disk below) and reads
// its settings, naming each mistake. Messages as the steps print them.
[[nodiscard]] bool openBackupDir(const std::string& backupdir, Area* area, std::string* err);
// Then the client's directory; `create` makes a missing one.
[[nodiscard]] bool openClientDir(const std::string& client, bool create, Area* area, std::string* err);
// Prints each mistake of dunfeld.conf, and what it stops.
void noteConfProblems(const Area& area);
// The error for a name that could leave the backup directory, or "".
std::string clientNameProblem(const std::string& client);
std::string tagProblem(const std::string& tag);

// A directory of the area: `name` in `parent`, never through a link.
[[nodiscard]] bool openSub(const platform::Handle& parent, const std::string& name, platform::Handle* out);

}  // namespace server
