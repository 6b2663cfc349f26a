// The room checks' parsers and the volume room check on tmpfs volumes mounted in the test's
// private mount namespace.
#include "updater/capacity_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/string_list.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A field counts only when a blank or tab ends it, which is why the fourth row passes on its
// trailing blank and the fifth, the same line without it, is refused. The columns are device,
// start, end, sectors and id; the end may be "-", as it is not among the results. In the first row
// 2048 to 532129 is 530082 sectors. The id is read as hexadecimal, so "83" gives 0x83, which is
// 131.
TEST(PartitionLine, FieldsSplitAtBlanksAndTabs) {
    const struct {
        const char* line;
        bool ok;
        std::uint64_t start;
        std::int64_t sectors;
        int id;
    } cases[] = {
        {"/dev/hda1 2048 532129 530082 83 Linux", true, 2048, 530082, 0x83},
        {"/dev/hda3\t1335296  1400831\t\t65536 fd Linux raid", true, 1335296, 65536, 0xfd},
        {"  /dev/hda2 0 - 0 0 Empty", true, 0, 0, 0},
        {"/dev/hda1 2048 532129 530082 83 ", true, 2048, 530082, 0x83},
        {"/dev/hda1 2048 532129 530082 83", false, 0, 0, 0},  // nothing after the fifth field
        {"/dev/hda1 2048 532129 530082", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        kivo::PartitionLine fields;
        EXPECT_EQ(kivo::ParsePartitionLine(c.line, fields), c.ok) << c.line;
        // For a refused line only the return value is checked; the zeros in those rows fill the
        // table and say nothing about what the parser leaves in the fields.
        if (!c.ok) continue;
        EXPECT_EQ(fields.start, c.start) << c.line;
        EXPECT_EQ(fields.sectors, c.sectors) << c.line;
        EXPECT_EQ(fields.id, c.id) << c.line;
    }
}

// Both outputs start at 7, a value no call here should produce, so that the last two checks catch
// a refused call that still writes to them. Disk number 0, a null disk name and an overlong name
// each give -1.
TEST(PartitionTool, BadCallsAreRefusedBeforeAnythingRuns) {
    std::uint64_t start = 7;
    int id = 7;
    EXPECT_EQ(RCPartitionConfigs(0, "/dev/hda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &id), -1);
    // A disk name that would not fit the tool's command line is refused, not cut.
    EXPECT_EQ(RCPartitionConfigs(1, std::string(60, 'a').c_str(), &start, &id), -1);
    EXPECT_EQ(start, 7u);
    EXPECT_EQ(id, 7);
}

// The class name must be followed directly by a number, and the number must end at the end of the
// path or at a slash. So "/volume12/share" gives 12, while "/volume1a" and "/volumeX" are refused,
// as is a volume path that does not start at the root.
TEST(VolumePath, ClassAndNumberByPrefix) {
    const struct {
        const char* path;
        int result;
        int volumeClass;
        int number;
    } cases[] = {
        {"/volume1", 0, KIVO_VOLUME_INTERNAL, 1},
        {"/volume12/share", 0, KIVO_VOLUME_INTERNAL, 12},
        {"/volume1/", 0, KIVO_VOLUME_INTERNAL, 1},
        {"/volumeX2", 0, KIVO_VOLUME_X, 2},
        {"/volumeUSB3", 0, KIVO_VOLUME_USB, 3},
        {"/volumeUSB3/usbshare", 0, KIVO_VOLUME_USB, 3},
        {"/volumeSATA1", 0, KIVO_VOLUME_SATA, 1},
        {"/volume", -1, 0, 0},
        {"/volume1a", -1, 0, 0},
        {"/volumeX", -1, 0, 0},
        {"/volumes", -1, 0, 0},
        {"/mnt/volume1", -1, 0, 0},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the line counts below to what this one path logged:
        // nothing on success, exactly one debug line on refusal.
        kivo::test::LogCapture log;
        int volumeClass = 0;
        int number = 0;
        EXPECT_EQ(VolumePathParse(c.path, &volumeClass, &number), c.result) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(volumeClass, c.volumeClass) << c.path;
            EXPECT_EQ(number, c.number) << c.path;
            EXPECT_THAT(log.Lines(), IsEmpty());
        } else {
            // This has to be an ASSERT, because the next checks index the first line and would
            // read outside an empty vector.
            ASSERT_EQ(log.Lines().size(), 1u) << c.path;
            EXPECT_EQ(log.Lines()[0].priority, LOG_DEBUG);
            EXPECT_THAT(log.Lines()[0].text,
                        ::testing::EndsWith(std::string(" NOT supported volume path: ") + c.path));
        }
    }
}

// tmpfs volumes mounted for one test, unmounted (and their directories removed) afterwards.
class Volumes : public ::testing::Test {
  protected:
    // Takes a size in tmpfs notation, so "4m" is 4 MiB or 4096 KB of room. A failed mount ends
    // only this helper and not the calling test, and the path is then not recorded, so TearDown
    // leaves it alone.
    void Mount(const std::string& path, const std::string& size, bool readOnly = false) {
        kivo::test::MakeDirectories(path);
        const std::string options = "size=" + size;
        ASSERT_EQ(
            mount("kivo-test", path.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()), 0)
            << path;
        mounted_.push_back(path);
    }
    void TearDown() override {
        // Walks backwards so that a volume mounted below another one would go first. The directory
        // can be removed only after the unmount, since a mount point is busy, and the lazy unmount
        // works even if something still holds the volume open.
        for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
            rmdir(it->c_str());
        }
        // The mount namespace is shared by the whole test process, so a message left here would be
        // seen by the next test that expects none.
        unlink("/tmp/update.message");
    }
    // Returns the matching mount paths as strings of their own, because the list object goes out
    // of scope on return. The order is kept, and the tests rely on it being the order of mounting.
    static std::vector<std::string> Enumerate(const char* prefix, int flags) {
        kivo::SzListOwner list(KVLIBCSzListAlloc(0));
        EXPECT_EQ(FSPathEnum(prefix, flags, list.address()), 0);
        std::vector<std::string> paths;
        for (std::uint32_t i = 0; i < list.get()->nItem; ++i) {
            paths.emplace_back(KVLIBCSzListGet(list.get(), static_cast<int>(i)));
        }
        return paths;
    }
    // The size is in KB. Everything else in the structure is zeroed, so a test depends on this one
    // field.
    static UPDT_PATCH_INFO PackageOf(std::int64_t packageKB) {
        UPDT_PATCH_INFO info{};
        info.packageextractsize = packageKB;
        return info;
    }

    // Holds only successful mounts, in mounting order, which TearDown reverses.
    std::vector<std::string> mounted_;
    // Captures from the start of the test, mounts included; tests that loop over rows clear it
    // before each row.
    kivo::test::LogCapture log_;
};

// FS_PATH_RW and FS_PATH_RO each select one kind of mount. Giving both has the same effect as
// giving neither: writable and read-only volumes are listed together.
TEST_F(Volumes, EnumerationByPrefixAndMode) {
    Mount("/volume1", "4m");
    Mount("/volume2", "4m", true);
    Mount("/volumeUSB1", "4m");
    EXPECT_THAT(Enumerate("/volume", FS_PATH_RW), ElementsAreArray({"/volume1", "/volumeUSB1"}));
    EXPECT_THAT(Enumerate("/volume", FS_PATH_RO), ElementsAreArray({"/volume2"}));
    EXPECT_THAT(Enumerate("/volume", 0), ElementsAreArray({"/volume1", "/volume2", "/volumeUSB1"}));
    EXPECT_THAT(Enumerate("/volume", FS_PATH_RW | FS_PATH_RO),
                ElementsAreArray({"/volume1", "/volume2", "/volumeUSB1"}));
    EXPECT_THAT(Enumerate("/volumeUSB", 0), ElementsAreArray({"/volumeUSB1"}));
    // Without a prefix every mount counts: the volumes are among them.
    const auto all = Enumerate(nullptr, 0);
    // A superset is the most that can be asked here, as the private root brings many mounts of its
    // own. Sizes are in bytes: a 4 MiB volume reports 4194304, and a path that does not exist
    // reports 0.
    EXPECT_THAT(all, ::testing::IsSupersetOf({"/", "/volume1", "/volume2", "/volumeUSB1"}));
    EXPECT_EQ(FSGetAvailSize("/volume1"), 4u << 20);
    EXPECT_EQ(FSGetAvailSize("/absent"), 0u);
}

// The room needed is twice the package size and must be strictly below what is available. 2047 KB
// needs 4094 of 4096 KB and passes; 2048 KB needs exactly 4096 and is refused. The message gives
// whole megabytes plus one: 4096 / 1024 = 4, shown as 5.00. The last row shows that a refusal does
// not affect the next call.
TEST_F(Volumes, InternalVolumeNeedsMoreThanTwiceThePackageSize) {
    Mount("/volumeUSB1", "64m");     // external: never used for packages
    Mount("/volume1", "4m");         // 4096 KB available
    Mount("/volume2", "64m", true);  // read-only: never considered
    const struct {
        std::int64_t packageKB;
        int result;
        const char* message;  // "" when the message file stays untouched
    } cases[] = {
        {2047, 0, ""},  // 4094 KB needed
        {2048, -1,
         "Insufficient capacity for update. Please make sure the volume has at least "
         "5.00 MB available."},  // 4096 KB needed: not more than available
        {1000, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packageKB);
        log_.Clear();
        unlink("/tmp/update.message");
        const UPDT_PATCH_INFO info = PackageOf(c.packageKB);
        EXPECT_EQ(CheckPackageSize(&info), c.result) << log_.Dump();
        // The first number counts the writable volumes of both kinds, despite the wording:
        // /volumeUSB1 and /volume1 make 2, and the read-only /volume2 is left out.
        EXPECT_EQ(log_.Matching("[CheckPackageSize] Find [2] internal volume, external volume "
                                "count= [1]")
                      .size(),
                  1u)
            << log_.Dump();
        EXPECT_EQ(log_.Matching("CheckPackageSize, err=" + std::to_string(c.result)).size(), 1u)
            << log_.Dump();
        if (*c.message == '\0') {
            EXPECT_FALSE(kivo::test::PathExists("/tmp/update.message"));
        } else {
            EXPECT_EQ(kivo::test::ReadFile("/tmp/update.message"),
                      std::string("extramsg=\"") + c.message + "\"\n");
        }
    }
}

// The package would need 2000000 KB and each volume has 1024, yet the check passes, because
// external and read-only volumes do not take part and no other volume is left to refuse it.
TEST_F(Volumes, WithoutAMountedInternalVolumeThereIsNothingToCheck) {
    Mount("/volumeUSB1", "1m");
    Mount("/volumeSATA1", "1m");
    Mount("/volume1", "1m", true);
    const UPDT_PATCH_INFO info = PackageOf(1000000);
    EXPECT_EQ(CheckPackageSize(&info), 0);
    EXPECT_THAT(log_.Matching("Find ["), IsEmpty()) << log_.Dump();
    EXPECT_FALSE(kivo::test::PathExists("/tmp/update.message"));
}

// Twice a package size near the 64-bit limit must not wrap round to a small or negative room
// that every volume has; a room no volume can have refuses the package whatever is mounted.
TEST_F(Volumes, SizesNoVolumeCanHoldAreRefusedWithoutWrappingRound) {
    Mount("/volumeUSB1", "1m");  // no internal volume: a size that fits some volume passes
    // Worked through: 2^52 KB doubled is 2^53 KB or 2^63 bytes, which still fits an unsigned
    // 64-bit count, so it passes. 2^54 KB doubled is 2^55 KB or 2^65 bytes and is refused; 2^55 /
    // 1024 + 1 gives the 35184372088833 in the message. The two larger sizes report the figure
    // that belongs to a need of INT64_MAX KB.
    const struct {
        std::int64_t packageKB;
        int result;
        const char* megabytes;  // in the message, or none
    } cases[] = {
        {std::int64_t{1} << 62, -1, "9007199254740992.00"},  // twice it wraps to INT64_MIN
        {INT64_MAX, -1, "9007199254740992.00"},
        {std::int64_t{1} << 54, -1, "35184372088833.00"},  // 2^55 KB: more bytes than 64 bits
        {std::int64_t{1} << 52, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packageKB);
        log_.Clear();
        unlink("/tmp/update.message");
        const UPDT_PATCH_INFO info = PackageOf(c.packageKB);
        EXPECT_EQ(CheckPackageSize(&info), c.result) << log_.Dump();
        if (c.megabytes == nullptr) {
            EXPECT_FALSE(kivo::test::PathExists("/tmp/update.message"));
            continue;
        }
        EXPECT_EQ(log_.Matching("more than any volume can hold").size(), 1u) << log_.Dump();
        EXPECT_EQ(kivo::test::ReadFile("/tmp/update.message"),
                  std::string("extramsg=\"Insufficient capacity for update. Please make sure the "
                              "volume has at least ") +
                      c.megabytes + " MB available.\"\n");
    }
}

// /volume1 has 1024 KB and is too small, so the walk goes on; /volume2 has 8192 KB, more than the
// 4000 needed, and settles the answer. One small volume therefore does not refuse a package that
// another can hold.
TEST_F(Volumes, TheFirstInternalVolumeWithRoomEndsTheWalk) {
    Mount("/volume1", "1m");
    Mount("/volumeUSB1", "1m");
    Mount("/volume2", "8m");
    Mount("/volume3", "1m");
    const UPDT_PATCH_INFO info = PackageOf(2000);  // 4000 KB needed
    EXPECT_EQ(CheckPackageSize(&info), 0) << log_.Dump();
    // The volume after /volume2 is not looked at: one external volume counted so far.
    EXPECT_EQ(log_.Matching("Find [4] internal volume, external volume count= [1]").size(), 1u)
        << log_.Dump();
}

}  // namespace
