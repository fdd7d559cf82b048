#include "run/startup.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>

#include "logexec/logsink.h"
#include "platform/platform.h"
#include "run/configstore.h"
#include "run/deadruns.h"
#include "run/exitpaths.h"
#include "run/hooks.h"
#include "run/runstate.h"
#include "run/settingchecks.h"
#include "run/settings.h"
#include "run/timelimits.h"
#include "util/text.h"

namespace {

bool parseInt(const std::string& s, int& out) {
    const char* b = s.data();
    const char* e = b + s.size();
    // One optional sign: from_chars takes "-" but not "+".
    if (b != e && *b == '+' && ++b != e && (*b == '+' || *b == '-')) return false;
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e && b != e;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        bool takesValue = a == "-h" || a == "-r" || a == "-c" || a == "-t" || a == "-D";
        // Asked by habit on Windows too: never a tag, never a run.
        if (a == "--help" || a == "-?" || a == "/?" || a == "--version") {
            (a == "--version" ? cl.version : cl.help) = true;
            return cl;
        }
        if (!takesValue) {
            if (!a.empty() && a[0] == '-') {
                cl.usage = true;
                return cl;
            }
            cl.settings.emplace_back("tag", a);
            continue;
        }
        if (i + 1 >= args.size()) {
            cl.usage = true;
            return cl;
        }
        const std::string& v = args[++i];
        if (a == "-h") cl.settings.emplace_back("client", v);
        else if (a == "-r") cl.settings.emplace_back("rootprefix", v);
        else if (a == "-t") cl.settings.emplace_back("tag", v);
        else if (a == "-c") {
            cl.configGiven = true;
            cl.configfile = v;
        }
        else if (int n; parseInt(v, n)) {
            cl.debugSet = true;
            cl.debug = n;
        }
    }
    return cl;
}

std::string tempdir() {
    std::string dir, err;
    if (!platform::makeTempDir(&dir, &err)) fatal("tempdir: " + err);
    return dir;
}

std::string getBinDir() {
    std::string exe = platform::executablePath();
    if (exe.empty()) return ".";
    std::string dir = platform::directoryOf(exe);
    return dir.empty() ? "." : dir;
}

void createPseudoHome(const std::string& path, const std::string& target) {
    // Whatever stands in the way (a file, a link, an empty directory; never
    // a home with files in it), or a link that cannot be made, shows when
    // ssh finds no home.
    (void)platform::removePath(path, nullptr);
    (void)platform::makeDirLink(path, target, nullptr);
}

std::string helpText() {
    return "Usage: quelmere [-h clientname] [-r rootprefix] [-c configfile] [-t tag] [-D debuglevel]\n"
           "Backs up this machine to the backup server named in the configuration.\n"
           "  -h clientname  the client's name on the server (default: the host name)\n"
           "  -r rootprefix  text put in front of every root\n"
           "  -c configfile  the configuration file to read instead of the usual one\n"
           "  -t tag         the backup set, such as daily or weekly (default: daily)\n"
           "  -D debuglevel  1 also logs every command; a negative number silences the log\n"
           "  --help, -?, /? this text; --version: the version\n"
           "Or, before the options, a command instead of a backup:\n"
           "  check [--mail]                         what a run would find wrong, all at once\n"
           "  list                                   the snapshots, newest first\n"
           "  restore [--dry-run] [--overwrite] [SNAPSHOT] PATH [DEST]\n"
           "  verify [--sample PERCENT] [SNAPSHOT]   the source compared with a snapshot\n"
           "  diff A B                               what changed between two snapshots\n"
           "  find PATTERN [SNAPSHOT...]             which snapshots hold a path or name\n"
           "  (list, restore, verify, diff and find also take --server [USER@]HOST[:DIR]: another server,\n"
           "  such as an off-site copy)\n"
           "Windows, from an administrator's prompt: the nightly task, run as SYSTEM\n"
           "  task install [--at HH:MM] [--tag TAG]  daily at HH:MM (02:30) plus up to 30 minutes\n"
           "  task remove [--tag TAG | --all]        the task of that tag (daily), or every one\n"
           "See quelmere(1) and quelmere.conf(5), or README.txt of a Windows install.\n";
}

