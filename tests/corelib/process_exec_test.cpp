// The command runner, run in a private mount namespace: scripts and their traces live in a
// private /tmp, and the process-list tests bind the simulated appliance's ps over /bin/ps.
#include "corelib/process_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "emulation.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

// Writes an executable shell script.
void WriteScript(const std::string& path, const std::string& body) {
    // The runners start the path directly rather than through a shell, so the script needs both
    // the interpreter line and the execute bits in 0755.
    WriteFile(path, "#!/bin/sh\n" + body, 0755);
}

// Waits until a file exists (a background process's trace), up to a generous limit.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    // Existence is tested before the deadline, so a file that is already there succeeds even with
    // a limit of zero.
    while (!PathExists(path)) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    // The writer may still be filling it.
    std::this_thread::sleep_for(50ms);
    return true;
}

// Strips newlines and spaces from the end alone. "2:[a b ]\n" loses its newline but keeps the
// space before the bracket, which the argument test relies on.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class ProcessExec : public ::testing::Test {
  protected:
    // The error record outlives a test, so it is reset here. The directory is removed before it is
    // created so that traces left by an aborted test cannot pass for fresh ones.
    void SetUp() override {
        KVLIBCErrorSet(ERR_SUCCESS);
        std::filesystem::remove_all("/tmp/t");
        std::filesystem::create_directory("/tmp/t");
    }
    void TearDown() override { std::filesystem::remove_all("/tmp/t"); }
};

