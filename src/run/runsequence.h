// The body of a run, from the server preparation to the end of the process.
#pragma once

#include <string>
#include <vector>

[[noreturn]] void runBackup();

// Lets the backup server finish the snapshot; sets `failed` when it does not.
void finish();
// The drive-image routine as the run's last step: the server finishes the
// snapshot whatever the routine stored, and only a complete one is a success.
void driveSnapshotRun();

// The roots of this run, from `root`, the SHADOW_DEVICE_n variables or new
// shadow copies.
// `missingShadows`: drives that got no shadow copy.
std::vector<std::string> findVolumes(int* missingShadows = nullptr);
// Starts the run's ssh agent with the key in `sshagent`; the exit paths kill it.
void startAgent();
// Takes SSH_AUTH_SOCK (also into `agentsocket`) and SSH_AGENT_PID from
// ssh-agent's output; returns the agent's pid, 0 when the output names none
// that is a number.
int readAgentOutput(const std::string& output);
