// The administrator's commands around a backup run: `before` (its failure
// stops the run before anything is sent), the dumps of `dump.NAME` (each
// command's standard output kept as the file NAME in `dumpdir`, which is sent
// as the root :dumps) and `after` (once at the end, whatever the outcome).
// Each runs through /bin/sh -c, as `prepare` does, within `steptimeout`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "logexec/runner.h"

// The argument vector that runs one command text of the configuration.
Argv hookVector(const std::string& command);

// Why `name` cannot name a dump file, or empty: it must be one plain file
// name, the same on every system.
std::string dumpNameFault(const std::string& name);
// The configured dumps, NAME and COMMAND, in the order of their names; a
// key emptied by a later line has no dump.
std::vector<std::pair<std::string, std::string>> configuredDumps();
// Where the dumps are written: `dumpdir`, or its default.
std::string dumpDirectory();
// Passwords written into a command: the values of words such as
// PGPASSWORD=..., MYSQL_PWD=..., --password=... and password=... in a
// connection string, of -pSECRET for the MySQL and MariaDB tools and of
// -P SECRET for sqlcmd.
std::vector<std::string> commandSecrets(const std::string& command);
// Adds the passwords in `before`, `after`, `prepare` and every dump command to
// `logavoid`, so that no log line or mail shows them.
void hideCommandSecrets();

// The refused dump settings, as messages that end the run.
std::vector<std::string> dumpSettingsFaults();

// Runs `before`; ends the run through fatal when it fails.
void runBefore();
// Writes every dump into the dump directory; returns how many failed (each
// logged as "dump NAME failed: ..."). A dump that failed leaves no file of
// its name, so no earlier one is sent in its place. Ends the run through
// fatal when the directory cannot be used.
int makeDumps();

// The snapshot this run made, once the server has finished it.
void setSnapshotName(const std::string& name);
// Makes `after` part of every end of a backup run: `runAfter` runs once,
// from the success path or from fatal.
void armAfter();
// Runs `after` (once per run) with the run's outcome in its environment.
// Returns what the success mail should say about it: empty when it went well
// or there is none.
std::string runAfter(bool ok);