void usage() {
    std::fputs("Usage: $0 [-h clientname] [-r rootprefix] [-c configfile] [-t tag] [-D debuglevel]\n"
               "       $0 check [--mail] | list | restore [--dry-run] [--overwrite] [SNAPSHOT] PATH [DEST] |\n"
               "          verify [--sample PERCENT] [SNAPSHOT] | diff A B | find PATTERN [SNAPSHOT...]\n"
               "          [--server [USER@]HOST[:DIR]]\n"
               "          [options as above]\n",
               stderr);
    endRun(1);
}

namespace {

void moveToApplicationRoot(const std::string& bindir) {
    std::string binMark = std::string(1, platform::pathSeparator()) + "bin";
    if (platform::exists(platform::joinPath(bindir, "quelmere.exe")) &&
        platform::exists(platform::joinPath(bindir, "ssh.exe")) && bindir.find(binMark) != std::string::npos) {
        dolog(1, "debug", "changing directory to application root");
        // Where that fails, the files below are looked for where the run started.
        (void)platform::changeDir(platform::joinPath(bindir, ".."), nullptr);
    }
}

// On Windows "/" is the install root: run from there, both places name one
// file, the install's, which goes with the install's defaults.
bool isInstallsOwn(const std::string& configfile) {
    std::string cwd;
    return platform::currentDir(&cwd, nullptr) &&
           platform::nativePath(configfile) == platform::joinPath(cwd, "etc/quelmere.conf");
}

// Which layout the program runs in, decided before any configuration is
// read. In a directory named bin (the release archive unpacked into the tool
// set's root) the tool set's root is the run's directory, as always.
// Elsewhere, when the installer's configuration is there
// (%ProgramData%\quelmere\etc\quelmere.conf), the installed layout: the
// run works in that data directory. Otherwise the program's own directory.
// Returns the installed layout's data directory, or the empty text.
std::string installedDataDir(const std::string& bindir) {
    const std::string data = platform::installDataDir();
    std::string dirName = platform::fsPath(bindir).filename().string();
    for (char& c : dirName) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (data.empty() || dirName == "bin" || !platform::exists(platform::joinPath(data, "etc/quelmere.conf"))) return "";
    return data;
}

// Runs as SYSTEM read their settings from the data directory: one that
// others may change would let them choose the server and the commands run.
// The same goes for .ssh (the key, and an ssh config there could name
// commands ssh starts) and logs (a planted or replaced log is what the
// failure mail and the next run read).
void enterInstalledLayout(const std::string& data) {
    for (const char* part : {"", "etc", "etc/quelmere.conf", "etc/defaults", ".ssh", "logs"}) {
        const std::string path = *part ? platform::joinPath(data, part) : data;
        std::string why;
        if ((*part == 0 || platform::exists(path)) && !platform::changeableByAdminsOnly(path, &why))
            fatal("refusing the configuration in " + path + ": " + why +
                  "; only SYSTEM and Administrators may change it (see README.txt)");
    }
    dolog(0, "debug", "installed layout: changing directory to " + data);
    if (std::string err; !platform::changeDir(data, &err)) fatal("cannot change directory to " + data + ": " + err);
}

void putToolsFirst(const std::string& tools, const std::string& oldPath) {
    const std::string path = platform::joinPath(tools, "bin") + platform::listSeparator() + oldPath;
    // Left as it was, the search path still finds the system's tools; a tool
    // only the install has then fails to start, with its name in the log.
    (void)platform::setEnv("PATH", path, nullptr);
    dolog(0, "notice", "PATH: " + path);
}

// ssh finds its keys in the tool set's home of the run's account: each such
// home leads to the run's directory, which holds .ssh. A directory without
// bin (the installer's program directory) holds no tool set to give homes.
void makePseudoHomes(const std::string& tools) {
    if (!platform::exists(platform::joinPath(tools, "bin"))) return;
    std::string cwd;
    if (!platform::currentDir(&cwd, nullptr)) cwd.assign(1, '.');
    const std::string home = platform::joinPath(tools, "home");
    // There from an earlier run, or ssh finds no home in it.
    (void)platform::makeDir(home, platform::Access::Private, nullptr);
    const std::string target = platform::joinPath(cwd, "home") == home ? ".." : cwd;
    const std::string username = platform::getEnv("USERNAME").value_or("");
    if (!username.empty()) createPseudoHome(platform::joinPath(home, username), target);
    createPseudoHome(platform::joinPath(home, "SYSTEM"), target);
}

// The tool set the configuration names replaces the default one: its bin
// goes first, and paths from the root lie below it.
void useToolSet(const std::string& defaultTools, const std::string& oldPath) {
    std::string tools = defaultTools;
    if (isSet("toolsetroot") && toolsetRootFault().empty()) {
        tools = cfg("toolsetroot");
        platform::setToolsetRoot(tools);
        putToolsFirst(tools, oldPath);
    }
    makePseudoHomes(tools);
}

// A log file of this run's own: runs started in the same second take
// STAMP_2, STAMP_3, ..., the first whose three names are all free. The file
// is only ever created, never opened when it exists, and it is locked from
// its first moment, so a later run can tell whether this run still lives.
// Returns why there is none, or the empty text.
// A command's log carries its word ("STAMP_list_ok.log").
std::string openRunLog(const std::string& dir, const std::string& stamp) {
    std::string err = "every name is taken";
    for (int n = 1; n < 1000; ++n) {
        std::string base = platform::joinPath(dir, n == 1 ? stamp : stamp + "_" + std::to_string(n));
        if (!commandName.empty()) base += "_" + commandName;
        config["logfile"] = base + "_running.log";
        config["logfile_ok"] = base + "_ok.log";
        config["logfile_err"] = base + "_err.log";
        if (platform::exists(cfg("logfile_ok")) || platform::exists(cfg("logfile_err"))) continue;
        if (platform::createLockedFile(cfg("logfile"), platform::Access::Shared, &err)) {
            if (platform::openAppend(cfg("logfile"), platform::Access::Shared, &logfile, &err)) return "";
            break;
        }
        if (!platform::exists(cfg("logfile"))) break;
    }
    return cfg("logfile") + ": " + err;
}

// Why the run has no log file where one is configured, or the empty text.
// A run without it would leave no trace where the administrator looks.
std::string setUpLogFile() {
    if (isSet("logdir")) {
        const std::string dir = cfg("logdir");
        std::string err;
        if (!platform::makeDir(dir, platform::Access::Shared, &err) && !platform::exists(dir))
            return "log directory " + dir + " cannot be used: " + err;
        cleanlogs(dir, !commandName.empty());  // a command never pushes out a run's log
        std::string why = openRunLog(dir, platform::timeStamp());
        return why.empty() ? "" : "log directory " + dir + " cannot be used: " + why;
    }
    if (!isSet("logfile")) return "";
    std::string err;
    if (!platform::openAppend(cfg("logfile"), platform::Access::Shared, &logfile, &err))
        return "log file " + cfg("logfile") + " cannot be opened: " + err;
    return "";
}

// The files win over the command line, as they always did; but an option
// that lost to a file says so, or "-h pc2" would act on pc1 in silence.
std::vector<std::string> overriddenOptions(const CommandLine& cl) {
    std::map<std::string, std::string> given;  // the last value of each key
    for (const auto& [key, value] : cl.settings) given[key] = value;
    std::vector<std::string> notices;
    for (const auto& [key, value] : given) {
        if (cfg(key) == value) continue;
        const char* option = key == "client" ? "-h" : key == "rootprefix" ? "-r" : "-t";
        notices.push_back("the command line's " + std::string(option) + " " + value + " has no effect: " + key + "=" +
                          cfg(key) + " in a configuration file wins over the command line");
    }
    return notices;
}

// `path` from the root, as a message names it: the run may have moved.
std::string fullPath(const std::string& path) {
    const std::string native = platform::nativePath(path);
    std::string cwd;
    if (platform::fsPath(native).is_absolute() || !platform::currentDir(&cwd, nullptr)) return native;
    return platform::joinPath(cwd, native);
}

// On Windows "/" is the tool set's root: the default root without shadow
// copies would back that up and report success.
void refuseToolSetRoot() {
    if (platform::pathSeparator() != '\\' || isSet("initiatorfor")) return;
    const std::string& shadow = cfg("windowsshadow");
    if (shadow == "true" || shadow.size() >= 2) return;
    for (const auto& root : splitOutsideQuotes(cfg("root"), ' '))
        if (root == "/")
            fatal("nothing to back up: set windowsshadow to the drives (windowsshadow=C:) or root to the "
                  "directories (root=c:\\Users)");
}

}  // namespace

