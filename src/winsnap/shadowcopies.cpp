#include "winsnap/shadowcopies.h"

#include "run/exitpaths.h"

std::vector<std::string> shadowids;

std::vector<std::string> createShadows(const std::string&) { fatal("failed to create shadows"); }

bool deleteShadows() { return true; }
