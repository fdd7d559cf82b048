// The names of the snapshot layout below BACKUPDIR/CLIENT, which the client,
// the server and the fleet report all speak, and the rule for what may stand
// at the top of a snapshot.
//
//   BACKUPDIR/dunfeld.conf       the server's settings
//   BACKUPDIR/CLIENT/
//     current/                   the snapshot being written
//     snapshots/STAMP.TAG/       finished snapshots
//     latest, previous, lastgood links into snapshots/, written by the server
//     lock                       held from prepare to finished
//     rsync.stat                 the run's byte count until finishing takes it
//     .next.STAMP.TAG/           btrfs only: where the next run starts
//
// A snapshot's top holds each root's directory, its file index
// "fileindex:DIR" beside it, and the run's own files: the marker, rsync.stat
// and run.record.
#pragma once

#include <string>

namespace proto {

inline constexpr const char* kConfFile = "dunfeld.conf";
inline constexpr const char* kCurrent = "current";
inline constexpr const char* kSnapshots = "snapshots";
inline constexpr const char* kLatest = "latest";
inline constexpr const char* kPrevious = "previous";
inline constexpr const char* kLastgood = "lastgood";
inline constexpr const char* kReferences[] = {kLatest, kPrevious, kLastgood};
inline constexpr const char* kLock = "lock";
inline constexpr const char* kNextPrefix = ".next.";
inline constexpr const char* kMarker = "completed-without-errors";
inline constexpr const char* kStatFile = "rsync.stat";
inline constexpr const char* kRecordFile = "run.record";
inline constexpr const char* kIndexPrefix = "fileindex:";
// The directory of the root "/" in a snapshot. Every other root's directory
// name comes from its path with "/", "\" and ":" turned into "_", so a name
// holding ":" is never a root's, nor one of the run's own files; the roots
// the program makes itself (":root", ":dumps") begin with ":".
inline constexpr const char* kSlashDir = ":root";
inline constexpr const char* kDumpsDir = ":dumps";

// The run's own files at a snapshot's top (marker, rsync.stat, run.record).
bool isControlName(const std::string& name);
// The name of a root's file index beside its directory.
std::string indexName(const std::string& dirname);
// The directory a root takes in a snapshot, from its path as rsync is given
// it ("/home/anna" -> "home_anna", "/cygdrive/c/data" -> "cygdrive_c_data",
// "/" -> ":root"). Names longer than a file name may be are cut and given a
// hash of the whole, so two long roots stay apart.
std::string rootDirOf(const std::string& path);
// The same without ":root" for "/" (empty) and with a trailing "/": the
// prefix below current/ that the transfer of `path` writes to.
std::string rootPrefixOf(const std::string& path);
// Whether `name` may be a root's directory at a snapshot's top: one path
// component, no ":" but for the program's own roots, never one of the run's
// own files. Any other byte is allowed: roots may be named in any language.
bool isRootDirName(const std::string& name);
// Whether `name` may stand at the top of current/: a root's directory, its
// file index, or one of the run's own files.
bool isTopName(const std::string& name);

}  // namespace proto
