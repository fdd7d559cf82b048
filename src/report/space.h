// --space: what each client's snapshots take on disk, and each snapshot's own
// share (the files no other snapshot links to). Unlike the rest of the report
// this reads every file of every snapshot.
#pragma once

#include "report/model.h"

void measureSpace(Fleet* fleet);
