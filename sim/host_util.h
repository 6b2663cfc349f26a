// Host-side helpers of the simulated appliance: running host programs, finding the shared
// libraries a program needs, copying files. Internal to sim/.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_error.h"

namespace kivo::sim::detail {

// Throws SimError with the text and the current errno's description.
[[noreturn]] void ThrowErrno(const std::string& what);

struct HostResult {
    int status = -1;     // exit status, or 128 + signal
    std::string output;  // standard output and standard error together
};

// Runs a host program with arguments (argv[0] is the path), feeding it the input, and waits.
HostResult RunHost(const std::vector<std::string>& argv, const std::string& input = "");

// The first of the paths that exists as an executable file; "" when none does.
std::string FindExecutable(const std::vector<std::string>& candidates);

// The shared libraries and the program interpreter an ELF program loads, as absolute host paths
// (empty for a static program or a script), with the Unicode library and its dependencies when
// the program loads it on demand. A program built for another machine is traced by its own
// loader under its emulator. Results are cached per file.
std::vector<std::string> SharedLibraries(const std::string& program);

// The host path of the user-mode emulator (qemu-user) that runs a program built for another
// machine; "" for a program of this machine or one the kernel runs (32-bit x86 on a 64-bit x86
// kernel that has 32-bit support), a script or no ELF file. Throws SimError when nothing here runs
// the program.
std::string ForeignEmulator(const std::string& program);

// The applets of the static busybox, cached.
const std::vector<std::string>& BusyboxApplets(const std::string& busybox);

// The whole content of a host file (symbolic links followed); throws SimError when it cannot be
// read.
std::string ReadHostFile(const std::string& path);
// Copies a file's content (symbolic links followed) to a new file with the mode.
void CopyFile(const std::string& from, const std::string& to, mode_t mode);
void WriteNewFile(const std::string& path, std::string_view content, mode_t mode);
void MakeDirs(const std::string& path, mode_t mode);
// Copies a file's data to a new file of the same size with the mode, reading and writing only
// the parts that hold data (SEEK_DATA, SEEK_HOLE): the holes of a sparse disk image stay holes.
void CopySparseFile(const std::string& from, const std::string& to, mode_t mode);
// Copies a directory tree (files, directories, symbolic links as they are).
void CopyTree(const std::string& from, const std::string& to);

}  // namespace kivo::sim::detail
