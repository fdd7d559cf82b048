#include "run/commands.h"
#include "run/exitpaths.h"

void diffCommand(const CommandArgs&) { fatal("diff: not built yet"); }
