// The server's programs, each started under its own name by one binary:
// the steps a client's run sends (prepare, finished, release, record,
// check), the gate that confines a client's key to them, and the pruning
// the server's timer runs. Each returns the program's exit status.
#pragma once

#include <string>
#include <vector>

namespace server {

using Args = std::vector<std::string>;

int prepareStep(const Args& args);   // TAG CLIENT BACKUPDIR
int finishStep(const Args& args);    // CLIENT BACKUPDIR
int releaseStep(const Args& args);   // CLIENT BACKUPDIR
int recordStep(const Args& args);    // CLIENT BACKUPDIR KEY=VALUE...
int checkStep(const Args& args);     // CLIENT BACKUPDIR
int pruneProgram(const Args& args);  // [-n] [-v] BACKUPDIR [CLIENT...]
int gateProgram(const Args& args);   // CLIENT [-f HOST] [-d BACKUPDIR], command in SSH_ORIGINAL_COMMAND
int replicateProgram(const Args& args);  // [-d BACKUPDIR] [-n] [--from [USER@]HOST[:DIR]] [CLIENT...]

// Set by the gate for the steps it runs: the client's transfers come
// through it (without references), so subvolumes may serve.
inline constexpr const char* kGateVariable = "DUNFELD_GATE";

}  // namespace server
