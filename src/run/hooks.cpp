/*
 * Runs the administrator's shell commands around a backup: before, the dumps and after. Each goes
 * through hookVector and execlogout within the step limit and is judged by commandFault. makeDumps
 * prepares the dump directory, then writes each dump into a hidden partial file and renames it to
 * its NAME only when the command ended well and wrote something. commandSecrets and
 * hideCommandSecrets scan the configured commands for passwords and add them to logavoid. armAfter
 * registers runAfter with fatal; gAfterDone and the cleared after step keep the after command to a
 * single run, from whichever path reaches it first.
 */
#include "run/hooks.h"

#include <cctype>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/exitpaths.h"
#include "run/runstate.h"
#include "run/timelimits.h"
#include "run/volumesync.h"
#include "util/text.h"

namespace {

// Set through setSnapshotName and passed to the after command as QUELMERE_SNAPSHOT; it is empty
// until then.
std::string gSnapshotName;
// True once runAfter has started the after command, so neither the success path nor fatal starts
// it again.
bool gAfterDone = false;

constexpr size_t kMaxDumpName = 200;

// Names Windows keeps for devices, whatever follows their first dot.
bool deviceName(const std::string& name) {
    // Example: "Com1.sql" gives the stem "COM1", which is a device; "COM10" has five characters
    // and is not one.
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const char* d : {"CON", "PRN", "AUX", "NUL"})
        if (stem == d) return true;
    return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

// Why the command ended badly, for "... failed: WHY"; empty when it went well.
std::string commandFault(int code) {
    // The time limit is tested first: a command stopped there is a failure whatever code it
    // returned.
    if (stoppedAtLimit) return "no end within " + std::to_string(long(stepLimit())) + " seconds (steptimeout)";
    if (code == 0) return "";
    // Only the last five lines of the command's error output go into the message.
    const std::string err = trim(lastlines(results(Stream::Err), 5));
    return "exit code " + std::to_string(code) + (err.empty() ? "" : ": " + err);
}

// The temporary name beside the dump: a NAME never begins with a dot.
std::string partialPath(const std::string& dir, const std::string& name) {
    return platform::joinPath(dir, "." + name + ".partial");
}

// The dump directory, made when missing and kept to its owner.
void prepareDumpDirectory(const std::string& dir) {
    std::string err;
    if (!platform::exists(dir)) {
        const std::string parent = platform::directoryOf(dir);
        if (!parent.empty() && !platform::exists(parent)) (void)platform::makeDirs(parent, nullptr);  // said below
        // A failed makeDir is tolerated when the directory exists anyway; a failure to make the
        // parent shows up here as this error.
        if (!platform::makeDir(dir, platform::Access::Private, &err) && !platform::exists(dir))
            fatal("the dump directory " + dir + " cannot be made: " + err);
    }
    // An existing directory goes through the same owner check and is closed to others on every
    // run.
    if (!platform::ownDirectory(dir))
        fatal("refusing the dump directory " + dir + ": not a directory of the account the run runs as");
    if (!platform::makeOwnerOnly(dir, &err)) fatal("the dump directory " + dir + " cannot be closed to others: " + err);
}

// One dump: true when NAME now holds tonight's complete output.
bool makeDump(const std::string& dir, const std::string& name, const std::string& command) {
    const std::string target = platform::joinPath(dir, name);
    const std::string partial = partialPath(dir, name);
    (void)platform::removePath(partial, nullptr);  // a killed run's; openWrite says what stands in the way
    KeptOutput kept;
    kept.path = partial;
    kept.access = platform::Access::Private;
    // Standard output goes into the partial file, opened with private access. The checks below go
    // in order, and the first reason found is the one reported.
    const int code = execlogout(1, "dump " + name, hookVector(command), stepLimit(), &kept);
    std::string why = commandFault(code);
    if (why.empty() && !kept.written) why = kept.error;
    // Zero bytes written counts as a failure even when the command exited with code 0.
    if (why.empty() && kept.bytes == 0) why = "it wrote nothing";
    std::string err;
    // The rename to NAME is the last step, so a file written tonight under NAME holds only the
    // output of a command that ended well.
    if (why.empty() && !platform::renameFile(partial, target, &err)) why = "cannot rename " + partial + ": " + err;
    if (why.empty()) {
        dolog(0, "notice", "dump " + name + ": " + std::to_string(kept.bytes) + " bytes");
        // On success the command's error output is logged at level 1, and only when there is any.
        if (!results(Stream::Err).empty()) dolog(1, "info", "dump " + name + " said: " + trim(results(Stream::Err)));
        return true;
    }
    (void)platform::removePath(partial, nullptr);
    // The last night's file would otherwise go into this snapshot as tonight's.
    if (platform::exists(target) && !platform::removePath(target, &err))
        why += "; the earlier " + target + " cannot be removed (" + err + ") and is sent as it is";
    dolog(0, "err", "dump " + name + " failed: " + why);
    return false;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The command's words, split at white space; quotes are dropped, their text kept.
std::vector<std::string> shellWords(const std::string& command) {
    std::vector<std::string> words;
    std::string word;
    // any records that a quote was opened in the current word, so "''" still yields an empty word.
    bool any = false;
    char quote = 0;
    // Backslashes are not escapes, and an unclosed quote takes the rest of the text into the word.
    // Example: a "b c"d gives the words a and b cd.
    for (char c : command) {
        if (quote) {
            if (c == quote) quote = 0;
            else word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            any = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (any || !word.empty()) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
        }
    }
    if (any || !word.empty()) words.push_back(word);
    return words;
}

bool namesPassword(const std::string& name) {
    // The test ignores case: PGPASSWORD, MYSQL_PWD and --password all qualify.
    const std::string n = lower(name);
    return n.find("pass") != std::string::npos || n.find("pwd") != std::string::npos;
}

// The value of a "KEY=VALUE" word whose KEY names a password; else the
// same for each piece of a connection string ("host=db password=x").
void passwordValues(const std::string& word, std::vector<std::string>& found, bool inner = false) {
    const size_t eq = word.find('=');
    // The key is tested with its dashes trimmed, and the value must not be empty. Example:
    // --password=x gives x.
    if (eq != std::string::npos && eq + 1 < word.size() && namesPassword(trim(word.substr(0, eq), "-"))) {
        found.push_back(word.substr(eq + 1));
        return;
    }
    // Only a word holding a space, which can come only from quotes, is split once more; inner
    // stops the recursion after one level. Example: "host=db password=x" splits into host=db and
    // password=x, which gives x.
    if (inner || word.find(' ') == std::string::npos) return;
    for (const auto& piece : shellWords(word)) passwordValues(piece, found, true);
}

std::string absolute(const std::string& path) {
    std::string cwd;
    // A path that is already absolute, or a current directory that cannot be read, leaves the path
    // as given.
    if (platform::fsPath(path).is_absolute() || !platform::currentDir(&cwd, nullptr)) return path;
    return platform::joinPath(cwd, path);
}

void setRunEnv(const std::string& name, const std::string& value) {
    // Fails only when memory runs out; the command then lacks the variable.
    (void)platform::setEnv(name, value, nullptr);
}

}  // namespace

Argv hookVector(const std::string& command) { return {"/bin/sh", "-c", command}; }

std::string dumpNameFault(const std::string& name) {
    if (name.empty()) return "it has no NAME";
    if (name.size() > kMaxDumpName) return "its NAME is longer than 200 characters";
    // The first character must be a letter or a digit, which keeps every dump name apart from the
    // dot-prefixed partial names.
    if (!std::isalnum(static_cast<unsigned char>(name[0])))
        return "its NAME must begin with a letter or a digit";
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return "its NAME may hold only letters, digits, \".\", \"_\" and \"-\"";
    if (deviceName(name)) return "its NAME is a device on Windows";
    return "";
}

std::vector<std::pair<std::string, std::string>> configuredDumps() {
    std::vector<std::pair<std::string, std::string>> dumps;
    for (const auto& [key, value] : config)
        if (isDumpKey(key) && !value.empty()) dumps.emplace_back(key.substr(std::string(kDumpPrefix).size()), value);
    return dumps;
}

std::string dumpDirectory() {
    std::string dir = cfg("dumpdir");
    // The default under Cygwin is the relative "dumps", which is made absolute against the current
    // directory.
    if (dir.empty()) dir = iscygwin ? "dumps" : "/var/backups/quelmere";
    return absolute(dir);
}

std::vector<std::string> commandSecrets(const std::string& command) {
    std::vector<std::string> found;
    const std::vector<std::string> words = shellWords(command);
    bool mysqlTool = false, sqlcmd = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const size_t slash = w.find_last_of("/\\");
        const std::string program = lower(slash == std::string::npos ? w : w.substr(slash + 1));
        // Once a word names a MySQL or MariaDB program, or sqlcmd, the flag holds for every later
        // word of the command.
        if (program.rfind("mysql", 0) == 0 || program.rfind("mariadb", 0) == 0) mysqlTool = true;
        if (program == "sqlcmd" || program == "sqlcmd.exe") sqlcmd = true;
        passwordValues(w, found);
        // A bare -p, with no text after it, is not taken.
        if (mysqlTool && w.size() > 2 && w.rfind("-p", 0) == 0) found.push_back(w.substr(2));
        // For sqlcmd, the secret is the word that follows -P.
        if (sqlcmd && w == "-P" && i + 1 < words.size()) found.push_back(words[i + 1]);
    }
    return found;
}

