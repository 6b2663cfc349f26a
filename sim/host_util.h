// Host-side helpers of the simulated appliance: running host programs, finding the shared
// libraries a program needs, copying files. Internal to sim/.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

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
// the program loads it on demand. Results are cached per path.
std::vector<std::string> SharedLibraries(const std::string& program);

// The applets of the static busybox, cached.
const std::vector<std::string>& BusyboxApplets(const std::string& busybox);

// Copies a file's content (symbolic links followed) to a new file with the mode.
void CopyFile(const std::string& from, const std::string& to, mode_t mode);
void WriteNewFile(const std::string& path, std::string_view content, mode_t mode);
void MakeDirs(const std::string& path, mode_t mode);
// Copies a directory tree (files, directories, symbolic links as they are).
void CopyTree(const std::string& from, const std::string& to);

}  // namespace kivo::sim::detail