// Exit codes from 0 to 255 come back unchanged, while death by a signal gives -1 and an error
// record. A program that cannot be started also gives 255 with no error record, so a caller cannot
// tell it from a program that really exits with 255.
TEST_F(ProcessExec, ExecReturnsTheExitCodeOrFailure) {
    struct Case {
        const char* name;
        const char* program;
        const char* script;  // for /bin/sh -c
        int result;
        int code;  // error record afterwards
    };
    const Case cases[] = {
        {"exit 3", "/bin/sh", "exit 3", 3, ERR_SUCCESS},
        {"exit 0", "/bin/sh", "exit 0", 0, ERR_SUCCESS},
        {"exit 255", "/bin/sh", "exit 255", 255, ERR_SUCCESS},
        {"killed by a signal", "/bin/sh", "kill -KILL $$", -1, ERR_OP_FAILURE},
        {"missing program", "/tmp/t/missing", "exit 0", 255, ERR_SUCCESS},
        {"a command line is one file name", "/bin/sh -c exit", "exit 0", 255, ERR_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset, the failure recorded by the signal case would still stand when the
        // next case expects ERR_SUCCESS.
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCExec(c.program, "-c", c.script, nullptr, nullptr), c.result);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
    }
    EXPECT_EQ(KVLIBCExec(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// The first null pointer ends the argument list, even when later ones are set: "a", null, "c"
// passes one argument, and a null in front passes none. An empty string is a real argument, so "a
// b" and "" give a count of 2 and the joined text "a b ".
TEST_F(ProcessExec, ExecArgumentsEndAtTheFirstNone) {
    WriteScript("/tmp/t/args", "echo \"$#:[$*]\" > /tmp/t/args.out\n");
    struct Case {
        const char* a1;
        const char* a2;
        const char* a3;
        const char* a4;
        const char* seen;
    };
    const Case cases[] = {
        {"a", nullptr, "c", nullptr, "1:[a]"},
        {nullptr, "b", "c", "d", "0:[]"},
        {"a", "b", "c", "d", "4:[a b c d]"},
        {"a b", "", nullptr, "d", "2:[a b ]"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(KVLIBCExec("/tmp/t/args", c.a1, c.a2, c.a3, c.a4), 0);
        EXPECT_EQ(Trimmed(ReadFile("/tmp/t/args.out")), c.seen);
    }
}

// What a child saw of its setup: environment, directory, session, streams and open files.
void WriteSetupProbe() {
    WriteScript(
        "/tmp/t/probe",
        "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > /tmp/t/env\n"
        "pwd > /tmp/t/pwd\n"
        "/usr/bin/cut -d' ' -f6 /proc/$$/stat > /tmp/t/session\n"
        "echo $$ > /tmp/t/pid\n"
        // One link a call (a busybox readlink takes one), read while the shell's own
        // streams are still as they came.
        "printf '%s\\n' \"$(/bin/readlink /proc/$$/fd/0)\" \"$(/bin/readlink /proc/$$/fd/1)\" "
        "\"$(/bin/readlink /proc/$$/fd/2)\" > /tmp/t/streams\n"
        "/bin/ls -l /proc/$$/fd/ > /tmp/t/fds\n");
}

TEST_F(ProcessExec, ExecChildSeesOnlyPathRootAndItsOwnSession) {
    WriteSetupProbe();
    // Copied into a string because the pointer from getenv may be invalidated by the setenv and
    // unsetenv calls below.
    const std::string savedPath = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    const auto savedDirectory = std::filesystem::current_path();
    // Starting from a directory other than the root makes the "/" reported by the probe proof that
    // the child changed directory.
    std::filesystem::current_path("/tmp/t");
    // A variable that must not reach the child: the environment comparison below is exact, so
    // anything besides PATH fails it.
    setenv("KIVO_TEST_SECRET", "visible", 1);
    // Held while the children run, so that a lock descriptor passed on to them would show up as
    // "lock_" in the probe's listing of open files.
    ASSERT_EQ(KVLIBCFileLock(0x806, 0), 0);

    struct Case {
        const char* path;  // none: PATH unset
        const char* environment;
    };
    const Case cases[] = {
        {"/usr/bin:/bin", "PATH=/usr/bin:/bin"},
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        if (c.path != nullptr) {
            setenv("PATH", c.path, 1);
        } else {
            unsetenv("PATH");
        }
        // The call waits for the probe to finish, so its trace files are complete when they are
        // read below.
        ASSERT_EQ(KVLIBCExec("/tmp/t/probe", nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(Trimmed(ReadFile("/tmp/t/env")), c.environment);
        EXPECT_EQ(Trimmed(ReadFile("/tmp/t/pwd")), "/");
        // A session id equal to the process's own pid means the child leads a new session.
        EXPECT_EQ(Trimmed(ReadFile("/tmp/t/session")), Trimmed(ReadFile("/tmp/t/pid")));
        EXPECT_EQ(ReadFile("/tmp/t/streams"), "/dev/null\n/dev/null\n/dev/null\n");
        EXPECT_EQ(ReadFile("/tmp/t/fds").find("lock_"), std::string::npos)
            << ReadFile("/tmp/t/fds");
    }

    // The lock, the environment and the working directory belong to the whole test process, so
    // they are put back for the tests that follow.
    EXPECT_EQ(KVLIBCFileUnlock(0x800), 0);
    unsetenv("KIVO_TEST_SECRET");
    setenv("PATH", savedPath.c_str(), 1);
    std::filesystem::current_path(savedDirectory);
}

// Runs "exit 3" through one of the waiting runners; the exit code it reports.
struct Runner {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    int (*run)();
};

const Runner kRunners[] = {
    {"KVLIBCExec", [] { return KVLIBCExec("/bin/sh", "-c", "exit 3", nullptr, nullptr); }},
    {"KVLIBCExecArgv",
     [] {
         // The first element is the name the program sees as its own, separate from the path that
         // is executed. The final 1 in the call below asks it to wait.
         const char* const argv[] = {"sh", "-c", "exit 3", nullptr};
         return KVLIBCExecArgv("/bin/sh", argv, 1);
     }},
    {"KVLIBCTimedExec", [] { return KVLIBCTimedExec(10, "/bin/sh", "-c", "exit 3", nullptr); }},
    {"KVLIBCSystem",
     [] {
         // This runner returns a raw wait status instead of an exit code: exit 3 arrives as 3 *
         // 256 = 768 on Linux and has to be unpacked before it compares with the others.
         const int status = KVLIBCSystem("exit 3");
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
     }},
};

int gHandlerCalls = 0;
// Its address differs from SIG_DFL and SIG_IGN, so the test can recognise the caller's own handler
// after a runner returns.
void CountingHandler(int) {
    ++gHandlerCalls;
}

// When SIGCHLD is ignored or SA_NOCLDWAIT is set, the kernel discards a child's status and waitpid
// fails with ECHILD. A runner must therefore use another disposition while it waits and then
// restore the caller's. Four runners with five dispositions give 20 combinations, and each must
// report 3.
TEST_F(ProcessExec, RunnersSeeTheRealExitCodeWhateverTheCallersSigchldAndPutItBack) {
    struct Disposition {
        const char* name;
        void (*handler)(int);
        int flags;
    };
    const Disposition dispositions[] = {
        {"default", SIG_DFL, 0},
        {"ignored", SIG_IGN, 0},
        {"no-child-wait flag", SIG_DFL, SA_NOCLDWAIT},
        {"ignored with no-child-wait flag", SIG_IGN, SA_NOCLDWAIT},
        {"own handler with no-child-wait flag", CountingHandler, SA_NOCLDWAIT | SA_RESTART},
    };
    struct sigaction original {};
    // A null new action reads the current disposition without changing it.
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &original), 0);
    for (const auto& runner : kRunners) {
        for (const auto& d : dispositions) {
            SCOPED_TRACE(std::string(runner.name) + " with SIGCHLD " + d.name);
            struct sigaction caller {};
            caller.sa_handler = d.handler;
            caller.sa_flags = d.flags;
            sigemptyset(&caller.sa_mask);
            ASSERT_EQ(sigaction(SIGCHLD, &caller, nullptr), 0);

            EXPECT_EQ(runner.run(), 3);

            struct sigaction after {};
            // One call puts the test's own disposition back and fetches what the runner left
            // behind. It comes before the checks so that a mismatch cannot leak into the next
            // combination.
            ASSERT_EQ(sigaction(SIGCHLD, &original, &after), 0);
            EXPECT_EQ(after.sa_handler, d.handler);
            // The comparison is limited to the flags used in the table, since the system may
            // report others of its own.
            EXPECT_EQ(after.sa_flags & (SA_NOCLDWAIT | SA_RESTART), d.flags);
        }
    }
}

// The counterpart of the KVLIBCExec probe test: here the child keeps the caller's variables and
// directory and stays in the caller's session, so its session id differs from its pid. Its streams
// are still /dev/null.
TEST_F(ProcessExec, ExecArgvKeepsEnvironmentAndDirectory) {
    WriteSetupProbe();
    const auto savedDirectory = std::filesystem::current_path();
    std::filesystem::current_path("/tmp/t");
    setenv("KIVO_TEST_MARK", "kept", 1);
    const char* const argv[] = {"probe", nullptr};
    EXPECT_EQ(KVLIBCExecArgv("/tmp/t/probe", argv, 1), 0);
    EXPECT_NE(ReadFile("/tmp/t/env").find("KIVO_TEST_MARK=kept\n"), std::string::npos);
    EXPECT_EQ(Trimmed(ReadFile("/tmp/t/pwd")), "/tmp/t");
    EXPECT_NE(Trimmed(ReadFile("/tmp/t/session")), Trimmed(ReadFile("/tmp/t/pid")));
    EXPECT_EQ(ReadFile("/tmp/t/streams"), "/dev/null\n/dev/null\n/dev/null\n");
    unsetenv("KIVO_TEST_MARK");
    std::filesystem::current_path(savedDirectory);
}

TEST_F(ProcessExec, ExecArgvOfAMissingProgramAbortsTheChild) {
    // The child's abort must not leave a core file behind.
    struct rlimit saved {};
    getrlimit(RLIMIT_CORE, &saved);
    struct rlimit none = saved;
    // Resource limits are inherited across fork, so lowering the soft limit here covers the child.
    // The hard limit stays as it was, which allows the old value to be restored afterwards.
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
    const char* const argv[] = {"missing", nullptr};
    // The abort is a death by signal and so reads as -1, unlike the 255 that KVLIBCExec and
    // KVLIBCTimedExec give for a missing program.
    EXPECT_EQ(KVLIBCExecArgv("/tmp/t/missing", argv, 1), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_SUCCESS) << "KVLIBCExecArgv records nothing";
    setrlimit(RLIMIT_CORE, &saved);
}

// With a last argument of 0 the call returns 0 once the child is started, and that 0 says nothing
// about the exit code. The caller has to reap the child to learn the 4.
TEST_F(ProcessExec, ExecArgvWithoutWaitingLeavesTheChildToTheCaller) {
    const char* const argv[] = {"sh", "-c", "sleep 1; exit 4", nullptr};
    const auto start = Clock::now();
    EXPECT_EQ(KVLIBCExecArgv("/bin/sh", argv, 0), 0);
    // The bound is below the child's one second sleep, so a call that waited for it could not
    // pass.
    EXPECT_LT(Clock::now() - start, 700ms) << "it waited";
    int status = 0;
    const pid_t reaped = wait(&status);
    ASSERT_GT(reaped, 0) << "the child was reaped before the caller could";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
}

TEST_F(ProcessExec, TimedExecKillsAProgramThatOverrunsItsLimit) {
    // exec replaces the shell with sleep under the same pid, so the pid written first identifies
    // the very process that overruns the limit.
    WriteScript("/tmp/t/sleeper", "echo $$ > /tmp/t/sleeper.pid\nexec sleep 10\n");
    const auto start = Clock::now();
    EXPECT_EQ(KVLIBCTimedExec(2, "/tmp/t/sleeper", nullptr), -1);
    const auto took = Clock::now() - start;
    EXPECT_EQ(KVLIBCErrorCode(), ERR_TIMER_EXPIRED);
    // The lower bound allows 100 ms of slack under the 2 s limit. The upper bound stays well short
    // of the program's 10 s, so a run that simply finished would fail it.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s) << "the limit was not enforced";

    const pid_t sleeper = std::atoi(ReadFile("/tmp/t/sleeper.pid").c_str());
    ASSERT_GT(sleeper, 0);
    // Signal 0 sends nothing and just tests whether the pid exists. An unreaped zombie still
    // exists to kill, so ESRCH shows that the program was both ended and reaped.
    const int alive = kill(sleeper, 0);
    // Saved at once, because the assertion that follows may run code that changes errno.
    const int error = errno;
    EXPECT_NE(alive, 0) << "the program still runs (or was never reaped)";
    EXPECT_EQ(error, ESRCH);
}

TEST_F(ProcessExec, TimedExecReturnsSoonWithTheExitCodeOfAProgramThatFinishes) {
    setenv("KIVO_TEST_MARK", "inherited", 1);
    const auto start = Clock::now();
    // The shell reaches exit 7 only if it sees the variable; otherwise the failed test makes the
    // result 1. One check thus covers the inherited environment and the exit code.
    EXPECT_EQ(KVLIBCTimedExec(30, "/bin/sh", "-c", "test \"$KIVO_TEST_MARK\" = inherited && exit 7",
                              nullptr),
              7);
    EXPECT_LT(Clock::now() - start, 5s);
    unsetenv("KIVO_TEST_MARK");

    KVLIBCErrorSet(ERR_SUCCESS);
    EXPECT_EQ(KVLIBCTimedExec(5, "/tmp/t/missing", nullptr), 255);
    // A program that dies by itself also gives -1. The error record separates it from a timeout:
    // ERR_OP_FAILURE here, ERR_TIMER_EXPIRED when the limit ran out.
    EXPECT_EQ(KVLIBCTimedExec(5, "/bin/sh", "-c", "kill -KILL $$", nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OP_FAILURE);
}

TEST_F(ProcessExec, TimedExecPassesAtMostThirtyArguments) {
    WriteScript("/tmp/t/count", "echo \"$#:$1:$30\" > /tmp/t/count.out\n");
    // 32 arguments go in and the script counts 30. The surplus is dropped without an error, so the
    // call still returns the script's exit code 0.
    EXPECT_EQ(
        KVLIBCTimedExec(5, "/tmp/t/count", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",
                        "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23",
                        "24", "25", "26", "27", "28", "29", "30", "31", "32", nullptr),
        0);
    EXPECT_EQ(Trimmed(ReadFile("/tmp/t/count.out")), "30:1:30");
}

TEST_F(ProcessExec, TimedExecRefusesBadArguments) {
    kivo::test::LogCapture log;
    struct Case {
        unsigned long timeout;
        const char* program;
        const char* condition;
    };
    // The conditions are the checks' source text as it reaches the log, with the null constant
    // already expanded by the preprocessor. Rewording a check in the runner changes the expected
    // line.
    const Case cases[] = {
        {0, "/bin/true", "0 < ulSecTimeout"},
        {1, nullptr, "((void *)0) != szfProg"},
        {1, "", "0 != *szfProg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.condition);
        // The log is emptied for each case because exactly one entry is expected below.
        log.Clear();
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCTimedExec(c.timeout, c.program, nullptr), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
        // The line number is taken from the error record, so the test follows the runner's source
        // when lines move, and also proves that the log and the record name the same place.
        const std::string expected = std::string("process_exec:") +
                                     std::to_string(KVLIBCErrorLine()) + " Invaild Argument (" +
                                     c.condition + ")=[0]\n";
        ASSERT_EQ(log.Lines().size(), 1U) << log.Dump();
        EXPECT_EQ(log.Lines()[0].text, expected);
        EXPECT_EQ(log.Lines()[0].priority, LOG_ERR);
    }
}

TEST_F(ProcessExec, ForkCloseIOGivesTheChildNullStreams) {
    const pid_t pid = KVLIBCForkCloseIO();
    if (pid == 0) {
        char target[64] = {};
        bool allNull = true;
        for (int fd = 0; fd <= 2; ++fd) {
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            // readlink does not add a terminating zero, so the length it returns is used to build
            // the string.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            allNull =
                allNull && n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/null";
        }
        // The child's streams are gone, so its verdict travels in the exit status. _exit keeps the
        // child from running the rest of the test program or flushing copied buffers.
        _exit(allNull ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The call returns in two processes: 1 in the caller at once, and 0 in a worker that starts about
// a second later. The worker is not the caller's child, so it cannot be waited for and reports
// through a file.
TEST_F(ProcessExec, ForkNoWaitChildDetachesADelayedWorker) {
    const pid_t caller = getpid();
    const auto start = Clock::now();
    const int result = KVLIBCForkNoWaitChild();
    if (result == 0) {
        // The worker: report who its parent is and where its output goes, then vanish.
        const auto delay =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        char target[64] = {};
        const ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
        // Three fields separated by spaces: whether the caller is still the parent, the target of
        // standard output, and the delay in milliseconds. A good report looks like "0 /dev/null
        // 1000".
        const std::string report = std::to_string(getppid() == caller) + " " +
                                   std::string(target, n > 0 ? static_cast<size_t>(n) : 0) + " " +
                                   std::to_string(delay.count()) + "\n";
        WriteFile("/tmp/t/worker.tmp", report);
        // A rename makes the finished report appear in one step, so the polling caller cannot read
        // half of it.
        rename("/tmp/t/worker.tmp", "/tmp/t/worker");
        _exit(0);
    }
    EXPECT_EQ(result, 1);
    EXPECT_LT(Clock::now() - start, 900ms) << "the caller waited for the worker";
    errno = 0;
    // ECHILD means that no child of any kind is left, which shows both that the intermediate
    // process was reaped and that the worker hangs under another parent.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "the intermediate child was not reaped";
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(WaitForFile("/tmp/t/worker"));
    const std::string report = ReadFile("/tmp/t/worker");
    int isCallerChild = -1;
    char streams[64] = {};
    long delayMs = 0;
    // The width 63 leaves room for the terminating zero in the 64 byte buffer.
    ASSERT_EQ(std::sscanf(report.c_str(), "%d %63s %ld", &isCallerChild, streams, &delayMs), 3);
    EXPECT_EQ(isCallerChild, 0);
    EXPECT_STREQ(streams, "/dev/null");
    EXPECT_GE(delayMs, 950);
}

// The result is a raw wait status, so both an exit code and a fatal signal can be read from it
// with the usual macros. A null command returns 0.
TEST_F(ProcessExec, SystemRunsAShellCommandLine) {
    EXPECT_EQ(KVLIBCSystem(nullptr), 0);
    const int status = KVLIBCSystem("echo \"$0\" > /tmp/t/sh.out; exit 5");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
    EXPECT_EQ(Trimmed(ReadFile("/tmp/t/sh.out")), "sh");
    const int killed = KVLIBCSystem("kill -TERM $$");
    EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGTERM);
}

TEST_F(ProcessExec, PidFiles) {
    EXPECT_EQ(KVLIBCPidFileWrite("/tmp/t/self.pid"), 0);
    EXPECT_EQ(ReadFile("/tmp/t/self.pid"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(KVLIBCPidFileRead("/tmp/t/self.pid"), getpid());
    EXPECT_EQ(KVLIBCProcAliveByPidFile("/tmp/t/self.pid"), 1);
    EXPECT_EQ(KVLIBCPidFileWrite("/tmp/t/no/such/dir.pid"), -1);
    EXPECT_EQ(KVLIBCPidFileWrite(nullptr), -1);

    // A finished child gives a pid that no longer exists.
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Reaping is what frees the pid; until then the dead child would still count as an existing
    // process.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    WriteFile("/tmp/t/gone.pid", std::to_string(gone) + "\n");
    WriteFile("/tmp/t/empty.pid", "");
    WriteFile("/tmp/t/text.pid", "none\n");

    struct Case {
        const char* path;
        int signal;
        int read;  // KVLIBCPidFileRead
        int result;
        int code;
        int alive;  // KVLIBCProcAliveByPidFile
    };
    // Reading gives 0 for a file without a number and -1 for one that cannot be opened, yet
    // signalling reports both as ERR_OPEN_FAILED. The row with signal -1 shows that a bad signal
    // is refused even when the file names a live process.
    const Case cases[] = {
        {"/tmp/t/empty.pid", 0, 0, -1, ERR_OPEN_FAILED, 0},
        {"/tmp/t/text.pid", 0, 0, -1, ERR_OPEN_FAILED, 0},
        {"/tmp/t/missing.pid", 0, -1, -1, ERR_OPEN_FAILED, 0},
        {"/tmp/t/gone.pid", 0, gone, -1, ERR_SYS_UNKNOWN, 0},
        {"/tmp/t/self.pid", -1, getpid(), -1, ERR_BAD_PARAMETERS, 1},
        {nullptr, 0, -1, -1, ERR_BAD_PARAMETERS, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(none)");
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCPidFileRead(c.path), c.read);
        EXPECT_EQ(KVLIBCSignalByPidFile(c.path, c.signal), c.result);
        // Checked before the next call, so that it reflects what signalling left in the record.
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
        EXPECT_EQ(KVLIBCProcAliveByPidFile(c.path), c.alive);
    }

    // A signal reaches the process named in the file.
    const pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    WriteFile("/tmp/t/sleeper.pid", std::to_string(sleeper) + "\n");
    // It does not matter whether the child has reached pause yet, since the default action of
    // SIGTERM ends it either way.
    EXPECT_EQ(KVLIBCSignalByPidFile("/tmp/t/sleeper.pid", SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(sleeper, &status, 0), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    EXPECT_EQ(KVLIBCProcIsPidAlive(getpid()), 1);
    EXPECT_EQ(KVLIBCProcIsPidAlive(1), 1);
    EXPECT_EQ(KVLIBCProcIsPidAlive(gone), 0);
    // For kill, pid 0 addresses the caller's process group and -1 nearly every process, so passing
    // them through would make both look alive.
    EXPECT_EQ(KVLIBCProcIsPidAlive(0), 0);
    EXPECT_EQ(KVLIBCProcIsPidAlive(-1), 0);
}

// Process lists need the appliance's ps, which takes -I: the simulated appliance's ps is bound
// over /bin/ps for the length of each test.
class ProcessList : public ProcessExec {
  protected:
    void SetUp() override {
        // The list comes from the ps stand-in, which reads the processes as the kernel shows them.
        if (const std::string reason = kivo::test::ObservedProcessSkipReason(); !reason.empty())
            GTEST_SKIP() << reason;
        // A bind follows a link: over an applet of a multi-call program it would replace them all.
        std::error_code error;
        const auto ps = std::filesystem::canonical("/bin/ps", error);
        if (!error && ps.filename() != "ps") {
            GTEST_SKIP() << "this machine's /bin/ps is no program of its own (" << ps << ")";
        }
        ProcessExec::SetUp();
        ASSERT_EQ(mount(KIVO_PS_STANDIN, "/bin/ps", nullptr, MS_BIND, nullptr), 0)
            << "cannot bind the ps stand-in: " << std::strerror(errno);
        bound_ = true;
    }
    void TearDown() override {
        for (const pid_t pid : started_) kill(pid, SIGKILL);
        for (const pid_t pid : started_) waitpid(pid, nullptr, 0);
        if (bound_) umount2("/bin/ps", MNT_DETACH);
        ProcessExec::TearDown();
    }

    // Starts a sleeping process whose command line is the given name followed by " 600".
    pid_t StartMarked(const char* name) {
        const char* const argv[] = {name, "600", nullptr};
        const pid_t pid = fork();
        if (pid == 0) {
            execv(KIVO_MARKED_SLEEPER, const_cast<char* const*>(argv));
            _exit(127);
        }
        if (pid > 0) started_.push_back(pid);
        return pid;
    }
    // Waits (up to 20 s each, for a loaded machine) until every child runs its program: a fresh
    // fork still shows the test's own command line, and its executable is still the test's.
    void AwaitExec() {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        for (const pid_t pid : started_) {
            const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
            for (int i = 0; i < 10000; ++i) {
                const auto running = std::filesystem::read_symlink(exe, error);
                if (!error && running != self) break;
                std::this_thread::sleep_for(2ms);
            }
        }
    }

    // Children still to be killed and reaped by TearDown. A test that reaps them itself must clear
    // the list.
    std::vector<pid_t> started_;
    bool bound_ = false;
};

TEST_F(ProcessList, CountsEveryMatchAndStoresUpToTheCapacity) {
    std::set<pid_t> marked;
    // 300 processes exceed the capacity of 256 used below, which separates the number found from
    // the number stored.
    for (int i = 0; i < 300; ++i) {
        const pid_t pid = StartMarked("kivo-marker-many");
        ASSERT_GT(pid, 0);
        marked.insert(pid);
    }
    AwaitExec();
    // One slot more than the capacity passed on; its -7 can survive only if nothing is written
    // past the end.
    std::vector<pid_t> pids(257, -7);
    EXPECT_EQ(KVLIBCPs("kivo-marker-many", pids.data(), 256), 300);
    // A set drops duplicates, so 256 entries mean 256 different pids. It is also sorted, as
    // std::includes requires of both ranges.
    const std::set<pid_t> stored(pids.begin(), pids.begin() + 256);
    EXPECT_EQ(stored.size(), 256U) << "a pid was stored twice or not at all";
    EXPECT_TRUE(std::includes(marked.begin(), marked.end(), stored.begin(), stored.end()));
    EXPECT_EQ(pids[256], -7) << "written past the capacity";

    // With a capacity of 0 no array is needed, and the call serves as a plain count.
    EXPECT_EQ(KVLIBCPs("kivo-marker-many", nullptr, 0), 300);
    EXPECT_EQ(KVLIBCPs("kivo-marker-none", pids.data(), 256), 0);
}

TEST_F(ProcessList, GrepCommandsForTheNameAreNotCounted) {
    const pid_t real = StartMarked("kivo-marker-g");
    // These three are sleeping processes dressed up as grep commands. Their lines contain the
    // marker too, so a count without the filter would be 4 instead of 1.
    StartMarked("grep kivo-marker-g");
    StartMarked("/bin/grep 'kivo-marker-g'");
    StartMarked("sh -c ps | /bin/grep kivo-marker-g");
    AwaitExec();
    pid_t pids[4] = {};
    EXPECT_EQ(KVLIBCPs("kivo-marker-g", pids, 4), 1);
    EXPECT_EQ(pids[0], real);
}

// The lines of the process list that hold the text, for failure messages.
std::string MarkerLines(const std::string& text) {
    std::string listing;
    const char* const argv[] = {"ps", "-Iwww", nullptr};
    kivo::RunForOutput("/bin/ps", argv, kivo::ChildSetup{}, listing);
    std::string lines;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        // A plain text search, so the listing does not depend on the pattern matching that is
        // being tested.
        if (line.find(text) != std::string::npos) lines += line + "\n";
    }
    return lines;
}

std::set<std::string> TmpEntries() {
    std::set<std::string> names;
    // Lists the top level of /tmp without descending into /tmp/t, which is why the test checks for
    // the file pwned separately.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        names.insert(entry.path().string());
    }
    return names;
}

TEST_F(ProcessList, NameIsAPatternAndNeverACommand) {
    StartMarked("kivo-marker-p");
    AwaitExec();
    const auto tmpBefore = TmpEntries();
    pid_t pids[4] = {};
    struct Case {
        const char* name;
        int found;
    };
    // The pattern is matched against the whole line of the list, including pid and user, as the
    // anchored case shows. The quote and $(...) cases would create a file if the name were pasted
    // into a shell command. An invalid pattern finds nothing.
    const Case cases[] = {
        {"kivo-marker-p", 1},
        {"kivo.marker.p", 1},  // '.' matches any character, as grep's pattern does
        {"^ *[0-9]* root .*kivo-marker-p 600$", 1},
        {"kivo-marker-p'; touch /tmp/t/pwned; echo '", 0},
        {"$(touch /tmp/t/pwned)", 0},
        {"[unbalanced", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int found = KVLIBCPs(c.name, pids, 4);
        // The streamed message is evaluated only when the comparison fails, so a passing case does
        // not run ps again.
        EXPECT_EQ(found, c.found) << "the process list now:\n" << MarkerLines("kivo-marker-p");
    }
    EXPECT_FALSE(PathExists("/tmp/t/pwned"));
    // The list goes through a pipe: no file is left in /tmp.
    EXPECT_EQ(TmpEntries(), tmpBefore);
}

TEST_F(ProcessList, AliveAndRunningFollowTheList) {
    StartMarked("kivo-marker-alive");
    AwaitExec();
    EXPECT_EQ(KVLIBCProcIsAlive("kivo-marker-alive"), 1);
    EXPECT_EQ(KVLIBCProcNameRunning("kivo-marker-alive"), 1);
    EXPECT_EQ(KVLIBCProcIsAlive("kivo-marker-dead"), 0);
    EXPECT_EQ(KVLIBCProcNameRunning("kivo-marker-dead"), 0);
    // The first matching line must contain the name itself, not just match it as a pattern.
    EXPECT_EQ(KVLIBCProcNameRunning("kivo-marker-aliv."), 0);

    KVLIBCErrorSet(ERR_SUCCESS);
    // A null name gives the same 0 as a dead process; the error record is what tells them apart.
    EXPECT_EQ(KVLIBCProcIsAlive(nullptr), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

TEST_F(ProcessList, KillEndsTheMatchingProcesses) {
    struct Case {
        const char* name;
        int force;
        bool ignoresTerm;
        int expectedSignal;
    };
    const Case cases[] = {
        {"kivo-marker-k1", 0, false, SIGTERM},
        {"kivo-marker-k2", 0, true, SIGKILL},  // still there after the grace period
        {"kivo-marker-k3", 1, false, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pids belong to the current case alone, since the checks below expect the signal of
        // this case from each of them.
        started_.clear();
        struct sigaction saved {};
        if (c.ignoresTerm) {
            // An ignored signal stays ignored across exec.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            // Set in the parent before forking, so there is no moment at which a child could still
            // be ended by SIGTERM. The parent takes its own disposition back before anything is
            // killed.
            sigaction(SIGTERM, &ignore, &saved);
        }
        for (int i = 0; i < 3; ++i) StartMarked(c.name);
        if (c.ignoresTerm) sigaction(SIGTERM, &saved, nullptr);
        AwaitExec();

        // Returns the number of matching processes, and leaves them unreaped so that the waits
        // below can read which signal ended each one.
        EXPECT_EQ(KVLIBCProcKill(c.name, c.force), 3);
        for (const pid_t pid : started_) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFSIGNALED(status)) << pid;
            EXPECT_EQ(WTERMSIG(status), c.expectedSignal) << pid;
        }
        // These pids are reaped and may be reused, so they are forgotten before TearDown could
        // send SIGKILL to a stranger.
        started_.clear();
        // With no match left, the result is 0 and not an error; a null name gives -1.
        EXPECT_EQ(KVLIBCProcKill(c.name, c.force), 0);
    }
    EXPECT_EQ(KVLIBCProcKill(nullptr, 0), -1);
}

}  // namespace
