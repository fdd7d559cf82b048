/*
 * Derives program names and step command texts from the kSteps table, so a row added there reaches
 * all of them.
 */
#include "protocol/steps.h"

#include "util/text.h"

namespace proto {

std::vector<std::string> serverProgramNames() {
    std::vector<std::string> names;
    for (const auto& s : kSteps) names.push_back(std::string("dunfeld_") + s.name);
    names.insert(names.end(), {kGateName, kPruneName, kReportName, kReplicateName});
    return names;
}

const StepInfo& stepInfo(Step s) {
    for (const auto& info : kSteps)
        if (info.step == s) return info;
    // A Step without a row falls back to the first row.
    return kSteps[0];
}

std::string stepProgram(Step s) { return std::string("dunfeld_") + stepInfo(s).name; }

std::optional<Step> stepNamed(const std::string& program) {
    for (const auto& info : kSteps)
        if (program == std::string("dunfeld_") + info.name) return info.step;
    return std::nullopt;
}

std::string stepCommand(Step s, const std::vector<std::string>& args) {
    std::string text = kServerBin + stepProgram(s);
    for (const auto& a : args) {
        text += ' ';  // not " " + shellWord(a): GCC 12 warns falsely about that (-Wrestrict)
        text += shellWord(a);
    }
    // The shell runs echo only when the step exited with status 0, so "OK" shows that the step
    // succeeded.
    return text + " && echo OK";
}

}  // namespace proto
