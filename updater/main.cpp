/*
 * Starts the updater with its shipped stages and returns its result.
 */
#include "updater/update_stages.h"
#include "updater/updater.h"

int main(int argc, char** argv) { return UPDTMain(argc, argv, UPDTShippedStages()); }
