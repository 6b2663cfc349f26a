#include "appliance_paths.h"

#include <linux/magic.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>

#include "emulation.h"
#include "private_mounts.h"

namespace kivo::test {

namespace {

constexpr const char* kPrivateDirectories[] = {"/etc", "/var/run", "/usr/share/zoneinfo"};
constexpr const char* kHostZones[] = {"UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York"};

std::map<std::string, std::string>& HostZones() {
    static std::map<std::string, std::string> zones;
    return zones;
}

[[noreturn]] void Die(const char* what) {
    std::fprintf(stderr, "appliance paths: %s\n", what);
    std::abort();
}

// The block covers the programs the tests start too, on an x86 host also those of its other x86
// architecture (a 64-bit /bin/sh started by a 32-bit test), which a filter of this architecture
// alone would kill. (A filter holds architectures of one byte order only: on another machine
// its own programs are all there is.)
void BlockKernelZoneChanges() {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) Die("cannot block settimeofday");
    const std::uint32_t x86[] = {SCMP_ARCH_X86_64, SCMP_ARCH_X86};
    const std::uint32_t native = seccomp_arch_native();
    if (std::find(std::begin(x86), std::end(x86), native) != std::end(x86)) {
        for (const std::uint32_t other : x86) {
            if (other == native) continue;
            if (seccomp_arch_add(filter, other) != 0) Die("cannot block settimeofday");
        }
    }
    if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(settimeofday), 0) != 0 ||
        seccomp_load(filter) != 0) {
        Die("cannot block settimeofday");
    }
    seccomp_release(filter);
}

// Set when the suite cannot run here: without seccomp the kernel zone cannot be kept safe.
std::string& SkipReason() {
    static std::string reason;
    return reason;
}

bool IsTmpfs(const char* path) {
    struct statfs status {};
    return statfs(path, &status) == 0 && status.f_type == TMPFS_MAGIC;
}

// The suite must run in a mount namespace of its own (kivo_private_mounts_main): the fixture's
// mounts would otherwise cover the host's directories.
bool InPrivateMountNamespace() {
    std::error_code error;
    const auto own = std::filesystem::read_symlink("/proc/self/ns/mnt", error);
    if (error) return false;
    const auto parent =
        std::filesystem::read_symlink("/proc/" + std::to_string(getppid()) + "/ns/mnt", error);
    return !error && own != parent && PathExists(HostPath("/"));
}

}  // namespace

bool KernelZoneChangesBlocked() {
    // An out-of-range zone: where the block is missing, the kernel refuses it with EINVAL
    // before changing anything.
    struct timezone outOfRange {};
    outOfRange.tz_minuteswest = 10000;
    return settimeofday(nullptr, &outOfRange) != 0 && errno == EPERM;
}

void AppliancePaths::SetUpTestSuite() {
    if (!InPrivateMountNamespace()) Die("not in a private mount namespace");
    static bool prepared = false;  // once per process; every suite of the fixture comes here
    if (prepared) return;
    prepared = true;
    // Under an emulator without seccomp the block can only come from outside (the zone guard
    // the emulator is started by); the check below says whether it holds.
    const std::string noSeccomp = SeccompSkipReason();
    if (!noSeccomp.empty() && !KernelZoneChangesBlocked()) {
        SkipReason() = noSeccomp;
        return;
    }
    for (const char* name : kHostZones) {
        HostZones()[name] = ReadFile(std::string("/usr/share/zoneinfo/") + name);
        if (HostZones()[name].empty()) Die("host zone files missing (package tzdata)");
    }
    if (noSeccomp.empty()) BlockKernelZoneChanges();
    if (!KernelZoneChangesBlocked()) Die("settimeofday is not blocked");
}

void AppliancePaths::SetUp() {
    // The code under test reads the zone from the environment before /etc/localtime.
    unsetenv("TZ");
    if (!SkipReason().empty()) GTEST_SKIP() << SkipReason() << ": the kernel time zone is unguarded";
    ASSERT_TRUE(KernelZoneChangesBlocked());
    for (const char* path : kPrivateDirectories) {
        ASSERT_NO_FATAL_FAILURE(MountTmpfs(path, "mode=0755"));
    }
}

void AppliancePaths::MountTmpfs(const char* path, const std::string& options) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(mount("kivo-test", path, "tmpfs", MS_NOSUID, options.c_str()), 0)
        << path << ": " << std::strerror(errno);
    mounted_.push_back(path);
    ASSERT_TRUE(IsTmpfs(path)) << path;
}

void AppliancePaths::TearDown() {
    while (!mounted_.empty()) {
        EXPECT_EQ(umount2(mounted_.back().c_str(), MNT_DETACH), 0) << mounted_.back();
        mounted_.pop_back();
    }
}

void AppliancePaths::ShrinkEtc(const std::string& size) {
    ASSERT_NO_FATAL_FAILURE(MountTmpfs("/etc", "mode=0755,size=" + size));
}

std::string AppliancePaths::HostZone(const std::string& name) {
    const auto found = HostZones().find(name);
    if (found == HostZones().end()) {
        ADD_FAILURE() << "zone " << name << " was not read";
        return {};
    }
    return found->second;
}

}  // namespace kivo::test
