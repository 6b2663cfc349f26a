// A memory cgroup of its own for what a test or a benchmark runs, limited as a small board
// would limit it: made below this process's own memory cgroup (whatever limits that one has
// still bind), with a limit on memory (and on memory plus swap, where the kernel accounts swap),
// and removed again when its owner goes, any process still in it moved back up first. Where the
// machine has no memory controller to use, Create says why, for the caller to skip.
//
//   std::string why;
//   auto cgroup = kivo::sim::MemoryCgroup::Create(64ull << 20, why);
//   if (!cgroup) GTEST_SKIP() << why;
//   cgroup->Add(pid);                       // the process, and every child it starts later
//   cgroup->PeakBytes(); cgroup->OomKills();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/memory_budget.h"

namespace kivo::sim {

class MemoryCgroup {
  public:
    // A new cgroup with the limit; none, with the reason in `why`, where none can be made here
    // (no memory controller mounted, not root, a version 2 hierarchy that keeps the controller
    // from this process's children). Throws std::runtime_error when making one fails otherwise.
    static std::unique_ptr<MemoryCgroup> Create(std::uint64_t limitBytes, std::string& why);
    MemoryCgroup(const MemoryCgroup&) = delete;
    MemoryCgroup& operator=(const MemoryCgroup&) = delete;
    ~MemoryCgroup();

    // Moves a process (pid as this process sees it) into the cgroup, or back into the cgroup it
    // was made in. Throws std::runtime_error on failure. A child joins with Add(getpid()).
    void Add(pid_t pid) const;
    void Release(pid_t pid) const;

    // The directory of the cgroup and its version.
    [[nodiscard]] const std::string& Path() const { return dir_.path; }
    [[nodiscard]] CgroupVersion Version() const { return dir_.version; }
    // The most memory the cgroup's processes held at once, page cache included (0 where the
    // kernel keeps no such mark); the processes the kernel killed there for want of memory.
    [[nodiscard]] std::uint64_t PeakBytes() const;
    [[nodiscard]] std::uint64_t OomKills() const;

  private:
    MemoryCgroup(MemoryCgroupDir dir, std::string parent)
        : dir_(std::move(dir)), parent_(std::move(parent)) {}

    MemoryCgroupDir dir_;
    std::string parent_;  // the cgroup it was made in
};

}  // namespace kivo::sim
