#include "run/commands.h"
#include "run/exitpaths.h"

void verifyCommand(const CommandArgs&) { fatal("verify: not built yet"); }
