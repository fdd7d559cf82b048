// Point-in-time shadow copies of local drives as the run's roots.
#pragma once

#include <string>
#include <vector>

extern std::vector<std::string> shadowids;  // ids of the copies this run made

// Makes one copy per drive of `drivespec` and sets `volumes` to the roots
// "shadow/N" and `missing` to the drives that got none (the run counts each
// as a failed volume, so a backup that lacks a drive never ends as a
// success); returns the failure that ends the run, empty when there is none.
[[nodiscard]] std::string createShadows(const std::string& drivespec, std::vector<std::string>& volumes,
                                        int& missing);

// The shadow deletion step of the exit cleanup; false when PowerShell could
// not even be prepared, which ends the cleanup there.
bool deleteShadows();

// Deletes the copies that runs which were killed outright made: their ids
// stay recorded in the install root until they are deleted.
void deleteShadowsOfKilledRuns();

// The scripts fed to PowerShell: one copy per drive (with the id and device
// path printed), and the deletion of the given copies.
std::string creationScript(const std::vector<std::string>& drives);
std::string deletionScript(const std::vector<std::string>& ids);
