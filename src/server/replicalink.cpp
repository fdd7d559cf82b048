/*
 * Keeps one ssh master login to the primary, with its control socket in a temporary directory of
 * its own. open starts the master, trying again when needed, and run and rsync's remote shell from
 * rsh then only connect through that socket, so open must succeed first. The destructor asks the
 * master to exit, then removes the directory.
 */
#include "server/replicalink.h"

#include "platform/platform.h"
#include "protocol/logins.h"
#include "server/serverlog.h"

namespace server {

namespace {

constexpr int kConnectSeconds = 60;

}  // namespace

PrimaryLink::PrimaryLink(PrimarySource source, std::string identity)
    : source_(std::move(source)), identity_(std::move(identity)) {}

PrimaryLink::~PrimaryLink() {
    if (open_) {
        platform::ChildSpec exit;
        exit.argv = {"ssh", "-o", "ControlPath=" + socket_, "-O", "exit", source_.target};
        exit.err = platform::ErrOutput::Capture;
        (void)platform::runChild(exit);  // the login ends by itself a minute later all the same
    }
    if (!dir_.empty()) platform::removeTree(dir_);
}

std::vector<std::string> PrimaryLink::through() const {
    // -F /dev/null leaves out any ssh config file, and ControlMaster=no makes each command use the
    // existing socket instead of starting a master of its own.
    return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ControlMaster=no", "-o", "ControlPath=" + socket_};
}

std::string PrimaryLink::rsh() const {
    std::string text;
    // The words are joined with single spaces, unquoted, into the one string that rsync's -e
    // takes.
    for (const auto& w : through()) text += (text.empty() ? "" : " ") + w;
    return text;
}

bool PrimaryLink::open(std::string* err) {
    if (!platform::makeTempDir(&dir_, err)) return false;
    socket_ = dir_ + "/ssh";
    std::vector<std::string> argv = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new",
                                     "-o", "ConnectTimeout=" + std::to_string(kConnectSeconds),
                                     "-o", "ServerAliveInterval=30", "-o", "ServerAliveCountMax=4"};
    if (!identity_.empty()) argv.insert(argv.end(), {"-i", identity_, "-o", "IdentitiesOnly=yes"});
    // -N runs no remote command; with ControlPersist the master goes to the background once logged
    // in, so runChild returns status 0 while the socket stays open.
    argv.insert(argv.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + socket_, "-o", "ControlPersist=60",
                             "-N", source_.target});
    const proto::RetryPlan plan;
    for (int attempt = 1;; ++attempt) {
        platform::ChildSpec login;
        login.argv = argv;
        login.err = platform::ErrOutput::Capture;
        // Twice the connect timeout, so a hung login is cut off even when ssh's own timeout does
        // not act.
        login.timeLimit = kConnectSeconds * 2;
        platform::ChildResult r = platform::runChild(login);
        if (r.started && r.status == 0) return open_ = true;
        const std::string why = r.started ? r.err : r.error;
        // Only a login that never reached the primary is tried again, for at most plan.tries
        // attempts; any other failure ends open at once.
        if (attempt >= plan.tries || !proto::loginNeverReached(r.status, why)) {
            *err = "cannot log in to " + source_.target + ": " + why;
            return false;
        }
        const double pause = proto::backoffPause(plan, attempt, proto::randomUnit());
        note("the login to " + source_.target + " failed before it answered: try " + std::to_string(attempt + 1) +
             " of " + std::to_string(plan.tries) + " in " + std::to_string(long(pause)) + " seconds");
        platform::sleepSeconds(pause);
    }
}

bool PrimaryLink::run(const std::string& command, std::string* out, std::string* err) const {
    platform::ChildSpec c;
    c.argv = through();
    c.argv.insert(c.argv.end(), {source_.target, command});
    c.out = platform::Output::Capture;
    c.err = platform::ErrOutput::Capture;
    platform::ChildResult r = platform::runChild(c);
    *out = r.out;
    if (r.started && r.status == 0) return true;
    *err = r.started ? r.err : r.error;
    return false;
}

}  // namespace server
