// What tests of a build for another machine cannot do under its emulator (qemu-user). Each
// function gives the reason a test must skip, or "" when it can run. Only a build whose tests run
// under an emulator (CMAKE_CROSSCOMPILING_EMULATOR) ever skips: natively every function answers
// "", so a skip never hides a failure of a native run. Such a build's tests also run on a kernel
// of the target's own (the emulated board): there each function looks at where it runs, and what
// only the emulator prevents runs.
#pragma once

#include <string>
#include <vector>

namespace kivo::test {

// Installing seccomp filters (qemu-user has no seccomp).
std::string SeccompSkipReason();

// Starting programs built for the target (the stand-ins, helpers, the updater): the host runs
// them only through a binfmt_misc handler for the emulator.
std::string TargetProgramSkipReason();

// The command line that starts a program built for the target with the argument vector given
// (argv[0] first): the program itself natively or where a binfmt_misc handler runs it, else the
// emulator, handed the program and its argv[0].
std::vector<std::string> TargetCommand(const std::string& program,
                                       const std::vector<std::string>& argv);

// Observing a program from outside as the kernel sees it: under the emulator its process
// shows the emulator's command line, and a tracer sees the emulator's system calls.
std::string ObservedProcessSkipReason();

// Measuring a program's memory: under the emulator its process holds the emulator, the
// program's translated code and the emulator's own allocations.
std::string MemorySkipReason();

// Requests the emulator does not pass on: unknown ioctl requests (the MTD requests, the flash
// driver's extensions) are answered ENOSYS by the emulator itself, not by the driver.
std::string DeviceRequestSkipReason();

// The Unicode operations: a build for a machine this host has no ICU for (the appliance, which
// has its own) cannot load it here. Where the libraries do load, the tests run.
std::string UnicodeSkipReason();

}  // namespace kivo::test
