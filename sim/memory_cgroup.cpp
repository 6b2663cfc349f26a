#include "sim/memory_cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/file_handle.h"

namespace kivo::sim {
namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// Writes a control file of the cgroup file system; the kernel answers a refused value at the
// write. 0 or the errno.
int WriteControl(const std::string& path, std::string_view value) {
    const kivo::Fd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return errno;
    const ssize_t n = write(fd.get(), value.data(), value.size());
    if (n < 0) return errno;
    return static_cast<std::size_t>(n) == value.size() ? 0 : EIO;
}

std::string ReadControl(const std::string& path) {
    std::string text;
    return kivo::ReadKernelFile(path, text) ? text : std::string();
}

// The number after "key " on a line of a flat keyed file (memory.events, memory.oom_control).
std::uint64_t KeyedValue(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    for (std::string name; lines >> name;) {
        std::uint64_t value = 0;
        if (!(lines >> value)) return 0;
        if (name == key) return value;
    }
    return 0;
}

bool WordListHas(const std::string& text, const std::string& word) {
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (w == word) return true;
    }
    return false;
}

bool Exists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// Version 2 gives a child the controller only when its parent lists it in cgroup.subtree_control,
// which the kernel refuses for a cgroup that has processes of its own (other than the root).
bool ChildrenGetMemoryController(const MemoryCgroupDir& parent, std::string& why) {
    if (WordListHas(ReadControl(parent.path + "/cgroup.subtree_control"), "memory")) return true;
    const int error = WriteControl(parent.path + "/cgroup.subtree_control", "+memory");
    if (error == 0) return true;
    why = "the version 2 cgroup " + parent.path +
          " does not pass the memory controller on to its children (" + std::strerror(error) + ")";
    return false;
}

std::atomic<unsigned> gNextCgroup{0};

}  // namespace

std::unique_ptr<MemoryCgroup> MemoryCgroup::Create(std::uint64_t limitBytes, std::string& why) {
    const auto own = kivo::OwnMemoryCgroups();
    const MemoryCgroupDir* parent = nullptr;
    for (const auto& dir : own) {
        if (dir.version == CgroupVersion::kV1) parent = &dir;  // the memory controller is there
    }
    if (parent == nullptr) {
        for (const auto& dir : own) {
            if (WordListHas(ReadControl(dir.path + "/cgroup.controllers"), "memory")) parent = &dir;
        }
    }
    if (parent == nullptr) {
        why =
            "no memory cgroup controller here (neither a version 1 hierarchy with the memory "
            "controller nor a version 2 hierarchy that has it is mounted)";
        return nullptr;
    }
    if (parent->version == CgroupVersion::kV2 && !ChildrenGetMemoryController(*parent, why)) {
        return nullptr;
    }
    MemoryCgroupDir dir{parent->version, "", parent->mountPoint};
    for (;;) {
        dir.path = parent->path + "/kivo-memory-" + std::to_string(getpid()) + "-" +
                   std::to_string(gNextCgroup++);
        if (mkdir(dir.path.c_str(), 0755) == 0) break;
        if (errno == EEXIST) continue;
        const int error = errno;
        why = "cannot make a memory cgroup in " + parent->path + " (" + std::strerror(error) + ")";
        return nullptr;
    }
    std::unique_ptr<MemoryCgroup> cgroup(new MemoryCgroup(dir, parent->path));
    const std::string limit = std::to_string(limitBytes);
    if (dir.version == CgroupVersion::kV1) {
        // Memory first: the kernel keeps memory plus swap at least as high as memory.
        if (const int error = WriteControl(dir.path + "/memory.limit_in_bytes", limit)) {
            Fail("set " + dir.path + "/memory.limit_in_bytes", error);
        }
        if (Exists(dir.path + "/memory.memsw.limit_in_bytes")) {
            if (const int error = WriteControl(dir.path + "/memory.memsw.limit_in_bytes", limit)) {
                Fail("set " + dir.path + "/memory.memsw.limit_in_bytes", error);
            }
        }
    } else {
        if (const int error = WriteControl(dir.path + "/memory.max", limit)) {
            Fail("set " + dir.path + "/memory.max", error);
        }
        if (Exists(dir.path + "/memory.swap.max")) {
            if (const int error = WriteControl(dir.path + "/memory.swap.max", "0")) {
                Fail("set " + dir.path + "/memory.swap.max", error);
            }
        }
    }
    return cgroup;
}

MemoryCgroup::~MemoryCgroup() {
    // Whatever is still inside goes back up; the kernel removes a cgroup only when it is empty,
    // and a process that has just been reaped may still count for a moment.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::istringstream pids(ReadControl(dir_.path + "/cgroup.procs"));
        for (std::string pid; pids >> pid;) (void)WriteControl(parent_ + "/cgroup.procs", pid);
        if (rmdir(dir_.path.c_str()) == 0 || errno == ENOENT) return;
        if (errno != EBUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "memory cgroup %s was left behind: %s\n", dir_.path.c_str(),
                 std::strerror(errno));
}

void MemoryCgroup::Add(pid_t pid) const {
    if (const int error = WriteControl(dir_.path + "/cgroup.procs", std::to_string(pid))) {
        Fail("move process " + std::to_string(pid) + " into " + dir_.path, error);
    }
}

void MemoryCgroup::Release(pid_t pid) const {
    if (const int error = WriteControl(parent_ + "/cgroup.procs", std::to_string(pid))) {
        Fail("move process " + std::to_string(pid) + " back into " + parent_, error);
    }
}

std::uint64_t MemoryCgroup::PeakBytes() const {
    const char* file =
        dir_.version == CgroupVersion::kV1 ? "/memory.max_usage_in_bytes" : "/memory.peak";
    return kivo::CgroupLimitOf(ReadControl(dir_.path + file)).value_or(0);
}

std::uint64_t MemoryCgroup::OomKills() const {
    const char* file =
        dir_.version == CgroupVersion::kV1 ? "/memory.oom_control" : "/memory.events";
    return KeyedValue(ReadControl(dir_.path + file), "oom_kill");
}

}  // namespace kivo::sim
