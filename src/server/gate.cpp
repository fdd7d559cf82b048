/*
 * Carries out a client's or replica's SSH command only when its words match one of the forms a
 * backup run, a restore or a replica sends. gateProgram reads SSH_ORIGINAL_COMMAND into gCommand
 * before anything else, so even a refusal of the key's own arguments logs what was asked.
 * gateSetup then fixes the client, the login directory and the backup directory spellings that
 * every path check below relies on. The split words are dispatched by shape: steps and the ssh key
 * check replace this process, the marker and byte count are written here before exiting, rsync
 * goes to serverRsync or pullRsync, and anything unmatched ends in refuse.
 */
#include "server/gate.h"

#include <filesystem>

#include "platform/platform.h"
#include "protocol/layout.h"
#include "protocol/names.h"
#include "protocol/record.h"
#include "protocol/steps.h"
#include "server/gatewords.h"
#include "server/lock.h"
#include "server/serverlog.h"
#include "server/steps.h"

namespace server {

namespace {

// Empty until gateProgram reads the command; refuse then logs "(none)" in its place.
std::string gCommand;  // as the client asked, for the system log

// Control characters and DEL become '?' so a client's text stays on one log line; past 400
// characters it is cut, so a 500-character command logs as its first 400 characters plus "...".
std::string oneLine(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text.size() > 400 ? text.substr(0, 400) + "..." : text;
}

// The program beside this one: the steps are installed together with the gate.
std::string besideMe(const std::string& program) {
    // With a slash in the invoked path its directory is used, so /opt/bin/dunfeld_gate and P give
    // /opt/bin/P; a bare name without a slash falls back to /usr/sbin.
    const std::string& self = invokedAs();
    std::string dir = self.find('/') == std::string::npos ? "/usr/sbin" : self.substr(0, self.rfind('/'));
    return dir + "/" + program;
}

// /usr/sbin/dunfeld_STEP ARG...: the step's own checks run too; the gate
// holds it to this client and its backup directory.
[[noreturn]] void runStep(const GateSetup& g, const std::vector<std::string>& words) {
    const std::string bin = proto::kServerBin;
    // The first word must begin with kServerBin and the rest of it names the step; any other first
    // word is looked up as the empty name.
    auto step = proto::stepNamed(words[0].rfind(bin, 0) == 0 ? words[0].substr(bin.size()) : "");
    if (!step) refuse(g, "not a step of the backup run");
    const proto::StepInfo& info = proto::stepInfo(*step);
    std::vector<std::string> args(words.begin() + 1, words.end());
    std::vector<std::string> fields;
    const std::string name = proto::stepProgram(*step);
    // For steps with record fields, the words past the first info.args are fields, each checked by
    // recordFieldProblem; args is then cut back to info.args so the count check below holds.
    if (info.fields) {
        if (args.size() < info.args) refuse(g, name + " needs a client and a backup directory");
        fields.assign(args.begin() + long(info.args), args.end());
        args.resize(info.args);
        for (const auto& f : fields)
            if (std::string p = proto::recordFieldProblem(f); !p.empty()) refuse(g, p);
    }
    // Steps without fields must have exactly info.args words after the program.
    if (args.size() != info.args) refuse(g, name + " needs " + std::to_string(info.args) + " arguments");
    std::string tag;
    // Prepare's first argument is the tag; removing it leaves the client at args[0] and the backup
    // directory at args[1], as for the other steps.
    if (*step == proto::Step::Prepare) {
        tag = args[0];
        args.erase(args.begin());
        if (!proto::isTag(tag)) refuse(g, "the tag '" + oneLine(tag) + "': " + proto::kTagRule);
    }
    // The client word must equal the key's client exactly, so a key never runs a step for another
    // client of the same login.
    if (args[0] != g.client)
        refuse(g, name + " for the client '" + oneLine(args[0]) + "': this key belongs to the client " + g.client);
    // Any spelling in backupNames is accepted: as given with -d, canonical, or relative to the
    // login directory.
    if (!namesBackupDir(g, args[1])) refuse(g, name + " in the backup directory '" + oneLine(args[1]) + "'");
    // The step gets the backup directory as it is set up here, not as sent.
    std::vector<std::string> argv = {besideMe(name)};
    // The tag keeps its place before the client, as it was sent.
    if (!tag.empty()) argv.push_back(tag);
    argv.insert(argv.end(), {g.client, g.backupdir});
    argv.insert(argv.end(), fields.begin(), fields.end());
    std::string err;
    // Entering the login directory makes a relative g.backupdir resolve to the same place
    // gateSetup checked under g.home.
    if (!platform::changeDir(g.home, &err)) gateFail("cannot enter " + g.home + ": " + err);
    // Tells prepare that the transfers come through here (see the references).
    if (!platform::setEnv(kGateVariable, "1", &err) || !platform::replaceProcess(argv, &err)) gateFail(err);
    // Reached only when replaceProcess reports success without having replaced the process.
    gateFail("cannot run " + argv[0]);
}

// The run's own files: the marker and the byte count, written here.
void openClient(const GateSetup& g, Area* area) {
    std::string err;
    // Either failure ends the gate through gateFail, so callers only go on with an opened area.
    if (!openBackupDir(g.basedir, area, &err) || !openClientDir(g.client, false, area, &err)) gateFail(err);
}

[[noreturn]] void touchMarker(const GateSetup& g, const std::string& path) {
    // Only BACKUPDIR/CLIENT/current/MARKER, in one of the accepted spellings, passes: clientPath
    // yields the parts below CLIENT, which must be exactly current and the marker name.
    auto parts = clientPath(g, path);
    if (!parts || parts->size() != 2 || (*parts)[0] != proto::kCurrent || (*parts)[1] != proto::kMarker)
        refuse(g, "touch " + oneLine(path));
    Area area;
    openClient(g, &area);
    platform::Handle current;
    std::string err;
    // The marker is written empty, mode 0600, through the temporary name ":marker:new", and only
    // after holdCurrent has given a handle on current.
    if (!holdCurrent(area, 60, &current, &err) ||
        !platform::replaceFileAt(current, proto::kMarker, ":marker:new", "", 0600, &err))
        gateFail("cannot touch " + path + ": " + err);
    // The lock is touched only after a successful write; any failure has already exited.
    touchLock(area);
    platform::exitProcess(0);
}

// The byte count goes to CLIENT's own directory: clients that share the
// login must not mix their records.
[[noreturn]] void recordCount(const GateSetup& g, const std::string& count) {
    Area area;
    openClient(g, &area);
    std::string err;
    // Written to the client's own directory, not current/, as "sent N bytes" plus a newline,
    // through a temporary name.
    if (!platform::replaceFileAt(area.dir, proto::kStatFile, ".rsync.stat:new", "sent " + count + " bytes\n", 0600,
                                 &err))
        gateFail("cannot write rsync.stat: " + err);
    touchLock(area);
    platform::exitProcess(0);
}

// Accepts only "sent N bytes" with N one to twenty digits; the size check keeps N non-empty. "sent
// 1234 bytes" gives 1234, "sent  bytes" is too short, and "sent 1e3 bytes" fails the digit check.
bool sentLine(const std::string& text, std::string* count) {
    const std::string head = "sent ", tail = " bytes";
    if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
        text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    *count = text.substr(head.size(), text.size() - head.size() - tail.size());
    return count->size() <= 20 && count->find_first_not_of("0123456789") == std::string::npos;
}

[[noreturn]] void acceptPullKey(const GateSetup& g, const std::vector<std::string>& w) {
    // The client's time limits for the login, and nothing else.
    std::vector<std::string> limits(w.begin() + 5, w.end() - 2);
    // The caller checked the first five words and that the last is true; the words between them
    // and the target must come in pairs "-o KEY=VALUE", KEY one of three time limits and VALUE one
    // to six digits. A trailing lone -o fails the i + 1 bound; "-o ConnectTimeout=10" passes, "-o
    // ProxyCommand=x" does not.
    for (size_t i = 0; i < limits.size(); i += 2) {
        bool ok = limits[i] == "-o" && i + 1 < limits.size();
        if (ok) {
            const std::string& o = limits[i + 1];
            size_t eq = o.find('=');
            std::string key = o.substr(0, eq), value = eq == std::string::npos ? "" : o.substr(eq + 1);
            ok = (key == "ConnectTimeout" || key == "ServerAliveInterval" || key == "ServerAliveCountMax") &&
                 !value.empty() && value.size() <= 6 && value.find_first_not_of("0123456789") == std::string::npos;
        }
        if (!ok) refuse(g, "an ssh option that is not a time limit");
    }
    // The target is the second-to-last word and must be USER@HOST with HOST exactly the -f host;
    // with no '@' the user stays empty and is refused first, as are a leading '-' or a character
    // outside the list.
    const std::string& target = w[w.size() - 2];
    size_t at = target.find('@');
    std::string user = at == std::string::npos ? "" : target.substr(0, at);
    if (user.empty() || user[0] == '-' || g.pullhost.empty() || target.substr(at + 1) != g.pullhost ||
        user.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") != std::string::npos)
        refuse(g, "ssh is allowed only to accept the key of the pulled host");
    // The command is rebuilt, not passed through: the five fixed words, the checked limits, then
    // "--" so the target cannot be read as an option, and always the remote command true.
    std::vector<std::string> argv(w.begin(), w.begin() + 5);
    argv.insert(argv.end(), limits.begin(), limits.end());
    argv.insert(argv.end(), {"--", target, "true"});
    std::string err;
    if (!platform::replaceProcess(argv, &err)) gateFail(err);
    gateFail("cannot run ssh");
}

}  // namespace

// Logs through note and to the system log with who asked and from where: the first field of
// SSH_CLIENT, or "local" without it. A replica name takes precedence over the client; a cleared
// setup shows "client ?".
void refuse(const GateSetup& g, const std::string& why) {
    note("refused: " + why);
    std::string from = platform::getEnv("SSH_CLIENT").value_or("local");
    from = from.substr(0, from.find(' '));
    const std::string who = !g.replica.empty() ? "replica " + g.replica
                            : g.client.empty() ? std::string("client ?")
                                               : "client " + g.client;
    syslogWarning("refused for " + who + " from " + from + ": " +
                  why + ": " + oneLine(gCommand.empty() ? "(none)" : gCommand));
    platform::exitProcess(1);
}

// Unlike refuse, nothing reaches the system log: the command was allowed, only carrying it out
// failed.
void gateFail(const std::string& why) {
    note(why);
    platform::exitProcess(1);
}

bool gateSetup(const std::vector<std::string>& args, GateSetup* g, std::string* why) {
    const char* usage =
        "set up wrongly: usage: dunfeld_gate CLIENT [--read-only] [-f HOST] [-d BACKUPDIR] | --replica NAME [-d BACKUPDIR]";
    size_t first = 1;
    // A replica key starts with --replica NAME; otherwise the first word must itself be a client
    // name.
    if (args.size() >= 2 && args[0] == "--replica" && proto::isClientName(args[1])) {
        g->replica = args[1];
        first = 2;
    } else if (args.empty() || !proto::isClientName(args[0])) {
        return *why = usage, false;
    } else {
        g->client = args[0];
    }
    // Options come in pairs except --read-only, which takes one word: --i together with the loop's
    // += 2 advances by one. --read-only counts only for a client key; on a replica key it falls to
    // the usage check.
    for (size_t i = first; i < args.size(); i += 2) {
        if (args[i] == "--read-only" && !g->client.empty()) {
            g->readOnly = true;
            --i;
            continue;
        }
        // A flag without a value, an unknown word, or -f on a replica key is a setup error; client
        // and replica are cleared so refuse logs "client ?". A repeated -f or -d keeps its last
        // value.
        if (i + 1 >= args.size() || (args[i] != "-f" && args[i] != "-d") || (args[i] == "-f" && !g->replica.empty()))
            return g->client.clear(), g->replica.clear(), *why = usage, false;
        (args[i] == "-f" ? g->pullhost : g->backupdir) = args[i + 1];
    }
    const std::string hostChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.:-";
    // The host may not start with '.', ':' or '-', so it cannot be read as an option, and holds
    // only letters, digits and ".:-".
    if (!g->pullhost.empty() && (g->pullhost[0] == '.' || g->pullhost[0] == ':' || g->pullhost[0] == '-' ||
                                 g->pullhost.find_first_not_of(hostChars) != std::string::npos))
        return *why = "set up wrongly: the host '" + g->pullhost + "'", false;
    std::string err;
    // The working directory at start is taken as the login directory.
    if (!platform::currentDir(&g->home, &err)) return *why = "cannot tell the login directory: " + err, false;
    std::error_code ec;
    // canonical resolves links and dots; an absolute -d replaces g->home under std::filesystem
    // path appending, and without -d the login directory itself becomes the backup directory.
    auto real = std::filesystem::canonical(std::filesystem::path(g->home) / g->backupdir, ec);
    if (ec || !std::filesystem::is_directory(real, ec))
        return *why = "the backup directory " + g->backupdir + " does not exist", false;
    g->basedir = real.string();
    // The client may name it as set here, in full, or from the login directory.
    g->backupNames = {trimSlashes(g->backupdir), g->basedir};
    // A backup directory below the login directory can also be named relative to it: home /srv/b
    // with canonical /srv/b/data adds "data".
    if (g->basedir.rfind(g->home + "/", 0) == 0) g->backupNames.push_back(g->basedir.substr(g->home.size() + 1));
    return true;
}

int gateProgram(const std::vector<std::string>& args) {
    GateSetup g;
    // Read before setup so refusals of the key's own arguments can log it too.
    auto command = platform::getEnv("SSH_ORIGINAL_COMMAND");
    gCommand = command.value_or("");
    std::string why;
    if (!gateSetup(args, &g, &why)) {
        // Wrong key arguments are refused and logged; system failures, such as a missing backup
        // directory, only fail.
        if (why.rfind("set up wrongly", 0) == 0) refuse(g, why);
        gateFail(why);
    }
    // Without a command the client asked for a shell, which this key never gives.
    if (!command) refuse(g, "no command: this key runs only the steps of a backup");
    std::vector<std::string> w;
    if (!splitCommand(*command, &w, &why)) refuse(g, why);
    if (w.empty()) refuse(g, "an empty command");
    // A replica key is judged only by replicaCommand, never by the client forms below.
    if (!g.replica.empty()) return replicaCommand(g, w);
    // A key for restores only (on a replica, say): reads, never a step.
    if (g.readOnly && !(w.size() == 1 && w[0] == "true") &&
        !(w.size() >= 3 && w[0] == "rsync" && w[1] == "--server" && w[2] == "--sender"))
        refuse(g, "this key of " + g.client + " only reads its snapshots");
    // Operator words are counted so a command with operators can only match the two forms that
    // allow exactly one, in its exact place.
    size_t ops = 0;
    for (const auto& word : w) ops += isOperator(word);
    const size_t n = w.size();
    if (ops == 0) {
        if (n == 1 && w[0] == "true") return 0;
        if (n == 2 && w[0] == "touch") touchMarker(g, w[1]);
        if (n >= 2 && w[0] == "rsync" && w[1] == "--server") return serverRsync(g, w);
        // With -f set, any other rsync is the server's own pull, which pullRsync checks word by
        // word.
        if (w[0] == "rsync" && !g.pullhost.empty()) return pullRsync(g, w);
        if (n >= 7 && w[0] == "ssh" && w[1] == "-o" && w[2] == "StrictHostKeyChecking=accept-new" && w[3] == "-o" &&
            w[4] == "BatchMode=yes" && w[n - 1] == "true")
            acceptPullKey(g, w);
    } else if (ops == 1 && n >= 4 && w[n - 3] == kAndOp && w[n - 2] == "echo" && w[n - 1] == "OK") {
        // The trailing "&& echo OK" is dropped; only the step before it is run, and runStep never
        // returns.
        runStep(g, std::vector<std::string>(w.begin(), w.end() - 3));
    } else if (ops == 1 && n == 4 && w[0] == "echo" && w[2] == kToOp && isStatFile(g, w[3])) {
        std::string count;
        // A text that is not "sent N bytes" falls through to the refusal.
        if (sentLine(w[1], &count)) recordCount(g, count);
    }
    // Every shape not matched above ends here; each handler above returns a status, replaces the
    // process or exits.
    refuse(g, "not a step of a backup of this client");
}

}  // namespace server
