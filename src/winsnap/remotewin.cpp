#include "winsnap/remotewin.h"

#include "run/exitpaths.h"

void windowsbackup() { fatal("failed to start backup remotely"); }
void drivesnapshot() { fatal("windows snapshot failed"); }
void wincmd(const std::vector<std::string>&) {}
