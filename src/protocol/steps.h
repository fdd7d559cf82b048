// The server's programs and the step commands a run sends: each step is
// "/usr/sbin/dunfeld_STEP ARG... && echo OK", sent as one command text after
// the ssh vector; the step prints nothing but "OK" on standard output once it
// succeeded, and every message on standard error. Servers in the field speak
// exactly these texts: a new step must fail harmlessly ("not found") on a
// server that lacks it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace proto {

enum class Step { Prepare, Finished, Release, Record, Check };

struct StepInfo {
    Step step;
    const char* name;  // dunfeld_NAME
    size_t args;       // TAG CLIENT BACKUPDIR, or CLIENT BACKUPDIR
    bool fields;       // KEY=VALUE words follow
};
inline constexpr StepInfo kSteps[] = {
    {Step::Prepare, "prepare", 3, false}, {Step::Finished, "finished", 2, false},
    {Step::Release, "release", 2, false}, {Step::Record, "record", 2, true},
    {Step::Check, "check", 2, false},
};
// Where clients call the server's programs.
inline constexpr const char* kServerBin = "/usr/sbin/";
// Every name the server program is installed under: the steps, then the gate,
// prune, the fleet report and the replica's copying.
std::vector<std::string> serverProgramNames();
inline constexpr const char* kGateName = "dunfeld_gate";
inline constexpr const char* kPruneName = "dunfeld_prune";
inline constexpr const char* kReportName = "dunfeld_report";
inline constexpr const char* kReplicateName = "dunfeld_replicate";

const StepInfo& stepInfo(Step s);
// "dunfeld_prepare", ...
std::string stepProgram(Step s);
// The step whose program is `name` ("dunfeld_prepare"), if any.
std::optional<Step> stepNamed(const std::string& program);

// The command text of a step: its program in kServerBin, each argument as one
// shell word, then "&& echo OK".
std::string stepCommand(Step s, const std::vector<std::string>& args);

// What prepare says on standard error when `maxruns` runs hold their locks.
inline constexpr const char* kBusy = "the server is busy";

}  // namespace proto
