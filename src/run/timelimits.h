// How long the run waits for the backup server: a time limit for each server
// step, and ssh options that end a login whose peer does not answer.
#pragma once

#include <string>
#include <vector>

#include "logexec/runner.h"

// `steptimeout`, in seconds.
double stepLimit();
// `iotimeout`: how long rsync waits for data, in seconds.
long ioLimit();
// A notice for each time setting that is not a whole number of seconds,
// naming the value used instead.
std::vector<std::string> limitNotices();
// The connect time limit and keep-alives for every ssh login of the run.
Argv sshLimitOptions();
// The same for the ssh that rsync starts, through RSYNC_RSH; a value the
// user set wins.
void limitRsyncSsh();
// The same ssh reaches the run's shared login through `options`; a value
// the user set is left alone.
void shareRsyncSsh(const Argv& options);
// A whole number from 1 up in setting `key`; anything else gives `fallback`.
long settingNumber(const std::string& key, long fallback);
// From now on an ssh login waits at most `seconds` for its connection,
// whatever `connecttimeout` says: a person waits for the answer.
void capConnectSeconds(long seconds);
