// The memory a process may use: MemAvailable (MemFree on kernels without it), the memory cgroup
// limits on every level up to the hierarchy's root, the cgroup directories found from
// /proc/self/cgroup and mountinfo as hosts, containers and systemd lay them out, and the whole
// reading on this kernel, in a memory cgroup of a known limit.
#include "corelib/memory_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "child_report.h"
#include "file_fixture.h"
#include "sim/memory_cgroup.h"

namespace {

using kivo::CgroupVersion;
using kivo::MemoryCgroupDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Amounts given in kB come back in bytes: 22831504 kB must give 22831504 * 1024. A reading of 0 is
// still a reading, distinct from nullopt. MemAvailableX shows that the whole key has to match, and
// its MemFree line also ends without a newline.
TEST(MemoryBudgetParsing, MemAvailableFallsBackToMemFree) {
    const struct {
        const char* meminfo;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       24678060 kB\nMemFree:        21461028 kB\n"
         "MemAvailable:   22831504 kB\nBuffers:           11920 kB\n",
         22831504ull * 1024},
        // A kernel before 3.14: only what is free for certain.
        {"MemTotal:         255000 kB\nMemFree:           40960 kB\nBuffers:  1 kB\n",
         40960ull * 1024},
        {"MemAvailable: 0 kB\n", 0},
        {"MemAvailableX: 5 kB\nMemFree: 7 kB", 7 * 1024},
        {"MemTotal: 1 kB\n", std::nullopt},
        {"MemAvailable: lots\n", std::nullopt},
        {"", std::nullopt},
    };
    // The input is streamed into the message because the cases have no names of their own.
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::MemAvailableOf(c.meminfo), c.bytes) << c.meminfo;
    }
}

// Only a plain decimal number is a limit. 9223372036854771712 is 2^63 - 4096 and is kept as a
// number, while "max", empty text and a negative number give nullopt, so -1 must not wrap round to
// a huge unsigned value.
TEST(MemoryBudgetParsing, CgroupLimitIsANumberOrNone) {
    EXPECT_EQ(kivo::CgroupLimitOf("67108864\n"), 64 * kMiB);
    EXPECT_EQ(kivo::CgroupLimitOf("9223372036854771712\n"), 9223372036854771712ull);
    EXPECT_EQ(kivo::CgroupLimitOf("max\n"), std::nullopt);
    EXPECT_EQ(kivo::CgroupLimitOf(""), std::nullopt);
    EXPECT_EQ(kivo::CgroupLimitOf("-1\n"), std::nullopt);
}

// Flattens each directory to one line, such as "v1 /cg mem/a in /cg mem", so that a whole result
// is compared at once and a mismatch prints readably. The order of the directories is kept and so
// is part of the check.
std::vector<std::string> Described(const std::vector<MemoryCgroupDir>& dirs) {
    std::vector<std::string> out;
    for (const auto& d : dirs) {
        out.push_back(std::string(d.version == CgroupVersion::kV1 ? "v1 " : "v2 ") + d.path +
                      " in " + d.mountPoint);
    }
    return out;
}

// The expected path is the process's cgroup path with the mount's root taken off its front,
// appended to the mount point. In the container case /docker/c0ffee less the root /docker/c0ffee
// leaves nothing, so the path is the mount point itself.
TEST(MemoryBudgetParsing, FindsTheCgroupDirectoriesOfEachLayout) {
    // In a mountinfo line the fourth field is the root within the hierarchy and the fifth the
    // mount point. After the lone dash come the filesystem type, the source and the options, which
    // name the version 1 controllers.
    const std::string v1Memory =
        "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
    const std::string v1Cpu =
        "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
    // Version 2 is known by its type, cgroup2, as its options name no controller.
    const std::string unified =
        "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
    const struct {
        const char* layout;
        std::string procCgroup;
        std::string mountinfo;
        std::vector<std::string> dirs;
    } cases[] = {
        {"hybrid host: memory on version 1, an empty version 2 beside it",
         "9:name=systemd:/\n4:memory:/jobs/a1\n1:cpu:/\n0::/\n",
         v1Cpu + v1Memory + unified,
         {"v1 /sys/fs/cgroup/memory/jobs/a1 in /sys/fs/cgroup/memory",
          "v2 /sys/fs/cgroup/unified in /sys/fs/cgroup/unified"}},
        {"version 2 only, with optional fields before the separator",
         "0::/system.slice/mail.service\n",
         "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
         {"v2 /sys/fs/cgroup/system.slice/mail.service in /sys/fs/cgroup"}},
        {"container: its own cgroup is the root of what it has mounted",
         "5:memory,blkio:/docker/c0ffee\n",
         "612 600 0:40 /docker/c0ffee /sys/fs/cgroup/memory ro - cgroup cgroup rw,blkio,memory\n",
         {"v1 /sys/fs/cgroup/memory in /sys/fs/cgroup/memory"}},
        {"mount point with a blank, written escaped",
         "4:memory:/a\n",
         "40 36 0:36 / /cg\\040mem rw - cgroup none rw,memory\n",
         {"v1 /cg mem/a in /cg mem"}},
        {"memory controller not mounted", "4:memory:/a\n1:cpu:/\n", v1Cpu, {}},
        {"mounted only below the process's cgroup, or a sibling that shares its prefix",
         "4:memory:/ab\n",
         "40 36 0:36 /a /mnt/a rw - cgroup cgroup rw,memory\n"
         "41 36 0:36 /ab/c /mnt/c rw - cgroup cgroup rw,memory\n",
         {}},
        {"no cgroups at all", "", "22 1 0:21 / /proc rw - proc proc rw\n", {}},
    };
    // In the prefix case, /ab must not count as lying below the root /a, though the text begins
    // the same way.
    for (const auto& c : cases) {
        EXPECT_EQ(Described(kivo::MemoryCgroupDirsOf(c.procCgroup, c.mountinfo)), c.dirs)
            << c.layout;
    }
}

