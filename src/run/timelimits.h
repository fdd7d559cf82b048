// How long the run waits for the backup server: a time limit for each server
// step, and ssh options that end a login whose peer does not answer.
#pragma once

#include "logexec/runner.h"

// `steptimeout`, in seconds.
double stepLimit();
// The connect time limit and keep-alives for every ssh login of the run.
Argv sshLimitOptions();
// The same for the ssh that rsync starts, through RSYNC_RSH; a value the
// user set wins.
void limitRsyncSsh();
