#include "emulation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
    command.insert(command.end(), argv.empty() ? argv.end() : argv.begin() + 1, argv.end());
    return command;
}

std::string ObservedProcessSkipReason() {
#ifdef KIVO_TEST_EMULATOR
    return std::string("under the emulator (") + kEmulator +
           ") a process shows the emulator's command line and system calls";
#else
    return "";
#endif
}

std::string MemorySkipReason() {
#ifdef KIVO_TEST_EMULATOR
    return std::string("under the emulator (") + kEmulator +
           ") a process's memory is mostly the emulator's";
#else
    return "";
#endif
}

std::string DeviceRequestSkipReason() {
#ifdef KIVO_TEST_EMULATOR
    return std::string("the emulator (") + kEmulator +
           ") answers unknown device requests itself (ENOSYS)";
#else
    return "";
#endif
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
