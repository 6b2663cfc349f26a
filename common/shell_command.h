// The command runners of the flash and staging code.
#pragma once

// Runs the command line with /bin/sh -c and waits for it. 0 when it exited with status 0;
// -1 otherwise (shell not started, non-zero exit status, or killed by a signal), with a log line.
int UPDTExecute(const char* szCommand);

// Runs a program by its path with an argument vector (element 0 the program path, ending with
// none), no shell in between, with the caller's streams, environment and directory, and waits
// for it. Results and failure line as UPDTExecute; the line shows szShown, the command as a
// shell would have been given it (the words joined by blanks when none). Outside values (paths
// from the command line, names read from flash) go into such a vector so that nothing in them
// can change what runs.
int UPDTExecuteArgv(const char* const argv[], const char* szShown);
