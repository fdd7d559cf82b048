// Backing up a remote Windows host through one cmd.exe line sent by winexe.
#pragma once

#include <string>
#include <vector>

void windowsbackup();  // the share-script routine
void drivesnapshot();  // the drive-image routine
// Runs the commands on the host after mapping the share, with retries.
void wincmd(const std::vector<std::string>& cmd);
// The first setting that goes unquoted into the remote cmd.exe line and holds
// a character cmd.exe would interpret; empty when there is none.
std::string cmdSpecialKey();

// The pieces, for the routines and their tests.

// `drives` trimmed, with the colons at both ends of the whole text removed.
std::string drivelistOf(const std::string& drives);
// `drivelist` split at every blank; empty entries stay.
std::vector<std::string> driveEntries(const std::string& drivelist);
std::string driveOf(const std::string& entry);  // "d" -> "d:"
std::string fnameOf(const std::string& entry);  // "c:" -> "c"

// The remote commands of each routine, from the settings.
std::vector<std::string> backupCommands();
std::vector<std::string> snapshotCommands();
// The argument vector that runs `cmd` on `initiatorfor`, the share mapped first.
std::vector<std::string> wincmdArgv(const std::vector<std::string>& cmd);
