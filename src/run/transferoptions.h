// Options of a root's transfer that depend on the settings rather than on
// where the root goes.
#pragma once

#include <string>
#include <vector>

#include "logexec/runner.h"

// A path as the tool set reads it: "c:\\x\\y" (either case) is
// "/cygdrive/c/x/y"; any other path is returned as it is.
std::string cygPath(const std::string& path);

// An rsync pattern that matches exactly `path`: with a wildcard character in
// it, `*`, `?`, `[` and `\` are escaped; without, rsync takes it as it is.
std::string literalPattern(const std::string& path);

// The other way, for the program's own file functions: "/cygdrive/c/x" of
// a self-contained install (the tool set's form) is "c:/x".
std::string nativeLocalPath(const std::string& rsyncPath);

// What a backup of the whole system leaves out, as rsync patterns anchored at the root.
std::vector<std::string> systemExcludes();

// Whether `root` is the whole system: only slashes.
bool isWholeSystem(const std::string& root);

// Whether `root` (in the tool set's path form) is a whole Windows drive:
// "/cygdrive/c", "C:", each with or without a trailing separator.
bool isDriveRoot(const std::string& root);

// What every whole Windows drive holds and no backup wants: the paging and
// hibernation files, the restore points and the recycle bin.
const std::vector<std::string>& driveRootExcludes();

// The words of `extraargs` (split at blanks, empty words dropped) in two
// lists, each in its order: `selection`, the options that decide which files
// a root's transfer holds (filter rules, --exclude-from, -C, -F, -x,
// --max-size, ...), each with its argument; `other`, all the rest.
struct ExtraArgs {
    Argv selection, other;
};
ExtraArgs splitExtraArgs(const std::string& extraargs);

// What a root holds, as rsync options: the system directories' excludes
// for the whole system (`systemPatterns`, anchored at the root), a whole
// Windows drive's, each `exclude` pattern, the file `excludefrom`, and the
// selecting options of `extraargs`. The backup and verify take them from
// here alike, so that both look at the same files.
Argv rootFilters(bool wholeSystem, bool driveRoot, const std::vector<std::string>& systemPatterns);

// With `owners` "1": modes, owners and groups as numbers, ACLs, extended
// attributes, devices and special files. A receiver on the backup server
// keeps what its account may not set in extended attributes (fake-super):
// `onServer` when rsync writes there, `pulled` when it runs there.
Argv ownerOptions(bool onServer, bool pulled);

// `words` as the last words of `prefix`, each quoted for the shell that runs
// them at the far end of the prefix's ssh; as they are without a prefix.
Argv throughPrefix(Argv prefix, const Argv& words);
