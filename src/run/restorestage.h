// A restore that changes nothing that exists: rsync writes into a staging
// directory of its own beside the destination, and only what the
// destination lacks moves over, by rename; directories both have are gone
// into, never changed. rsync alone would give an existing directory the
// snapshot's mode and time, even with --ignore-existing.
#pragma once

#include <string>
#include <vector>

// What came back and what was left because it exists.
struct RestoreCounts {
    long long files = 0;  // files, links and special files
    long long dirs = 0;   // directories made
    long long left = 0;   // left as they are because they exist
    bool any() const { return files + dirs > 0; }
};

// Reads rsync's itemized lines of a restore ("%i %n", and "NAME exists" for
// what --ignore-existing skipped): what came or would come back, what was
// left; the names left, as rsync names them, go to `existing`.
RestoreCounts readRestoreOutput(const std::vector<std::string>& lines, std::vector<std::string>* existing);

// The filter rule that leaves out exactly `name` (as rsync names it in its
// output), anchored at the transfer's top.
std::string leaveOutRule(const std::string& name);

// A new directory for staging in `parent` (the destination or, when that
// is missing, the directory that will hold it); empty when none could be made.
std::string makeStagingDir(const std::string& parent);

// Moves every entry of `staged` whose name is free in `dest` there, goes
// into the directories both have, and leaves the rest (with `replace`, a
// file or link in `dest` is replaced by the staged one). Never follows a
// link in `dest`.
RestoreCounts mergeInto(const std::string& staged, const std::string& dest, bool replace);
