// The shell-command runner of the flash and staging code.
#pragma once

// Runs the command line with /bin/sh -c and waits for it. 0 when it exited with status 0;
// -1 otherwise (shell not started, non-zero exit status, or killed by a signal), with a log line.
int UPDTExecute(const char* szCommand);
