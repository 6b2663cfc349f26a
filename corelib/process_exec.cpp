/*
 * Forks a child, sets it up, executes a program in it and turns its wait status into a result.
 * StartChildWith prepares and forks, BecomeProgram carries on in the child, and the runners differ
 * in how they wait: WaitChild blocks, RunForOutput first reads a pipe to its end, RunWithTimeout
 * polls a self-pipe fed by its SIGCHLD handler. ChildOutcome carries failures up to the KVLIBC
 * functions, which turn them into return codes. The process-name functions match the text of ps,
 * run the same way. Signal dispositions and the self-pipe belong to the whole process, so they are
 * put back after the wait.
 */
#include "corelib/process_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/argument_check.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/file_lock.h"
#include "corelib/log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxTimedArguments = 30;
// The most processes KVLIBCProcKill can signal at one look; its pid arrays live on the stack at
// this size.
constexpr int kProcKillCapacity = 256;
constexpr char kPsPath[] = "/bin/ps";

// Connects standard input, output and error to /dev/null; they stay as they are when it cannot be
// opened.
void ConnectStreamsToNull() {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    // When the caller had a standard stream closed, open may return 0, 1 or 2. That descriptor is
    // then itself one of the three streams and must stay open.
    if (null > STDERR_FILENO) close(null);
}

