#include "emulation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "corelib/icu_library.h"
#include "sim/call_filter.h"

namespace kivo::test {

namespace {

#ifdef KIVO_TEST_EMULATOR
constexpr char kEmulator[] = KIVO_TEST_EMULATOR;
constexpr char kEmulatorPath[] = KIVO_TEST_EMULATOR_PATH;

// Whether this test program, started again by the kernel, runs (a binfmt_misc handler).
bool TargetProgramsRun() {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        char self[] = "/proc/self/exe";
        char list[] = "--gtest_list_tests";
        char none[] = "--gtest_filter=-*";
        char* argv[] = {self, list, none, nullptr};
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(self, argv);
        _exit(errno == ENOEXEC ? 126 : 127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether this process runs under the emulator at all: the same build's tests also run on a
// kernel of the target's own (the emulated board), where nothing stands between a program and
// the kernel. The emulator answers what a process asks about itself (its /proc/self), never
// what it asks about another: a child's executable, as the kernel shows it, is the emulator.
bool UnderEmulator() {
    static const bool emulated = [] {
        const pid_t child = fork();
        if (child < 0) return true;  // nothing known: as the build expects
        if (child == 0) {
            pause();
            _exit(0);
        }
        std::error_code error;
        const auto own = std::filesystem::read_symlink("/proc/self/exe", error);
        const auto seen =
            std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", error);
        kill(child, SIGKILL);
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return error || own != seen;
    }();
    return emulated;
}
#endif

}  // namespace

std::string SeccompSkipReason() {
#ifdef KIVO_TEST_EMULATOR
    if (!kivo::sim::SeccompAvailable()) {
        return std::string("no seccomp under the emulator (") + kEmulator + ")";
    }
#endif
    return "";
}

std::string TargetProgramSkipReason() {
#ifdef KIVO_TEST_EMULATOR
    // Static, so the probe with its fork runs once per process.
    static const bool run = TargetProgramsRun();
    if (!run) {
        return std::string(
                   "programs built for the target do not start here: no binfmt_misc "
                   "handler for ") +
               kEmulator;
    }
#endif
    return "";
}

std::vector<std::string> TargetCommand(const std::string& program,
                                       const std::vector<std::string>& argv) {
    std::vector<std::string> command = {program};
#ifdef KIVO_TEST_EMULATOR
    if (!TargetProgramSkipReason().empty()) {
        command = {kEmulatorPath, "-0", argv.empty() ? program : argv.front(), program};
    }
#endif
    // argv[0] is skipped because the command already has its first word; an empty argv adds
    // nothing.
    command.insert(command.end(), argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    return command;
}

std::string ObservedProcessSkipReason() {
#ifdef KIVO_TEST_EMULATOR
    if (UnderEmulator()) {
        return std::string("under the emulator (") + kEmulator +
               ") a process shows the emulator's command line and system calls";
    }
#endif
    return "";
}

std::string MemorySkipReason() {
#ifdef KIVO_TEST_EMULATOR
    if (UnderEmulator()) {
        return std::string("under the emulator (") + kEmulator +
               ") a process's memory is mostly the emulator's";
    }
#endif
    return "";
}

std::string DeviceRequestSkipReason() {
#ifdef KIVO_TEST_EMULATOR
    if (UnderEmulator()) {
        return std::string("the emulator (") + kEmulator +
               ") answers unknown device requests itself (ENOSYS)";
    }
#endif
    return "";
}

std::string UnicodeSkipReason() {
#ifdef KIVO_TEST_NO_TARGET_ICU
    static const bool loadable = [] {
        for (const char* name : kivo::IcuLibraryNames()) {
            void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
            if (library == nullptr) return false;
            dlclose(library);
        }
        return true;
    }();
    if (!loadable) return "no ICU for this machine";
#endif
    return "";
}

}  // namespace kivo::test