class MemoryBudgetLimits : public kivo::test::FileTest {
  protected:
    // The dir argument starts with a slash, or is empty for dir_ itself. Directories come first
    // because ofstream creates none, and the temporary stream closes at the end of its statement,
    // so the value is on disk before a test reads it.
    void Limit(const std::string& dir, const std::string& file, const std::string& value) {
        std::filesystem::create_directories(dir_ + dir);
        std::ofstream(dir_ + dir + "/" + file) << value;
    }
};

TEST_F(MemoryBudgetLimits, TheSmallestLimitFromTheCgroupUpToTheMountPointCounts) {
    // Above the mount point (another hierarchy's business) a smaller limit is not read.
    Limit("", "memory.limit_in_bytes", "1048576\n");
    Limit("/root", "memory.limit_in_bytes", "9223372036854771712\n");
    Limit("/root/jobs", "memory.limit_in_bytes", std::to_string(48 * kMiB) + "\n");
    // The walk up has to pass this gap: stopping here would leave the 96 MiB of the leaf instead
    // of the 48 MiB one level higher.
    std::filesystem::create_directories(dir_ + "/root/jobs/batch");  // no limit file of its own
    Limit("/root/jobs/batch/mail", "memory.limit_in_bytes", std::to_string(96 * kMiB) + "\n");
    EXPECT_EQ(kivo::MemoryCgroupLimit(
                  {CgroupVersion::kV1, dir_ + "/root/jobs/batch/mail", dir_ + "/root"}),
              48 * kMiB);
    // Where the cgroup is the mount point, only that one level counts, so the 1048576 in its
    // parent must not appear.
    EXPECT_EQ(kivo::MemoryCgroupLimit({CgroupVersion::kV1, dir_ + "/root", dir_ + "/root"}),
              9223372036854771712ull);

    std::filesystem::create_directories(dir_ + "/v2");
    Limit("/v2/a", "memory.max", "max\n");
    Limit("/v2/a/b", "memory.max", std::to_string(16 * kMiB) + "\n");
    EXPECT_EQ(kivo::MemoryCgroupLimit({CgroupVersion::kV2, dir_ + "/v2/a/b", dir_ + "/v2"}),
              16 * kMiB);
    // With "max" here and no memory.max file at the mount point, no level gives a number, so the
    // result is nullopt.
    EXPECT_EQ(kivo::MemoryCgroupLimit({CgroupVersion::kV2, dir_ + "/v2/a", dir_ + "/v2"}),
              std::nullopt);
}

// Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a reader
// that waited would hang the test.
TEST_F(MemoryBudgetLimits, ReadsOnlyRegularFilesAndNeverWaitsOnAFifo) {
    std::string text;
    // This is an assertion because without the FIFO the next check would pass merely for a missing
    // file.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    EXPECT_FALSE(kivo::ReadKernelFile(dir_ + "/fifo", text));
    EXPECT_FALSE(kivo::ReadKernelFile(dir_, text));
    EXPECT_FALSE(kivo::ReadKernelFile(dir_ + "/missing", text));
    // One byte over the maximum must fail, not return a truncated text.
    std::ofstream(dir_ + "/huge") << std::string(kivo::kMaxKernelFileBytes + 1, '7');
    EXPECT_FALSE(kivo::ReadKernelFile(dir_ + "/huge", text));
    // Files in /proc report a size of 0 although they have content, so the reader cannot rely on
    // the reported size.
    EXPECT_TRUE(kivo::ReadKernelFile("/proc/self/status", text));
    EXPECT_THAT(text, ::testing::HasSubstr("VmHWM:"));
}

// What a child process in a memory cgroup of 64 MiB reads: its cgroup's directory, and the
// limit as the memory it may use (this machine has far more available).
TEST(MemoryBudgetOnThisKernel, AChildInA64MiBCgroupMayUse64MiB) {
    std::string why;
    const auto cgroup = kivo::sim::MemoryCgroup::Create(64 * kMiB, why);
    if (!cgroup) GTEST_SKIP() << why;
    // The limit is applied to a child so that the test process itself stays outside the cgroup.
    const auto child = kivo::test::RunInChild([&] {
        // The child joins before it reads anything, since both readings below depend on the cgroup
        // it is in.
        cgroup->Add(getpid());
        std::string report;
        // A hybrid host can also yield a directory of the other version, which would spoil the
        // exact comparison below.
        for (const auto& dir : kivo::OwnMemoryCgroups()) {
            if (dir.version == cgroup->Version()) report += dir.path + "\n";
        }
        // A missing reading is reported as 0, which cannot match the expected 67108864.
        return report + std::to_string(kivo::UsableMemoryBytes().value_or(0)) + "\n";
    });
    ASSERT_EQ(child.Failure(), "");
    EXPECT_EQ(child.text, cgroup->Path() + "\n" + std::to_string(64 * kMiB) + "\n");
}

}  // namespace
