// quelmere: backs up this machine (or one it initiates for) to a backup server.
#include <string>
#include <vector>

#include "logexec/runner.h"
#include "platform/platform.h"
#include "run/exitpaths.h"
#include "run/runsequence.h"
#include "run/startup.h"
#include "run/timelimits.h"

int main(int argc, char** argv) {
    setInterruptCheck(checkInterrupted);
    startup(platform::programArguments(argc, argv));
    limitRsyncSsh();
    runBackup();
}
