// Runs inside the simulated appliance: starts a program the given number of times, one after
// the other, with its output on /dev/null, and prints three numbers: the wall time of all starts
// in microseconds, the processor time the children used in microseconds, and the largest peak
// resident set of a child in KiB. Exits 1 when a start fails or a child does not exit with 0.
//
//   start_loop <count> <program> [argument ...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

long long Microseconds(const timeval& t) {
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <count> <program> [argument ...]\n", argv[0]);
        return 2;
    }
    const int count = std::atoi(argv[1]);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    long long cpu = 0;
    long maxRss = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execv(argv[2], argv + 2);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "start_loop: %s failed (status %d)\n", argv[2], status);
            return 1;
        }
        cpu += Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime);
        if (usage.ru_maxrss > maxRss) maxRss = usage.ru_maxrss;
    }
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("%lld %lld %ld\n", static_cast<long long>(wall.count()), cpu, maxRss);
    return 0;
}
