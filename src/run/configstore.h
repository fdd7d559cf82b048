// The run's settings: one map from key to value, filled in layers at start-up.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

using Config = std::map<std::string, std::string>;

// Published only once the run's temporary directory exists; empty before.
extern Config config;

// Absent keys read as the empty text.
const std::string& cfg(const std::string& key);
inline bool isSet(const std::string& key) { return !cfg(key).empty(); }

// The built-in defaults, in their documented order.
const std::vector<std::pair<std::string, std::string>>& configDefaults();
Config defaultConfig();

// Keys that some part of the program reads: the defaults, a few more, and
// every dump.NAME.
bool knownKey(const std::string& key);

// "dump.NAME=COMMAND": the command whose standard output becomes the dump NAME.
inline constexpr const char* kDumpPrefix = "dump.";
bool isDumpKey(const std::string& key);

// What reading a configuration file found wrong: notices for the run's log
// (unknown keys) and a fault that must end the run (a NUL byte, an overlong
// line, a file the user named that cannot be read).
struct ConfigProblems {
    std::vector<std::string> notices;
    std::string fault;  // empty when there is none
};

// Reads one file of key=value lines into `config`, up to a fault. A file
// that cannot be read is a notice logged at once, or a fault when the user
// `named` it. A later line wins, but each "exclude=PATTERN" adds a line to
// the patterns before it ("exclude=" with nothing empties them).
ConfigProblems readconf(const std::string& configfile, bool named = false);

// One line's key and value after trimming and unquoting; false when the line
// sets nothing (a comment or no "=").
bool parseConfigLine(const std::string& line, std::string& key, std::string& value);

// Tells the log sink the keys its system log route reads. Lines logged
// before the normalisation find the raw values (by default "1": off), so the
// sink is told again whenever the keys may have changed.
void tellLogSink();

// Turns compress, autoupdate and syslog into "true"/"false" and a
// windowsshadow of "1" into "true".
void normalizeConfig(Config& c);