void SleepMilliseconds(long milliseconds) {
    timespec delay{milliseconds / 1000, (milliseconds % 1000) * 1000L * 1000L};
    // nanosleep stores the unslept time back into delay, so a signal does not shorten or restart
    // the pause. For 1500 ms delay starts as 1 s and 500,000,000 ns.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

// The caller's SIGINT and SIGQUIT dispositions, which a shell command's child gets back.
struct ShellSignals {
    struct sigaction interrupt {};
    struct sigaction quit {};
};

// The child side of StartChild: only calls that are safe between fork and exec.
[[noreturn]] void BecomeProgram(const char* path, const char* const argv[],
                                const kivo::ChildSetup& setup, char* const* environment,
                                const ShellSignals* shell) {
    // The child inherits the ignored SIGINT and SIGQUIT that RunShellCommand set, and an ignored
    // signal stays ignored across exec. Without this step the shell could not be interrupted from
    // the terminal.
    if (shell != nullptr) {
        sigaction(SIGINT, &shell->interrupt, nullptr);
        sigaction(SIGQUIT, &shell->quit, nullptr);
    }
    if (setup.nullStreams) ConnectStreamsToNull();
    // Has to follow the /dev/null step, which would otherwise replace the pipe on standard output.
    // The duplicate does not carry the close-on-exec flag, so it survives exec while the original
    // pipe ends close.
    if (setup.outputFd >= 0) dup2(setup.outputFd, STDOUT_FILENO);
    if (setup.dropNamedLocks) (void)KVLIBCFileLockCloseAll();
    if (setup.newSession) setsid();
    // A directory that cannot be entered leaves the program where the caller was.
    if (setup.directory != nullptr) (void)!chdir(setup.directory);
    char* const* args = const_cast<char* const*>(argv);
    if (environment != nullptr) {
        execve(path, args, environment);
    } else {
        execv(path, args);
    }
    // Reached only when exec failed. _exit skips exit handlers and the flushing of stdio buffers
    // copied from the caller, which could otherwise write the same data twice. The abort case ends
    // by a signal, so ExitCodeOf gives -1 for it, while 255 and 127 look like ordinary exit codes.
    switch (setup.onExecFailure) {
        case kivo::ChildSetup::ExecFailure::kExit255:
            _exit(255);
        case kivo::ChildSetup::ExecFailure::kExit127:
            _exit(127);
        case kivo::ChildSetup::ExecFailure::kAbort:
            break;
    }
    std::abort();
}

pid_t StartChildWith(const char* path, const char* const argv[], const kivo::ChildSetup& setup,
                     const ShellSignals* shell) {
    // Everything the child needs is built before the fork.
    std::string pathVariable;
    // Holds pointers into pathVariable, which therefore must outlive the fork and stay unchanged
    // after data() is taken. The vector is empty only when the caller's environment is to be
    // inherited: a path-only environment without a PATH still holds the terminating null.
    std::vector<char*> environment;
    if (setup.pathOnlyEnvironment) {
        if (const char* value = std::getenv("PATH"); value != nullptr) {
            pathVariable = std::string("PATH=") + value;
            environment.push_back(pathVariable.data());
        }
        environment.push_back(nullptr);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        BecomeProgram(path, argv, setup, environment.empty() ? nullptr : environment.data(), shell);
    }
    return pid;
}

// The self-pipe of the timed run: the SIGCHLD handler writes a byte to wake the waiting poll.
// Valid only during RunWithTimeout.
int gChildExitPipe[2] = {-1, -1};

// May interrupt the program between a failed call and its reading of errno, hence the save and
// restore. The write end is non-blocking, so a full pipe cannot hang the handler, and the bytes
// already in it are enough to wake poll.
extern "C" void NoteChildExit(int) {
    const int saved = errno;
    if (gChildExitPipe[1] >= 0) {
        const char byte = 0;
        (void)!write(gChildExitPipe[1], &byte, 1);
    }
    errno = saved;
}

// Needs a non-blocking descriptor: the loop ends when read fails on the empty pipe, and a blocking
// one would wait there for the next byte.
void DrainPipe(int fd) {
    char buffer[4096];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// How AwaitExit ended. kExited fills the outcome's status and kWaitFailed its waitError; kDeadline
// leaves the outcome as it was, with the child not yet reaped.
enum class Await { kExited, kWaitFailed, kDeadline };

// Waits for the child until the deadline, woken by the self-pipe when any child ends.
Await AwaitExit(pid_t pid, Clock::time_point deadline, kivo::ChildOutcome& outcome) {
    for (;;) {
        int status = 0;
        // Asked before the deadline is checked, so a child that ended just in time still counts as
        // exited. A child that ends after this call leaves a byte in the pipe, and the poll below
        // returns at once instead of missing it.
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            outcome.waited = true;
            outcome.status = status;
            return Await::kExited;
        }
        if (reaped < 0) {
            if (errno == EINTR) continue;
            outcome.waitError = errno;
            return Await::kWaitFailed;
        }
        // Rounded up so that 0.4 ms left becomes a 1 ms poll; rounded down it would be 0 and count
        // as the deadline too early.
        const auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (remaining.count() <= 0) return Await::kDeadline;
        pollfd wake{gChildExitPipe[0], POLLIN, 0};
        const int ready =
            poll(&wake, 1, static_cast<int>(std::min<long long>(remaining.count(), INT_MAX)));
        if (ready > 0) {
            // Emptied before the next waitpid, not after it. A child that ends in between then
            // leaves a fresh byte, while stale bytes would make each poll return immediately.
            DrainPipe(gChildExitPipe[0]);
        } else if (ready < 0 && errno != EINTR) {
            // If poll itself fails, the loop falls back to asking waitpid every 10 ms rather than
            // spinning.
            SleepMilliseconds(10);
        }
    }
}

// Reads errno, so it must be called right after the failed pipe or fork, before another call can
// change it.
kivo::ChildOutcome NotStarted() {
    kivo::ChildOutcome outcome;
    outcome.startError = errno;
    return outcome;
}

Clock::time_point DeadlineAfter(unsigned long seconds) {
    // Far enough to mean "no limit" without overflowing the clock.
    constexpr unsigned long kLongest = 10UL * 365 * 24 * 3600;
    // The cap is 315,360,000 seconds. That is about 3.2e17 ns, which fits a signed 64-bit
    // nanosecond count, where an unclamped ULONG_MAX would not.
    return Clock::now() + std::chrono::seconds(std::min(seconds, kLongest));
}

// Matches ps lines against a process name the way grep does (a basic regular expression); a
// name that is not a valid expression is looked for literally.
class NameMatcher {
  public:
    explicit NameMatcher(const char* name) : name_(name) {
        compiled_ = regcomp(&expression_, name, REG_NOSUB) == 0;
    }
    // The compiled expression owns memory that the destructor frees, so a copy would free it
    // twice.
    NameMatcher(const NameMatcher&) = delete;
    NameMatcher& operator=(const NameMatcher&) = delete;
    ~NameMatcher() {
        if (compiled_) regfree(&expression_);
    }

    [[nodiscard]] bool Matches(const std::string& line) const {
        if (compiled_) return regexec(&expression_, line.c_str(), 0, nullptr, 0) == 0;
        return line.find(name_) != std::string::npos;
    }
    // A grep command line looking for this name, as a shell pipeline would show it.
    [[nodiscard]] bool IsGrepCommand(std::string_view line) const {
        // For the name "abc" this drops lines containing "grep abc" or "grep 'abc'", so a search
        // for the process does not find itself. The name is compared literally here, even when
        // Matches treats it as an expression.
        return line.find("grep " + name_) != std::string_view::npos ||
               line.find("grep '" + name_ + "'") != std::string_view::npos;
    }

  private:
    std::string name_;
    regex_t expression_{};
    bool compiled_ = false;
};

// The lines of the process list, or false when ps cannot be run.
bool ReadProcessList(const char* option, std::vector<std::string>& lines) {
    const char* const argv[] = {kPsPath, option, nullptr};
    std::string output;
    const kivo::ChildOutcome outcome =
        kivo::RunForOutput(kPsPath, argv, kivo::ChildSetup{}, output);
    if (!outcome.started) return false;
    size_t start = 0;
    // "a\nb" and "a\nb\n" both give the lines "a" and "b": a last line without a newline is kept,
    // and a final newline adds no empty line.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        lines.emplace_back(output, start, end - start);
        start = end + 1;
    }
    return true;
}

