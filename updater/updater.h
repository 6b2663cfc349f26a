// Entry of the updater program: command line, modes and the update sequence.
#pragma once

#include "updater/update_stages.h"

// Runs the program as started with this command line and returns its exit status (0 to 255).
int UPDTMain(int argc, char** argv, const UPDT_STAGE_OPS& stages);
