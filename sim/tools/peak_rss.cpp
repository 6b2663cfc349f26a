// peak-rss: runs a program and reports its peak resident set, for the measurements of what the
// programs hold while they work.
//
//   peak-rss [--out FILE] -- program [args...]
//
// Two figures, in KiB, on one line "peak-rss <own> <with-children>": the program's own peak
// (VmHWM of /proc/<pid>/status, read at the program's exit stop under ptrace, while its memory
// is still there: the peak of the program image that ran, after any exec), and the peak of the
// program and of every child it waited for (wait4's ru_maxrss). The line goes to FILE (appended)
// or to standard error. Only the program is traced, and only its exit is stopped at: its
// children are not followed, signals reach it as they would. The program keeps the tool's
// standard streams; the tool exits with the program's status (128 + the signal that ended it),
// 125 when it could not run or trace it, 2 for a usage error.
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kToolFailure = 125;

// VmHWM of a process, in KiB; -1 when it cannot be read.
long PeakOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

bool IsExitStop(int status) {
    return WIFSTOPPED(status) && (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    int first = 1;
    if (first + 1 < argc && std::strcmp(argv[first], "--out") == 0) {
        out = argv[first + 1];
        first += 2;
    }
    if (first >= argc || std::strcmp(argv[first], "--") != 0 || first + 1 >= argc) {
        std::fprintf(stderr, "usage: %s [--out FILE] -- program [args...]\n", argv[0]);
        return 2;
    }
    char** program = argv + first + 1;

    const pid_t child = fork();
    if (child < 0) {
        std::perror("peak-rss: fork");
        return kToolFailure;
    }
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kToolFailure);
        raise(SIGSTOP);
        execv(program[0], program);
        std::fprintf(stderr, "peak-rss: cannot run %s: %s\n", program[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        std::fprintf(stderr, "peak-rss: the program did not stop for the tracer\n");
        return kToolFailure;
    }
    // The program dies with the tool; its exit is the only event stopped at.
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
    long own = -1;
    int deliver = 0;
    rusage usage{};
    for (;;) {
        if (ptrace(PTRACE_CONT, child, nullptr,
                   reinterpret_cast<void*>(static_cast<long>(deliver))) != 0 &&
            errno != ESRCH) {
            std::perror("peak-rss: PTRACE_CONT");
            return kToolFailure;
        }
        deliver = 0;
        if (wait4(child, &status, 0, &usage) != child) {
            if (errno == EINTR) continue;
            std::perror("peak-rss: wait4");
            return kToolFailure;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) break;
        if (IsExitStop(status)) {
            own = PeakOf(child);
        } else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP) {
            deliver = WSTOPSIG(status);  // an ordinary signal goes on to the program
        }
    }
    std::ostringstream line;
    line << "peak-rss " << own << " " << usage.ru_maxrss << "\n";
    if (out.empty()) {
        std::fputs(line.str().c_str(), stderr);
    } else {
        std::ofstream(out, std::ios::app) << line.str();
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
