// Program-wide state of the run control, shared by start-up, the run
// sequence, the volume loop and the exit paths.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logexec/runner.h"

extern bool isOk;           // set by the success paths just before the cleanup
extern bool iscygwin;       // running from a self-contained install
extern bool isStandalone;   // `standalone` is set
extern std::int32_t killagent;  // pid of the run's ssh agent, 0 when none
extern std::string agentsocket;  // the socket the run's agent announced, empty when none
extern Argv serverprefix;  // runs one command on the backup server
extern int failed;           // failed volumes (or 1 for a failed finish)
extern std::string tmpdir;   // the directory tempdir() made: the only one removed at exit
// What start-up found worth a notice in the settings: logged, and repeated
// in the success mail, where an administrator reads them.
extern std::vector<std::string> settingNotices;
// Whether a failure is mailed, and under which subject: the commands that
// only look at snapshots mail nothing.
extern bool mailFailure;
extern std::string failureSubject;
// A backup run, or the check of one: both need a place to write to.
extern bool writesBackup;
// The installer's layout: the run works in the data directory, and the tool
// set is wherever toolsetroot says.
extern bool installedLayout;
// The configuration file the run reads (or would read, were it there), for
// the messages that say where a key belongs; empty when none is read.
extern std::string configPath;
// The command this process answers ("list", "verify", ...); empty for a
// backup run. A command leaves what runs left behind alone, and its log
// file does not count among the runs' logs.
extern std::string commandName;
