/*
 * Defines the run-wide state declared in runstate.h, with its starting values: no agent, no
 * failures, failures mailed under "Backup failed".
 */
#include "run/runstate.h"

bool isOk = false;
bool iscygwin = false;
bool isStandalone = false;
std::int32_t killagent = 0;
std::string agentsocket;
Argv serverprefix;
int failed = 0;
std::string tmpdir;
std::vector<std::string> settingNotices;
bool mailFailure = true;
std::string failureSubject = "Backup failed";
bool writesBackup = false;
bool installedLayout = false;
std::string configPath;
std::string commandName;
