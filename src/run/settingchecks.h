// Settings refused before anything is started: each would let a run report
// success for a backup it did not make, or hand a value to a program as an
// option.
#pragma once

#include <string>
#include <vector>

// The first word of `extraargs` (split at blanks, as the transfer does) that
// would make rsync write nothing, write elsewhere or remove source files;
// empty when there is none. Unambiguous abbreviations of long options count.
std::string refusedTransferOption(const std::string& extraargs);

// Why `root` cannot be a root, or empty: its directory in the snapshot would
// have no name, or the name "." or "..". The whole system, "/", is a root.
std::string rootNameFault(const std::string& root);

// Whether `path` is given from the root ("/...") or from a drive ("c:",
// "c:\\..."): a relative one would depend on where the run starts.
bool isFromTheRoot(const std::string& path);

// Whether `bwlimit` is a rate rsync takes: a number, optionally with a
// fraction and K, M or G.
bool validRate(const std::string& bwlimit);

// Why `toolsetroot` cannot be the tool set's root, or empty: it must name a
// directory from its drive or the root (C:\cygwin64), never one that depends
// on where the run starts, whose bin holds rsync; the installer's layout
// cannot run without one.
std::string toolsetRootFault();

// Why a backup run has nowhere to write, or empty: without a server and
// without standalone the server's steps would be started as local programs
// and fail, after the shadow copies were made.
std::string destinationFault();

// The first refused setting of the run's configuration, as the message that
// ends the run; empty when all can be used.
std::string settingsFault();
// Every refused setting, in the same order.
std::vector<std::string> settingsFaults();
