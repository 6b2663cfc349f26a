// The command line of mailupdater: -M major, -m minor, -v build of the version installed before
// the package upgrade.
#pragma once

// Prints the usage text on standard output.
void PrintUsage();

// Reads the options into g_Version. 0, or -1 after printing the usage (unknown option, missing
// value) or the complaint about a negative or missing number.
int ParseArgv(int argc, char** argv);
