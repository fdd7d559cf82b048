/*
 * Runs the client's steps against the backup server with retries, and can open one shared ssh
 * login that later steps reuse. serverStep and transferStep repeat a command while its login never
 * reached the server, following loginPlan's tries and spread; transferStep also repeats a remote
 * transfer cut after the login. openSharedLogin starts a persistent login on a socket in the run's
 * temporary directory, checks it, records it in gShared and hands its options to rsync's ssh;
 * serverLoginOptions adds them for other commands until closeSharedLogin ends it. attendLogins
 * shortens the retry plan and each connection's wait when a person waits.
 */
#include "run/serverlink.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/runstate.h"
#include "run/serverprotocol.h"
#include "run/timelimits.h"
#include "util/text.h"

namespace {

// The open shared login: its socket path, the user and host needed to address it, and the master's
// pid, 0 when the check named none.
struct SharedLogin {
    std::string socket, user, host;
    std::int64_t pid = 0;
};
SharedLogin gShared;  // socket empty: none open

// A shared login ends this long after its last step: a run that was killed
// leaves nobody to close it (the next run does, when it finds the run dead),
// and a long local step between two server steps must not end it.
constexpr long kPersistSeconds = 300;



// Last non-blank line, trimmed, for one-line log messages; "no message" when the text is empty or
// all blank.
std::string lastLine(const std::string& text) {
    std::vector<std::string> lines = splitAt(text, '\n');
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (!trim(*it).empty()) return trim(*it);
    return "no message";
}

// Logs the next try as "try N of M" with the pause rounded to whole seconds, then sleeps.
void pauseBeforeRetry(const std::string& what, int next, int tries, double pause) {
    dolog(0, "notice", what + ": try " + std::to_string(next) + " of " + std::to_string(tries) + " in " +
                           std::to_string(std::lround(pause)) + " seconds");
    platform::sleepSeconds(pause);  // a stop request cuts it short; the next step's start ends the run
}

// The socket goes into the run's own directory; ssh needs it short and
// expands '%' in it.
bool socketPathUsable(const std::string& path) {
    // At most 90 characters of letters, digits, '/', '.', '_' and '-'; a '%', blank or other sign
    // makes openSharedLogin fall back to one login per step.
    if (path.size() > 90) return false;
    for (unsigned char c : path)
        if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

// Reads the digits after the first "pid=": "(pid=4242)" gives 4242; 0 when there is no "pid=" or
// no digit follows it.
std::int64_t masterPid(const std::string& checkOutput) {
    size_t at = checkOutput.find("pid=");
    if (at == std::string::npos) return 0;
    std::int64_t pid = 0;
    for (size_t i = at + 4; i < checkOutput.size() && std::isdigit(static_cast<unsigned char>(checkOutput[i])); ++i)
        pid = pid * 10 + (checkOutput[i] - '0');
    return pid;
}

// Set by attendLogins; read by loginPlan and openSharedLogin.
bool gAttended = false;

// Two tries, the second within seconds; each connection waits this long.
constexpr RetryPlan kAttendedPlan{2, 3};
constexpr long kAttendedConnectSeconds = 10;

}  // namespace

void attendLogins(bool attended) {
    gAttended = attended;
    capConnectSeconds(attended ? kAttendedConnectSeconds : 0);
}

RetryPlan loginPlan() {
    // Settings logintries and loginspread, 6 and 900 by default; an attended run takes the smaller
    // of each and its own plan, so with the defaults 2 tries and a spread of 3.
    const RetryPlan configured{int(settingNumber("logintries", 6)), double(settingNumber("loginspread", 900))};
    if (!gAttended) return configured;
    return {std::min(configured.tries, kAttendedPlan.tries), std::min(configured.spread, kAttendedPlan.spread)};
}

std::string loginAdvice(const std::string& err, const std::string& host) {
    // Tested in this order, the first match wins; an empty result means no known cause, and
    // callers then give no advice.
    if (holdsAny(err, {"Could not resolve hostname", "Name or service not known", "Temporary failure in name resolution",
                       "nodename nor servname"}))
        return "the name " + host + " does not resolve: check the setting server and this machine's name service "
               "(DNS, /etc/hosts)";
    if (holdsAny(err, {"Connection refused"}))
        return "nothing accepts connections on the ssh port of " + host + ": check that the server is up, that its "
               "sshd runs, and the port (a Port line for it in ~/.ssh/config)";
    if (holdsAny(err, {"timed out", "No route to host", "Network is unreachable", "Host is down"}))
        return host + " does not answer: check that it is on and reachable from here (network, VPN, firewall), "
               "and the port";
    if (holdsAny(err, {"Host key verification failed", "HOST IDENTIFICATION HAS CHANGED"}))
        return "the host key of " + host + " is not the one this machine knows: if the server was set up anew, "
               "compare its fingerprint and remove the old key (ssh-keygen -R " + host + ")";
    if (holdsAny(err, {"Permission denied", "Too many authentication failures"}))
        return host + " refused the key: check that this machine's key is in the backup account's authorized_keys "
               "there (install.sh -k KEY -c CLIENT), and the settings user and sshagent";
    if (holdsAny(err, {"kex_exchange_identification", "ssh_exchange_identification", "banner exchange",
                       "Connection closed by ", "Connection reset by "}))
        return host + " closed the connection before the login: its sshd may be turning logins away (MaxStartups), "
               "or something else answers on that port";
    return "";
}

int transferTries() { return int(settingNumber("transfertries", 3)); }





int serverStep(int level, const std::string& text, const Argv& cmd, double timeLimit, KeptOutput* keep,
               const RetryPlan* plan) {
    // Only a failure whose login never reached the server is repeated: any other result, success
    // included, returns at once, as does the last try's. With 6 tries a command runs at most 6
    // times.
    const RetryPlan p = plan ? *plan : loginPlan();
    for (int attempt = 1;; ++attempt) {
        int code = execlogout(level, text, cmd, timeLimit, keep);
        if (attempt >= p.tries || !loginNeverReached(code, results(Stream::Err))) return code;
        pauseBeforeRetry("the login to the server failed before it answered (" + lastLine(results(Stream::Err)) + ")",
                         attempt + 1, p.tries, backoffPause(p, attempt, randomUnit()));
    }
}

int transferStep(const Argv& cmd, KeptOutput* keep, const std::string& root, bool remote) {
    const RetryPlan plan = loginPlan();
    const int cutTries = transferTries();
    // Separate counters: failed logins follow the login plan, cut transfers transferTries, so with
    // 6 and 3 a command runs at most 6 + 3 - 1 = 8 times; pauses after a cut still use the login
    // plan's spread.
    int logins = 1, runs = 1;
    for (;;) {
        int code = execlogout(1, "syncing", cmd, 0, keep);
        // A local transfer has no login to repeat and is never run again.
        if (!remote) return code;
        const std::string err = results(Stream::Err);
        if (logins < plan.tries && loginNeverReached(code, err)) {
            pauseBeforeRetry("the login for the transfer of " + root + " failed before the server answered (" +
                                 lastLine(err) + ")",
                             logins + 1, plan.tries, backoffPause(plan, logins, randomUnit()));
            ++logins;
        } else if (runs < cutTries && !loginNeverReached(code, err) && transferCut(code, err)) {
            // rsync goes on from what reached current/ already.
            pauseBeforeRetry("the transfer of " + root + " was cut (exitcode " + std::to_string(code) + ": " +
                                 lastLine(err) + "); running it again into the same snapshot",
                             runs + 1, cutTries, backoffPause(plan, runs, randomUnit()));
            ++runs;
        } else {
            return code;
        }
    }
}

std::string openSharedLogin(const std::string& user, const std::string& host, bool forwardAgent) {
    // Logs why each step logs in on its own and returns an empty string, which the caller takes as
    // going on without a shared login.
    auto perStep = [](const std::string& why) {
        dolog(0, "notice", "one login per step: " + why);
        return std::string();
    };
    if (cfg("sshmaster") == "0") return perStep("sshmaster=0");
    if (!platform::sshSharesLogins()) return perStep("this platform's ssh cannot share one login");
    // Needs the directory tempdir() made; an empty tmpdir falls back to per-step logins on the
    // next line.
    const std::string socket = platform::joinPath(tmpdir, proto::kSharedLoginSocket);
    if (tmpdir.empty() || !socketPathUsable(socket)) return perStep("no short plain path for ssh's socket: " + socket);
    Argv open = proto::sharedLoginVector(user, host, forwardAgent, sshLimitOptions(), socket, kPersistSeconds);
    int code = serverStep(1, "one login for the run", open, stepLimit());
    if (code != 0) {
        const std::string err = results(Stream::Err);
        const std::string advice = loginAdvice(err, host);
        const std::string why = "exitcode " + std::to_string(code) + ": " + lastLine(err) +
                                (advice.empty() ? "" : "\n" + advice);
        // A non-empty result comes back only when the server was never reached, or an attended
        // login failed for a known cause; every other failure falls back to per-step logins.
        if (loginNeverReached(code, err)) return "cannot reach the backup server: " + why;
        // A person waits: the steps would only fail the same way, one by one.
        if (gAttended && !advice.empty()) return "cannot log in to the backup server: " + why;
        if (!advice.empty()) dolog(0, "notice", advice);
        // An ssh without shared logins, or a login that fails: the steps say why.
        return perStep("the shared login failed: exitcode " + std::to_string(code) + ": " + lastLine(err));
    }
    platform::ChildSpec check;
    check.argv = proto::sharedLoginCheck(user, host, socket);
    check.err = platform::ErrOutput::Capture;
    // The check must answer within 10 seconds; gShared is filled only after it succeeds, so a
    // login that did not stay is never used.
    check.timeLimit = 10;
    platform::ChildResult r = platform::runChild(check);
    if (!r.started || r.status != 0) return perStep("the shared login did not stay: " + lastLine(r.err));
    gShared = {socket, user, host, masterPid(r.err)};
    // From here rsync's ssh goes through the same socket.
    shareRsyncSsh(proto::sharedLoginOptions(socket));
    return "";
}

Argv serverLoginOptions() {
    Argv v = sshLimitOptions();
    if (!gShared.socket.empty())
        for (auto& o : proto::sharedLoginOptions(gShared.socket)) v.push_back(std::move(o));
    return v;
}

bool sharedLoginOpen() { return !gShared.socket.empty(); }

void closeSharedLogin() {
    if (gShared.socket.empty()) return;
    platform::ChildSpec exit;
    exit.argv = proto::sharedLoginExit(gShared.user, gShared.host, gShared.socket);
    exit.timeLimit = 10;
    platform::ChildResult r = platform::runChild(exit);
    // It ends by itself a minute after its last step; this only spares the minute.
    if ((!r.started || r.status != 0) && gShared.pid > 0) (void)platform::killProcess(gShared.pid, nullptr);
    // Cleared in every case, so a second call does nothing and sharedLoginOpen turns false.
    gShared = {};
}
