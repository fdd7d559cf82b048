// quelmere: backs up this machine (or one it initiates for) to a backup server,
// and answers what its snapshots hold.
#include <string>
#include <vector>

#include "logexec/runner.h"
#include "platform/platform.h"
#include "run/commands.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "run/hooks.h"
#include "run/runsequence.h"
#include "run/runstate.h"
#include "run/scheduledtask.h"
#include "run/serverlink.h"
#include "run/startup.h"
#include "run/timelimits.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = platform::programArguments(argc, argv);
    // The administrator's command that registers the nightly task; no backup.
    if (!args.empty() && args[0] == "task")
        platform::exitProcess(runTaskCommand(std::vector<std::string>(args.begin() + 1, args.end())));
    setInterruptCheck(checkInterrupted);
    CommandArgs command = splitCommand(args);
    if (!platform::currentDir(&command.startDir, nullptr)) command.startDir.clear();  // then as the run finds it
    commandName = commandWord(command.command);
    // Only verify reports like a run; the others answer on the terminal.
    if (command.command != Command::Backup && command.command != Command::Verify) mailFailure = false;
    if (command.command == Command::Verify) failureSubject = "Verify failed";
    // `after` ends every backup run, also one that fails at start-up.
    if (command.command == Command::Backup) armAfter();
    writesBackup = command.command == Command::Backup || command.command == Command::Check;
    std::vector<std::string> faults;  // the check reports them all, a run ends at the first
    // "-t" without its tag: the start-up's usage line.
    startup(command.usage ? std::vector<std::string>{"-t"} : command.run,
            command.command == Command::Check ? &faults : nullptr);
    // A person at a terminal, or at a command, waits for the answer.
    if (command.command != Command::Backup || platform::stdinIsTerminal()) attendLogins();
    limitRsyncSsh();
    if (command.command == Command::Backup) runBackup();
    if (isSet("sshagent")) startAgent();  // the server's login may need the agent's key
    if (command.command == Command::Check) checkCommand(faults, command.testMail);
    runCommand(command);
}
