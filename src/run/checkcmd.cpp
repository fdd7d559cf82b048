#include "run/commands.h"
#include "run/exitpaths.h"

void checkCommand() { fatal("check: not built yet"); }
