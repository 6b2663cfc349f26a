// seccomp-errno: runs a program with one system call made to fail with a chosen errno, for the
// refusal paths of calls the simulated appliance answers (the flash driver's buffer call) or
// that a test must keep from taking effect (the kernel time-zone call).
//
//   seccomp-errno --errno <NAME|number> [--nr <number>] [--arg0 <value>] -- <program> [args...]
//
// --nr defaults to the buffer call of this build, matched for programs of every architecture
// (its number is no system call anywhere here); another --nr is matched for programs of this
// tool's architecture only. With --arg0 only calls whose first argument equals the value fail.
// The program is run with the given argument vector, so its argv[0] is as written.
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/appliance_kernel.h"
#include "sim/call_filter.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: seccomp-errno --errno <NAME|number> [--nr <number>] [--arg0 <value>] "
                 "-- <program> [args...]\n");
    return 2;
}

std::optional<int> ErrnoValue(const std::string& text) {
    for (int value = 1; value < 4096; ++value) {
        const char* name = strerrorname_np(value);
        if (name != nullptr && text == name) return value;
    }
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value <= 0 || value >= 4096) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<int> error;
    kivo::sim::CallAnswer answer;
    answer.number = kKivoMtdBufferSyscall;
    answer.everyArchitecture = true;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) return Usage();
        const std::string value = argv[++i];
        if (option == "--errno") {
            error = ErrnoValue(value);
            if (!error) return Usage();
        } else if (option == "--nr") {
            answer.number = std::strtol(value.c_str(), nullptr, 0);
            answer.everyArchitecture = answer.number == kKivoMtdBufferSyscall;
        } else if (option == "--arg0") {
            answer.arg0 = std::strtoull(value.c_str(), nullptr, 0);
        } else {
            return Usage();
        }
    }
    if (!error || i + 1 >= argc) return Usage();
    answer.action = SECCOMP_RET_ERRNO | static_cast<unsigned>(*error);
    // Without CAP_SYS_ADMIN a filter needs no_new_privs; inside the appliance the tool runs as
    // its root, so set-user-id programs keep working.
    if (kivo::sim::LoadCallFilter(answer) != 0) {
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (kivo::sim::LoadCallFilter(answer) != 0) {
            std::fprintf(stderr, "seccomp-errno: cannot install the filter: %s\n",
                         std::strerror(errno));
            return 1;
        }
    }
    execv(argv[i + 1], argv + i + 1);
    std::fprintf(stderr, "seccomp-errno: cannot run %s: %s\n", argv[i + 1], std::strerror(errno));
    return 127;
}
