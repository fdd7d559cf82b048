// dunfeld_report: the backup server's report on all its clients.
#pragma once

#include <string>
#include <vector>

// The program, given its arguments after its name; returns the exit status
// (0, 1, 2, 3 as monitoring plugins read them).
int reportMain(const std::vector<std::string>& args);
