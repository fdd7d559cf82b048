// The state of each client and of the whole fleet, from the scanned model.
#pragma once

#include "report/model.h"

// Judges every client against its limits at `fleet->now`, sorts them worst
// first, and sets the fleet's state and summary line.
void judgeFleet(Fleet* fleet);
