// Backing up a remote Windows host through one cmd.exe line sent by winexe.
#pragma once

#include <string>
#include <vector>

void windowsbackup();  // the share-script routine
void drivesnapshot();  // the drive-image routine
// Runs the commands on the host after mapping the share, with retries.
void wincmd(const std::vector<std::string>& cmd);
