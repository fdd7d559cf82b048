// The backup server's one program, installed under the names clients, keys
// and timers call (dunfeld_prepare, dunfeld_finished, dunfeld_release,
// dunfeld_record, dunfeld_check, dunfeld_gate, dunfeld_prune,
// dunfeld_report): the name it is started by picks what it does.
#include <cstdio>
#include <csignal>

#include "platform/dirhandle.h"
#include "platform/platform.h"
#include "protocol/steps.h"
#include "report/dunfeld_report.h"
#include "server/serverlog.h"
#include "server/steps.h"

namespace {

// The text after the last '/', or the whole path when it has none: "/usr/sbin/dunfeld_gate" gives
// "dunfeld_gate".
std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Step names are tried first through proto::stepNamed; then the four program names are compared
// exactly.
int dispatch(const std::string& name, const std::vector<std::string>& args) {
    using proto::Step;
    if (auto step = proto::stepNamed(name)) {
        switch (*step) {
            case Step::Prepare: return server::prepareStep(args);
            case Step::Finished: return server::finishStep(args);
            case Step::Release: return server::releaseStep(args);
            case Step::Record: return server::recordStep(args);
            case Step::Check: return server::checkStep(args);
        }
    }
    if (name == proto::kGateName) return server::gateProgram(args);
    if (name == proto::kPruneName) return server::pruneProgram(args);
    if (name == proto::kReportName) return reportMain(args);
    if (name == proto::kReplicateName) return server::replicateProgram(args);
    // Any other name fails with a message listing every serverProgramNames entry, each after a
    // blank.
    std::string names;
    for (const auto& n : proto::serverProgramNames()) names += " " + n;
    return server::failed("install me as one of" + names);
}

}  // namespace

int main(int argc, char** argv) {
    // Restores the default action, so a write to a closed pipe ends the process even when it was
    // started with SIGPIPE ignored.
    std::signal(SIGPIPE, SIG_DFL);
    platform::privateFilesOnly();
    (void)platform::setEnv("LC_ALL", "C", nullptr);
    platform::raiseOpenFileLimit();
    // With argc 0 there is no argv[0]; the fallback name then goes through dispatch like any
    // other.
    const std::string name = baseName(argc > 0 ? argv[0] : "dunfeld");
    server::setProgramName(name);
    // The full invocation path, unlike the base name above; empty when argc is 0.
    server::setInvokedAs(argc > 0 ? argv[0] : "");
    return dispatch(name, platform::programArguments(argc, argv));
}