void startup(const std::vector<std::string>& args, std::vector<std::string>* faults) {
    if (CommandLine asked = parseCommandLine(args); asked.help || asked.version) {
        std::fputs(asked.help ? helpText().c_str() : "quelmere " QUELMERE_VERSION "\n", stdout);
        platform::exitProcess(0);  // before anything is made that would need cleaning up
    } else {
        debuglevel = asked.debugSet ? asked.debug : 0;  // for the lines before the settings
    }
    platform::installInterruptHandlers();
    platform::adoptOrphans();
    Config c = defaultConfig();
    tmpdir = tempdir();
    lockTempDir(tmpdir);
    c["tmp"] = tmpdir;
    config = std::move(c);
    tellLogSink();

    isOk = false;
    iscygwin = false;
    std::string bindir = getBinDir();
    dolog(1, "debug", "bin directory: " + bindir);
    moveToApplicationRoot(bindir);

    std::string configfile = "/etc/quelmere.conf";
    std::string defaultscfg = "/etc/quelmere/defaults";
    const std::string data = installedDataDir(bindir);
    installedLayout = !data.empty();
    if (installedLayout) enterInstalledLayout(data);
    if (!data.empty() ||
        ((!platform::exists(configfile) || isInstallsOwn(configfile)) && platform::exists("etc/quelmere.conf"))) {
        configfile = "etc/quelmere.conf";
        defaultscfg = "etc/defaults";
    }
    const std::string oldPath = platform::getEnv("PATH").value_or("");
    std::string defaultTools;
    if (!data.empty()) defaultTools = bindir;
    else if (platform::exists("bin/quelmere.exe") && !platform::currentDir(&defaultTools, nullptr)) defaultTools = ".";
    iscygwin = !defaultTools.empty();
    if (iscygwin) putToolsFirst(defaultTools, oldPath);

    debuglevel = 0;
    killagent = 0;
    logavoid.clear();
    logText.clear();

    CommandLine cl = parseCommandLine(args);
    if (cl.debugSet) debuglevel = cl.debug;
    if (cl.usage) usage();
    for (const auto& [key, value] : cl.settings) config[key] = value;

    configPath = cl.configGiven ? (cl.configfile.empty() ? "" : fullPath(cl.configfile)) : fullPath(configfile);
    // By its full name: "etc/defaults" tells no one where the run looked.
    ConfigProblems problems = readconf(fullPath(defaultscfg));
    // A file the user named must be there: without it the run would back up
    // the defaults' roots and report success.
    ConfigProblems fromFile;
    if (cl.configGiven) {
        if (!cl.configfile.empty()) fromFile = readconf(cl.configfile, true);
    } else if (platform::exists(configfile)) {
        fromFile = readconf(configfile);
    }
    problems.notices.insert(problems.notices.end(), fromFile.notices.begin(), fromFile.notices.end());
    if (problems.fault.empty()) problems.fault = fromFile.fault;
    for (auto& notice : overriddenOptions(cl)) problems.notices.push_back(std::move(notice));
    config["tmp"] = tmpdir;  // the run's own directory, whatever a file says
    if (iscygwin) useToolSet(defaultTools, oldPath);

    if (isSet("sharepassword")) logavoid.push_back(cfg("sharepassword"));
    hideCommandSecrets();
    if (iscygwin && !isSet("logfile") && !isSet("logdir")) config["logdir"] = "logs";
    isStandalone = isSet("standalone");
    // First, so a dead run's log name is free again; a command leaves a dead
    // run's leftovers (its note of the server's lock) to the next run.
    if (commandName.empty()) cleanupAfterKilledRuns();
    const std::string logFault = setUpLogFile();

    if (!isSet("client")) {
        if (isSet("initiatorfor")) {
            config["client"] = cfg("initiatorfor");
        } else {
            std::string host, err;
            if (!platform::hostName(&host, &err)) fatal(err);
            config["client"] = host;
        }
    }
    normalizeConfig(config);
    tellLogSink();
    // Reported once the log file is open and syslog is decided, so that they
    // reach both; the failure mail names the client.
    for (const auto& notice : limitNotices()) problems.notices.push_back(notice);
    for (const auto& notice : problems.notices) dolog(0, "notice", notice);
    settingNotices = problems.notices;
    if (!logFault.empty()) fatal(logFault);
    if (faults) {
        if (!problems.fault.empty()) faults->push_back(problems.fault);
        for (auto& fault : settingsFaults()) faults->push_back(std::move(fault));
        return;
    }
    if (!problems.fault.empty()) fatal(problems.fault);
    if (std::string fault = settingsFault(); !fault.empty()) fatal(fault);
    refuseToolSetRoot();
    if (std::string fault = loadSmtpPassword(); !fault.empty()) fatal(fault);
}
