// Start-up: settings, install layout, command line, log file, client name.
#pragma once

#include <string>
#include <vector>

// What the command line asks for.
struct CommandLine {
    bool usage = false;  // an unknown option, or an option without its value
    bool help = false;     // "--help", "-?" or "/?": the help text, and no run
    bool version = false;  // "--version"
    bool configGiven = false;  // "-c": `configfile` replaces the chosen one
    std::string configfile;    // empty with configGiven: no configuration file
    // Values for config in the order given; later ones win.
    std::vector<std::pair<std::string, std::string>> settings;
    bool debugSet = false;
    int debug = 0;
};
CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string tempdir();
std::string getBinDir();
// A link `path` to the directory `target`, for ssh's home.
void createPseudoHome(const std::string& path, const std::string& target);
[[noreturn]] void usage();
// The help text for --help, -? and /?.
std::string helpText();

// The whole start-up sequence; on return the run can begin. With `faults`
// (the check), what is wrong in the settings is kept there instead of
// ending the run.
void startup(const std::vector<std::string>& args, std::vector<std::string>* faults = nullptr);
