// Point-in-time shadow copies of local drives as the run's roots.
#pragma once

#include <string>
#include <vector>

extern std::vector<std::string> shadowids;  // ids of the copies this run made

// Makes one copy per drive of `drivespec` and returns the roots "shadow/N".
std::vector<std::string> createShadows(const std::string& drivespec);

// The shadow deletion step of the exit cleanup; false when PowerShell could
// not even be prepared, which ends the cleanup there.
bool deleteShadows();
