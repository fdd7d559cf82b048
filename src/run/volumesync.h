// The volume loop: one rsync transfer per root into the client's snapshot.
#pragma once

#include <string>
#include <vector>

#include "logexec/runner.h"
#include "run/transferoptions.h"

// What the run sequence prepares once for the loop.
struct VolumeJob {
    std::vector<std::string> volumes;  // the roots; empty entries are skipped
    Argv prefix;                       // runs rsync on the backup server in pull mode
    std::string compressoption;        // "z" or empty
    std::vector<std::string> defaultexcl;
    bool wholeDrives = false;  // the roots are shadow copies or devices of whole drives
    // A local directory sent first, into the snapshot's directory `extraDir`
    // (the dumps into :dumps); empty for none.
    std::string extraRoot, extraDir;
};

// What the loop leaves for the run sequence; `failed` is program-wide.
struct VolumeTotals {
    int volno = -1;          // -1 when no root was attempted
    long long tcount = 0;    // bytes sent, all roots added up
    // The roots whose transfer and file index went well: the directory name
    // in the snapshot, and the root as configured.
    std::vector<std::pair<std::string, std::string>> written;
};

VolumeTotals volumeLoop(const VolumeJob& job);

// rsync runs on the backup server and fetches the roots from `initiatorfor`:
// `initiatorfor` is set and `downwards` is not.
bool pullMode();

// A local path as rsync is given it, as this program opens it: with the
// tool set, "/cygdrive/d/x" is "d:/x"; anything else as it is.
std::string localPathOf(const std::string& rsyncPath);

std::string lastlines(const std::string& text, int lines);

// Where one root goes, from `root` (path form) and `vol` (naming the
// subdirectory) and the settings in `config`.
struct Transfer {
    std::string lnprefix, syncroot, synctarget, keytarget, backpath;
    std::string indextarget;  // the file index: "fileindex:" + lnprefix beside the root's directory
    // lnprefix is ":root/" for the root "/" outside standalone mode.
    bool localWithoutStandalone = false;  // no server, no standalone
    bool localTarget = false;             // rsync writes into a local directory
    bool wholeSystem = false;             // the root "/": the system directories are left out
    bool driveRoot = false;               // a whole Windows drive: its system files are left out
};
// `dirName`, when given, names the root's directory in the snapshot, and
// `rootprefix` does not apply: a directory of the run's own (the dumps).
Transfer planTransfer(const std::string& root, const std::string& vol, const std::string& dirName = "");
std::string lnprefixOf(const std::string& vol);
Argv rsyncCommand(const Transfer& t, const VolumeJob& job);

// Whether rsync's exit code counts as success: 0 or one of the codes listed
// in `okstatus`, separated by blanks or commas.
bool rsyncSucceeded(int code, const std::string& okstatus);