void hideCommandSecrets() {
    std::vector<std::string> commands = {cfg("before"), cfg("after"), cfg("prepare")};
    for (const auto& [name, command] : configuredDumps()) commands.push_back(command);
    for (const auto& command : commands)
        for (auto& secret : commandSecrets(command))
            if (!secret.empty()) logavoid.push_back(std::move(secret));
}

std::vector<std::string> dumpSettingsFaults() {
    std::vector<std::string> faults;
    const auto dumps = configuredDumps();
    for (const auto& [name, command] : dumps)
        if (std::string why = dumpNameFault(name); !why.empty())
            faults.push_back("refusing dump." + name + ": " + why);
    // There is one message for all dumps with initiatorfor, and it names only the first dump.
    if (!dumps.empty() && isSet("initiatorfor"))
        faults.push_back("refusing dump." + dumps.front().first +
                         " with initiatorfor: the dumps are made on this machine, the roots read on " +
                         cfg("initiatorfor"));
    return faults;
}

void runBefore() {
    if (!isSet("before")) return;
    dolog(0, "notice", "running the command before the backup");
    const int code = execlogout(1, "before", hookVector(cfg("before")), stepLimit());
    if (std::string why = commandFault(code); !why.empty()) fatal("before failed: " + why);
}

int makeDumps() {
    const auto dumps = configuredDumps();
    if (dumps.empty()) return 0;
    const std::string dir = dumpDirectory();
    prepareDumpDirectory(dir);
    dolog(0, "notice", "dumping " + std::to_string(dumps.size()) + " into " + dir);
    int failures = 0;
    for (const auto& [name, command] : dumps) {
        // An interrupt is checked between dumps, and a failed dump does not stop the ones after
        // it.
        checkInterrupted();
        if (!makeDump(dir, name, command)) ++failures;
    }
    return failures;
}

void setSnapshotName(const std::string& name) { gSnapshotName = name; }

void armAfter() {
    // fatal runs this step with ok false; runAfter clears the step itself when the success path
    // reaches it first.
    setAfterStep([] { (void)runAfter(false); });
}

std::string runAfter(bool ok) {
    if (gAfterDone || !isSet("after")) return "";
    // Both are cleared before the command runs, so a fatal inside it does not start after a second
    // time.
    gAfterDone = true;
    setAfterStep(nullptr);
    setRunEnv("QUELMERE_RESULT", ok ? "ok" : "failed");
    // The file as it is named while the run lasts; it gets its final name at the end.
    setRunEnv("QUELMERE_LOG", logfile ? absolute(cfg("logfile")) : "");
    setRunEnv("QUELMERE_SNAPSHOT", gSnapshotName);
    setRunEnv("QUELMERE_CLIENT", cfg("client"));
    dolog(0, "notice", "running the command after the backup");
    const int code = execlogout(1, "after", hookVector(cfg("after")), stepLimit());
    const std::string why = commandFault(code);
    if (why.empty()) return "";
    // Its failure is told, and changes nothing about the run's outcome.
    const std::string line = "after failed: " + why;
    dolog(0, "err", line);
    return line;
}
