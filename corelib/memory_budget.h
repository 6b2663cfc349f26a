// The memory this process may use: the kernel's estimate of the memory available without
// swapping (MemAvailable of /proc/meminfo), and the limits of the memory cgroups the process is
// in (version 1: memory.limit_in_bytes, version 2: memory.max, on every level from the process's
// own cgroup up to the root of the hierarchy, since a parent's limit binds its children too).
// A program that sizes a cache by it stays inside what a small board or a container gives it.
//
// The parsers take the files' text, so that every layout can be tried without the kernel; the
// readers read only regular files, never wait on open and hold at most kMaxKernelFileBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The most the readers take of a kernel file (a mount table of thousands of lines fits).
inline constexpr std::size_t kMaxKernelFileBytes = 1024 * 1024;

enum class CgroupVersion { kV1, kV2 };

// The memory cgroup of this process in one hierarchy.
struct MemoryCgroupDir {
    CgroupVersion version = CgroupVersion::kV1;
    std::string path;        // the cgroup's directory
    std::string mountPoint;  // where its hierarchy is mounted; the walk to the root stops there
};

// Bytes of MemAvailable in /proc/meminfo's text; a kernel that has no such line (before 3.14)
// gives MemFree, the memory that is free for certain. None when neither line is there.
std::optional<std::uint64_t> MemAvailableOf(std::string_view meminfo);

// The limit in a cgroup's limit file (a decimal number of bytes). None for "max" (no limit) and
// for text that is no number.
std::optional<std::uint64_t> CgroupLimitOf(std::string_view text);

// The directories of this process's memory cgroups, from the text of /proc/self/cgroup and
// /proc/self/mountinfo: the version 1 hierarchy that has the memory controller and the version 2
// hierarchy, each where it is mounted (escaped characters of mount paths decoded). A hierarchy
// that is not mounted, or mounted only below the process's cgroup, is left out.
std::vector<MemoryCgroupDir> MemoryCgroupDirsOf(std::string_view procCgroup,
                                                std::string_view mountinfo);

// This process's memory cgroups as the kernel shows them now (empty when none can be found).
std::vector<MemoryCgroupDir> OwnMemoryCgroups();

// The smallest limit from the cgroup's directory up to its hierarchy's mount point; none when no
// level has one.
std::optional<std::uint64_t> MemoryCgroupLimit(const MemoryCgroupDir& cgroup);

// The smaller of MemAvailable and every memory cgroup limit of this process; none when neither
// can be read (no /proc).
std::optional<std::uint64_t> UsableMemoryBytes();

// Reads a kernel file (/proc, /sys) whole, when it is a regular file of at most
// kMaxKernelFileBytes. False otherwise.
bool ReadKernelFile(const std::string& path, std::string& text);

}  // namespace kivo