// The decimal number at the start of a ps line (blanks allowed before it).
bool LeadingNumber(const std::string& line, pid_t& number) {
    const char* p = line.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old value
    // would look like a failure. " 123 tty" gives 123; a line that starts with a word returns
    // false and leaves number untouched.
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || value < INT_MIN || value > INT_MAX) return false;
    number = static_cast<pid_t>(value);
    return true;
}

}  // namespace

namespace kivo {

WaitableChildren::WaitableChildren() {
    const int savedErrno = errno;
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) == 0) {
        // An ignored SIGCHLD reaps children automatically just as the no-child-wait flag does,
        // and the wait would then see no child at all.
        const bool ignored = current.sa_handler == SIG_IGN;
        if (ignored || (current.sa_flags & SA_NOCLDWAIT) != 0) {
            struct sigaction waitable = current;
            waitable.sa_flags &= ~SA_NOCLDWAIT;
            if (ignored) waitable.sa_handler = SIG_DFL;
            if (sigaction(SIGCHLD, &waitable, nullptr) == 0) {
                // Recorded only once the replacement is in place, so the destructor never installs
                // a disposition that was not taken away.
                saved_ = current;
                changed_ = true;
            }
        }
    }
    errno = savedErrno;
}

WaitableChildren::~WaitableChildren() {
    if (!changed_) return;
    // The destructor may run between a failed start and the caller's look at errno, as in the
    // no-wait branch of KVLIBCExecArgv.
    const int savedErrno = errno;
    sigaction(SIGCHLD, &saved_, nullptr);
    errno = savedErrno;
}

pid_t StartChild(const char* path, const char* const argv[], const ChildSetup& setup) {
    return StartChildWith(path, argv, setup, nullptr);
}

// Blocks without a limit. A pid that is no longer a child of the caller, because something else
// reaped it, ends the wait with waitError ECHILD rather than a status.
ChildOutcome WaitChild(pid_t pid) {
    ChildOutcome outcome;
    outcome.started = true;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) {
            outcome.waited = true;
            outcome.status = status;
            return outcome;
        }
        if (errno != EINTR) {
            outcome.waitError = errno;
            return outcome;
        }
    }
}

ChildOutcome RunToEnd(const char* path, const char* const argv[], const ChildSetup& setup) {
    // Set up before the fork: a child that ends at once could otherwise be reaped automatically
    // before WaitChild asks for it.
    WaitableChildren waitable;
    const pid_t pid = StartChild(path, argv, setup);
    if (pid < 0) return NotStarted();
    return WaitChild(pid);
}

