// Backing up a remote Windows host through one cmd.exe line sent by winexe.
#pragma once

#include <string>
#include <vector>

#include "logexec/runner.h"

// What the remote Windows routines need from the run's settings.
struct WinSettings {
    std::string initiatorfor;  // the remote host
    std::string client;
    std::string drives;
    std::string share, shareuser, sharepassword;
    std::string tag, vshadow, backupdir;
    std::string marker;       // the server's path of the snapshot's completion marker
    bool standalone = false;  // no server snapshot to mark complete
};

// The share-script routine; returns the failure that ends the run, empty
// once the backup ran.
[[nodiscard]] std::string windowsbackup(const WinSettings& s);
// The drive-image routine; returns the failure that ends the run once the
// server has finished the snapshot, empty when every drive was stored.
[[nodiscard]] std::string drivesnapshot(const WinSettings& s);
// Marks the stored images complete for the server; false, and logged, when
// that failed outside standalone mode.
bool markSnapshotComplete(const WinSettings& s);
// Runs the commands on the host after mapping the share, with retries.
void wincmd(const WinSettings& s, const std::vector<std::string>& cmd);
// The first setting that goes unquoted into the remote cmd.exe line and holds
// a character cmd.exe would interpret; empty when there is none.
std::string cmdSpecialKey(const WinSettings& s);

// The pieces, for the routines and their tests.

// `drives` trimmed, with the colons at both ends of the whole text removed.
std::string drivelistOf(const std::string& drives);
// `drivelist` split at every blank; empty entries (and lone colons) go.
std::vector<std::string> driveEntries(const std::string& drivelist);
std::string driveOf(const std::string& entry);  // "d" -> "d:"
std::string fnameOf(const std::string& entry);  // "c:" -> "c"

// The remote commands of each routine, from the settings.
std::vector<std::string> backupCommands(const WinSettings& s);
std::vector<std::string> snapshotCommands(const WinSettings& s);
// The argument vector that runs `cmd` on `initiatorfor`, the share mapped first.
Argv wincmdArgv(const WinSettings& s, const std::vector<std::string>& cmd);
