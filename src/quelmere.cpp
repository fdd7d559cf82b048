// quelmere: backs up this machine (or one it initiates for) to a backup server.
#include <string>
#include <vector>

#include "logexec/runner.h"
#include "platform/platform.h"
#include "run/exitpaths.h"
#include "run/runsequence.h"
#include "run/scheduledtask.h"
#include "run/startup.h"
#include "run/timelimits.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::programArguments(argc, argv);
    // The administrator's command that registers the nightly task; no backup.
    if (!args.empty() && args[0] == "task")
        platform::exitProcess(runTaskCommand(std::vector<std::string>(args.begin() + 1, args.end())));
    setInterruptCheck(checkInterrupted);
    startup(args);
    limitRsyncSsh();
    runBackup();
}