// Appends to output without clearing it. The pipe is read to its end before the wait, because a
// program that fills the pipe blocks until somebody reads, and waiting first would then hang both
// sides.
ChildOutcome RunForOutput(const char* path, const char* const argv[], ChildSetup setup,
                          std::string& output) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return NotStarted();
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    setup.outputFd = writeEnd.get();
    WaitableChildren waitable;
    const pid_t pid = StartChild(path, argv, setup);
    if (pid < 0) return NotStarted();
    // read reports the end only when no write end is left open, so the caller's own has to go
    // before the loop starts.
    writeEnd.Reset();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    // Closed before the wait: if reading stopped on an error, a program that is still writing gets
    // a broken pipe instead of blocking on a full one.
    readEnd.Reset();
    return WaitChild(pid);
}

// The pipe and the handler exist before the fork, so even a child that ends immediately leaves its
// wake-up byte. Both are process-wide, so only one timed run may be active at a time. The deadline
// is taken before the fork and thus includes the time to start.
ChildOutcome RunWithTimeout(const char* path, const char* const argv[], const ChildSetup& setup,
                            unsigned long seconds) {
    if (pipe2(gChildExitPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        gChildExitPipe[0] = gChildExitPipe[1] = -1;
        return NotStarted();
    }
    // The handler replaces the caller's disposition for the call; with no flags it also clears
    // the no-child-wait flag, so the child can be waited for.
    struct sigaction notify {};
    notify.sa_handler = NoteChildExit;
    sigemptyset(&notify.sa_mask);
    struct sigaction saved {};
    sigaction(SIGCHLD, &notify, &saved);

    const Clock::time_point deadline = DeadlineAfter(seconds);
    const pid_t pid = StartChild(path, argv, setup);
    ChildOutcome outcome = pid < 0 ? NotStarted() : ChildOutcome{};
    if (pid >= 0) {
        outcome.started = true;
        if (AwaitExit(pid, deadline, outcome) == Await::kDeadline) {
            kill(pid, SIGTERM);
            kill(pid, SIGKILL);
            outcome.timedOut = true;
            // Reap the killed child; a child stuck in the kernel is left behind rather than
            // holding the caller past its limit.
            (void)AwaitExit(pid, Clock::now() + std::chrono::seconds(1), outcome);
        }
    }

    // The handler goes first. Closing the pipe while it is still installed would let a late
    // SIGCHLD write to a closed descriptor, or to one reused for something else.
    sigaction(SIGCHLD, &saved, nullptr);
    for (int& end : gChildExitPipe) {
        close(end);
        end = -1;
    }
    return outcome;
}

int RunShellCommand(const char* command) {
    if (command == nullptr) return -1;
    const char* const argv[] = {"sh", "-c", command, nullptr};
    ChildSetup setup;
    setup.nullStreams = false;
    setup.onExecFailure = ChildSetup::ExecFailure::kExit127;

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ShellSignals shell;
    // Ignored before the fork, so an interrupt typed while the shell is starting does not end the
    // caller. The old dispositions land in shell, both for the child and for the restore below.
    sigaction(SIGINT, &ignore, &shell.interrupt);
    sigaction(SIGQUIT, &ignore, &shell.quit);
    ChildOutcome outcome;
    {
        WaitableChildren waitable;
        const pid_t pid = StartChildWith("/bin/sh", argv, setup, &shell);
        outcome = pid < 0 ? NotStarted() : WaitChild(pid);
    }
    sigaction(SIGINT, &shell.interrupt, nullptr);
    sigaction(SIGQUIT, &shell.quit, nullptr);
    return outcome.waited ? outcome.status : -1;
}

// A child that called exit(3) gives 3; one ended by SIGKILL gives -1, which cannot be mistaken for
// an exit code since those are 0 to 255.
int ExitCodeOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kivo

int KVLIBCExec(const char* szPath, const char* szArg1, const char* szArg2, const char* szArg3,
               const char* szArg4) {
    if (szPath == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // The list ends at the first none: later arguments are not passed.
    const char* argv[6] = {szPath, szArg1, szArg2, szArg3, szArg4, nullptr};
    kivo::ChildSetup setup;
    setup.dropNamedLocks = true;
    setup.newSession = true;
    setup.directory = "/";
    setup.pathOnlyEnvironment = true;
    const kivo::ChildOutcome outcome = kivo::RunToEnd(szPath, argv, setup);
    int result = -1;
    if (outcome.waited) {
        result = kivo::ExitCodeOf(outcome.status);
    } else if (outcome.started && outcome.waitError == ECHILD) {
        result = 0;  // reaped elsewhere: its status is gone
    }
    if (result == -1) KIVO_ERROR(ERR_OP_FAILURE);
    return result;
}

int KVLIBCExecArgv(const char* szPath, const char* const argv[], int fWait) {
    if (szPath == nullptr || argv == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::ChildSetup setup;
    setup.onExecFailure = kivo::ChildSetup::ExecFailure::kAbort;
    if (fWait == 0) {
        kivo::WaitableChildren waitable;
        // Nobody waits here, but the child is forked while SIGCHLD is waitable. A caller that
        // ignores SIGCHLD would otherwise pass that on, since ignored signals stay ignored across
        // exec.
        return kivo::StartChild(szPath, argv, setup) < 0 ? -1 : 0;
    }
    const kivo::ChildOutcome outcome = kivo::RunToEnd(szPath, argv, setup);
    return outcome.waited ? kivo::ExitCodeOf(outcome.status) : -1;
}

int KVLIBCTimedExec(unsigned long ulSecTimeout, const char* szfProg, ...) {
    if (KIVO_BAD_ARGUMENT(0 < ulSecTimeout, "0 < ulSecTimeout") ||
        KIVO_BAD_ARGUMENT(nullptr != szfProg, "((void *)0) != szfProg") ||
        KIVO_BAD_ARGUMENT(0 != *szfProg, "0 != *szfProg")) {
        return -1;
    }
    // Slot 0 is the program, 1 to 30 the arguments, and slot 31 stays null from the initializer.
    // With 30 arguments the loop ends without having read the terminator, and the vector is still
    // properly ended.
    const char* argv[kMaxTimedArguments + 2] = {szfProg};
    va_list args;
    va_start(args, szfProg);
    for (int i = 1; i <= kMaxTimedArguments; ++i) {
        argv[i] = va_arg(args, const char*);
        if (argv[i] == nullptr) break;
    }
    va_end(args);

    kivo::ChildSetup setup;
    setup.dropNamedLocks = true;
    setup.newSession = true;
    setup.directory = "/";
    const kivo::ChildOutcome outcome = kivo::RunWithTimeout(szfProg, argv, setup, ulSecTimeout);
    if (!outcome.started) {
        KIVO_LOG_ERR("%s:%d Failed to start [%s]. errno=[%d/%s]", szfProg, outcome.startError,
                     std::strerror(outcome.startError));
    }
    if (outcome.timedOut) {
        // The program did not finish: a failure, whatever its status after the kill.
        return KIVO_ERROR(ERR_TIMER_EXPIRED), -1;
    }
    int result = -1;
    if (outcome.waited) {
        result = kivo::ExitCodeOf(outcome.status);
    } else if (outcome.started && outcome.waitError == ECHILD) {
        // ECHILD means the child ended but its status was collected elsewhere; as in KVLIBCExec,
        // this counts as success.
        result = 0;
    }
    if (result == -1) KIVO_ERROR(ERR_OP_FAILURE);
    return result;
}

pid_t KVLIBCForkCloseIO() {
    const pid_t pid = fork();
    if (pid < 0) {
        KIVO_LOG_ERR("%s:%d fork error, errno=%s", std::strerror(errno));
        return -1;
    }
    if (pid == 0) ConnectStreamsToNull();
    return pid;
}

// Forks twice so that the worker is orphaned as soon as the intermediate child exits. The system
// then adopts and reaps it, and the caller only has to collect the short-lived intermediate.
int KVLIBCForkNoWaitChild() {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child > 0) {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return 1;
    }
    const pid_t worker = fork();
    if (worker < 0) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d Failed to fork(). errno=[%d/%s]", error, std::strerror(error));
        _exit(255);
    }
    if (worker > 0) _exit(0);
    ConnectStreamsToNull();
    sleep(1);
    return 0;
}

int KVLIBCPs(const char* szName, pid_t* pids, int capacity) {
    if (szName == nullptr || capacity < 0 || (pids == nullptr && capacity > 0)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    std::vector<std::string> lines;
    if (!ReadProcessList("-Iwww", lines)) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    const NameMatcher matcher(szName);
    int count = 0;
    for (const std::string& line : lines) {
        if (!matcher.Matches(line) || matcher.IsGrepCommand(line)) continue;
        // Counting goes on past the capacity: with room for 2 and 5 matches, 2 slots are used and
        // 5 is returned. A line without a leading number is counted but leaves its slot as the
        // caller set it.
        if (count < capacity) (void)LeadingNumber(line, pids[count]);
        ++count;
    }
    return count;
}

int KVLIBCProcIsAlive(const char* szName) {
    if (szName == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    pid_t pids[kProcKillCapacity];
    return KVLIBCPs(szName, pids, kProcKillCapacity) > 0 ? 1 : 0;
}

int KVLIBCProcNameRunning(const char* szName) {
    if (szName == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    std::vector<std::string> lines;
    if (!ReadProcessList("-I", lines)) return 0;
    const NameMatcher matcher(szName);
    for (const std::string& line : lines) {
        // Broader than IsGrepCommand: a line with "grep" anywhere is passed over, "pgrep"
        // included. The first line left decides the answer, and later lines are not looked at.
        if (!matcher.Matches(line) || line.find("grep") != std::string::npos) continue;
        return line.find(szName) != std::string::npos ? 1 : 0;
    }
    return 0;
}

int KVLIBCProcKill(const char* szName, int fForce) {
    if (szName == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // Zeroed because KVLIBCPs may leave a slot unset; the loops skip 0, which kill would take as
    // the caller's own process group.
    pid_t pids[kProcKillCapacity] = {};
    const int found = KVLIBCPs(szName, pids, kProcKillCapacity);
    if (found < 0) return -1;
    const int listed = std::min(found, kProcKillCapacity);
    for (int i = 0; i < listed; ++i) {
        if (pids[i] > 0) kill(pids[i], fForce != 0 ? SIGKILL : SIGTERM);
    }
    // Gives the processes 100 ms to act on SIGTERM before the second look sends SIGKILL to
    // whatever still matches. With fForce they already got SIGKILL, so there is no pause.
    if (fForce == 0) SleepMilliseconds(100);

    pid_t remaining[kProcKillCapacity] = {};
    const int still = KVLIBCPs(szName, remaining, kProcKillCapacity);
    if (still < 0) return -1;
    for (int i = 0; i < std::min(still, kProcKillCapacity); ++i) {
        if (remaining[i] > 0) kill(remaining[i], SIGKILL);
    }
    return listed;
}

int KVLIBCPidFileRead(const char* szPidFile) {
    if (szPidFile == nullptr) return -1;
    kivo::File file(std::fopen(szPidFile, "re"));
    if (!file) return -1;
    unsigned int pid = 0;
    if (std::fscanf(file.get(), "%u\n", &pid) != 1) return 0;
    return static_cast<int>(pid);
}

int KVLIBCSignalByPidFile(const char* szPidFile, int sig) {
    if (szPidFile == nullptr || sig < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const int pid = KVLIBCPidFileRead(szPidFile);
    // Also stops 0 and negative numbers from reaching kill, where they address process groups or,
    // for -1, every process the caller may signal.
    if (pid <= 0) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    if (kill(pid, sig) != 0) {
        return KIVO_ERROR(ERR_SYS_UNKNOWN), -1;
    }
    return 0;
}

int KVLIBCProcAliveByPidFile(const char* szPidFile) {
    // Signal 0 delivers nothing; kill only checks that the process could be signalled.
    return KVLIBCSignalByPidFile(szPidFile, 0) == 0 ? 1 : 0;
}

int KVLIBCProcIsPidAlive(pid_t pid) {
    // 0 and negative numbers address process groups, not one process.
    if (pid <= 0) return 0;
    // EPERM means the process exists but belongs to someone else. A child that has ended but is
    // not yet reaped also still counts as existing.
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}

int KVLIBCPidFileWrite(const char* szPidFile) {
    if (szPidFile == nullptr) return -1;
    kivo::File file(std::fopen(szPidFile, "we"));
    if (!file) return -1;
    if (std::fprintf(file.get(), "%u\n", static_cast<unsigned>(getpid())) < 0) return -1;
    // The text may sit in the stdio buffer until the close, so a full disk can first show up here
    // and the result has to be checked.
    return file.Close() == 0 ? 0 : -1;
}

int KVLIBCSystem(const char* szCommand) {
    if (szCommand == nullptr) return 0;
    return kivo::RunShellCommand(szCommand);
}
