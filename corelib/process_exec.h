// Process execution: the one command runner of the system.
//
// Every place that starts a program goes through the runner in namespace kivo below: it forks,
// sets the child up (standard streams, named-lock handles, session, directory, environment,
// signal state) and executes a program by its path with an argument vector, never through a
// shell unless the shell is the program. While a caller waits for a child, SIGCHLD is made
// waitable (no automatic reaping) and put back as it was afterwards.
//
// The KVLIBC functions are the library's interface on top of it. Their waiting forms return the
// child's exit code (0 to 255), or -1 when it was ended by a signal, could not be created, or
// could not be waited for.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

// Runs a program directly (no shell, no PATH search) with up to four arguments, the list ending at
// the first none; the child has /dev/null as its streams, its own session, "/" as its directory
// and only PATH in its environment. A program that cannot be started exits 255. Exit code, or -1
// (ERR_OP_FAILURE).
int KVLIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
               const char* szArg4);

// Runs a program with the caller's vector (element 0 the program name, ending with none), its
// environment and directory, streams to /dev/null. With fWait, the exit code or -1; without it,
// 0 at once (the child is not reaped). A program that cannot be started aborts, so waiting gives
// -1. Records nothing.
int KVLIBCExecArgv(const char* szPath, const char* const argv[], int fWait);

// Runs a program like KVLIBCExec but with the environment inherited and at most ulSecTimeout
// seconds to finish; the arguments (at most 30) end with none. A program still running at the
// limit is killed and the call records ERR_TIMER_EXPIRED and returns -1. Exit code, or -1.
int KVLIBCTimedExec(unsigned long ulSecTimeout, const char* szfProg, ...) __attribute__((sentinel));

// fork() whose child has /dev/null as its standard streams. Child's pid, 0 in the child, -1.
pid_t KVLIBCForkCloseIO();

// Detaches a background worker: 1 in the caller (after the intermediate child ended), 0 in the
// worker (a grandchild with /dev/null streams, started one second late), -1 if forking failed.
int KVLIBCForkNoWaitChild();

// Lists the processes whose ps line matches the name: stores up to capacity pids and returns how
// many there are (which may exceed the capacity), or -1 (ERR_READ_FAILED).
int KVLIBCPs(const char* szName, pid_t* pids, int capacity);
// 1 if a process matching the name exists, else 0.
int KVLIBCProcIsAlive(const char* szName);
// 1 if the first ps line matching the name (grep commands aside) contains the name, else 0.
int KVLIBCProcNameRunning(const char* szName);
// Sends SIGTERM (SIGKILL with fForce) to the matching processes, then SIGKILL to any still there.
// The number found at the first look (at most 256), or -1.
int KVLIBCProcKill(const char* szName, int fForce);

// The pid held by a pid file; 0 if it holds no number, -1 if it cannot be opened.
int KVLIBCPidFileRead(const char* szPidFile);
// Signals the process named in a pid file. 0, or -1 (ERR_BAD_PARAMETERS, ERR_OPEN_FAILED for a
// file without a usable pid, ERR_SYS_UNKNOWN when the signal cannot be sent).
int KVLIBCSignalByPidFile(const char* szPidFile, int sig);
// 1 if the process named in the pid file exists, else 0.
int KVLIBCProcAliveByPidFile(const char* szPidFile);
// 1 if a process with that pid exists (also when it may not be signalled), else 0.
int KVLIBCProcIsPidAlive(pid_t pid);
// Writes the calling process's pid and a newline to the file. 0, or -1.
int KVLIBCPidFileWrite(const char* szPidFile);

// Runs a shell command line with /bin/sh -c, as system() does. The raw wait status, -1 when the
// shell cannot be started, 0 for none.
int KVLIBCSystem(const char* szCommand);

namespace kivo {

// How a started program is set up between fork and exec.
struct ChildSetup {
    // Standard input, output and error on /dev/null (kept as they are if it cannot be opened);
    // otherwise inherited.
    bool nullStreams = true;
    // When 0 or above: duplicated onto the child's standard output (after nullStreams).
    int outputFd = -1;
    // Forget the named-lock handles inherited from the caller (they stay the caller's).
    bool dropNamedLocks = false;
    // A new session and process group (setsid).
    bool newSession = false;
    // Working directory of the child; none keeps the caller's.
    const char* directory = nullptr;
    // Only PATH (with the caller's value, if it has one) in the child's environment.
    bool pathOnlyEnvironment = false;
    // What a child whose program cannot be executed does.
    enum class ExecFailure { kExit255, kExit127, kAbort };
    ExecFailure onExecFailure = ExecFailure::kExit255;
    // Shell-command semantics: the caller ignores SIGINT and SIGQUIT while it waits, the child
    // gets their previous dispositions back.
    bool shellCommand = false;
};

// The outcome of running a program to its end.
struct ChildOutcome {
    bool started = false;   // the child was created
    int startError = 0;     // errno when it was not (pipe or fork failure)
    bool waited = false;    // status holds its wait status
    int status = 0;         // raw wait status
    int waitError = 0;      // errno of a failed wait (ECHILD: someone else reaped the child)
    bool timedOut = false;  // killed at the time limit (timed runs only)
};

// Makes children waitable while it exists: a SIGCHLD disposition that would reap children
// automatically (ignored, or the no-child-wait flag) is replaced, and the caller's disposition is
// put back on destruction.
class WaitableChildren {
  public:
    WaitableChildren();
    WaitableChildren(const WaitableChildren&) = delete;
    WaitableChildren& operator=(const WaitableChildren&) = delete;
    ~WaitableChildren();

  private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

// Forks and executes path with argv (ending with none) in a child set up as asked. The child's
// pid, or -1 (errno set) when it cannot be created. The caller reaps it.
pid_t StartChild(const char* path, const char* const argv[], const ChildSetup& setup);

// Waits for one child, repeating when a signal interrupts the wait.
ChildOutcome WaitChild(pid_t pid);

// Starts a program and waits for it, with children waitable for the length of the call.
ChildOutcome RunToEnd(const char* path, const char* const argv[], const ChildSetup& setup);

// Like RunToEnd, collecting the program's standard output (setup.outputFd is replaced).
ChildOutcome RunForOutput(const char* path, const char* const argv[], ChildSetup setup,
                          std::string& output);

// Like RunToEnd with a time limit in seconds: a program still running then gets SIGTERM and
// SIGKILL and the outcome says timedOut. Needs a SIGCHLD handler for the length of the call.
ChildOutcome RunWithTimeout(const char* path, const char* const argv[], const ChildSetup& setup,
                            unsigned long seconds);

// Runs a shell command line (/bin/sh -c) with the caller's streams, environment and directory,
// as system() does: the raw wait status, or -1 when the shell cannot be started or waited for.
int RunShellCommand(const char* command);

// The exit code (0 to 255) of a wait status, or -1 for a child ended by a signal.
int ExitCodeOf(int status);

}  // namespace kivo
