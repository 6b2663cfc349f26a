// Patch planning: the rows of the patch table, the flash size limit, the boot image comparison
// and the resize plan. The planning runs in a package directory of image files; /dev/mtd0 is a
// regular file of the test's private /dev.
#include "flash/patch_plan.h"

#include <glob.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "flash/fis_check.h"
#include "flash/partition_model.h"
#include "flash_fixtures.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::FisEntry;
using kivo::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The erase block of these tests, 64 KiB. SetUp stores it in gEraseBlockSize, and sizes and
// balances below are counted in it: 0x200000 bytes are 32 blocks.
constexpr std::uint32_t kBlock = 0x10000;

// A normal board's flash: 124 blocks from the kernel to the end of the FIS directory.
std::vector<FisEntry> NormalFlash() {
    // The fields are name, flash base, size and data length. The partitions follow each other
    // without gaps from 0xFE000000 to 0xFE800000, and they stand in the order of the normal
    // board's patch table. Tests below change entries by index, such as flash[5] for kivocfg, so
    // the order must stay.
    return {
        {"RedBoot", 0xFE000000, 0x40000, 0x10000},
        {"zImage", 0xFE040000, 0x200000, 0x1E0000},
        {"rd.gz", 0xFE240000, 0x300000, 0x2A0000},
        {"AllLib.tgz", 0xFE540000, 0x200000, 0x1F0000},
        {"vendor", 0xFE740000, 0x40000, 0x100},
        {"kivocfg", 0xFE780000, 0x40000, 0x200},
        {"RedBoot config", 0xFE7C0000, 0x30000, 0x1000},
        {"FIS directory", 0xFE7F0000, 0x10000, 0x800},
    };
}

// The file is created or emptied first and then stretched, so an image of several MiB costs almost
// no writing and reads as zeros. That is enough where the planning looks at the size and not at
// the content.
void MakeImage(const std::string& name, std::uintmax_t size) {
    kivo::test::WriteFile(name, "");
    std::filesystem::resize_file(name, size);
}

// Lists the padded copies of the boot image that are still in /tmp. The comparison makes them from
// the template /tmp/imgbuff.XXXXXX, so this pattern has to follow that template.
std::vector<std::string> LeftoverPaddedImages() {
    glob_t found{};
    std::vector<std::string> paths;
    // When nothing matches, glob returns an error code and the list stays empty. globfree can be
    // called in both cases because the structure starts out zeroed.
    if (glob("/tmp/imgbuff*", 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    }
    globfree(&found);
    return paths;
}

// Runs the planning with the package directory as working directory, which is why images are made
// and removed by bare names. The patch table and the erase-block size are globals, so SetUp puts
// them back to a known state before each test.
class Planning : public ::testing::Test {
  protected:
    void SetUp() override {
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        gEraseBlockSize = kBlock;
        std::filesystem::remove("/dev/mtd0");
    }
    // Checked after each test of this fixture: whichever way a boot image comparison ended, its
    // temporary copy must be gone.
    void TearDown() override { EXPECT_THAT(LeftoverPaddedImages(), IsEmpty()); }

    // The records are kept in the fixture and not in a local, because tests look at them again
    // after the planning, for example to check the resized layout against the same directory.
    int Plan(const std::vector<FisEntry>& flash) {
        records_ = kivo::test::MakeFisRecords(flash);
        return kivo::flash::PlanPatchTable(records_.data(), static_cast<int>(records_.size()));
    }

    kivo::test::WorkDirectory package_{"/tmp/package"};
    std::vector<KIVO_FIS_RECORD> records_;
};

// The balance is the partition's blocks minus the blocks the image needs. 65537 bytes need 2
// blocks, so 32 - 2 = 30; 0x200001 bytes need 33, so the balance is -1. A negative balance does
// not fail the planning by itself as long as another partition can give the blocks.
TEST_F(Planning, ImagesNeedTheirSizeRoundedUpToWholeEraseBlocks) {
    const struct {
        std::uintmax_t image;
        int nblock;
        int balance;  // of a partition of 0x200000 bytes (32 blocks)
    } cases[] = {{65536, 1, 31}, {65537, 2, 30}, {1, 1, 31}, {0x200000, 32, 0}, {0x200001, 33, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        // Selecting the board again puts every row back to its seed, so no case sees the sizes or
        // flags of the one before.
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        MakeImage("zImage", c.image);
        MakeImage("rd.bin", 0x100000);  // room to give when the kernel grows
        MakeImage("AllLib.tgz", 0x100000);
        LogCapture log;
        ASSERT_EQ(Plan(NormalFlash()), 0) << log.Dump();
        const PATCHINFO& row = gPatchInfo[1];
        EXPECT_EQ(row.datalen, c.image);
        EXPECT_EQ(row.balance, c.balance);
        EXPECT_EQ(row.fneedupdate, 1);
        EXPECT_EQ(row.start, 0xFE040000u);
        EXPECT_EQ(row.size, 0x200000u);
        EXPECT_THAT(log.Matching("part[zImage]"),
                    ElementsAre("PATCHINFO: part[zImage] file[zImage] start = [0xFE040000] "
                                "size[0x2097152] datalen=[0x" +
                                [&] {
                                    // Eight digits with leading zeros: 65537 is printed as
                                    // 00010001. The buffer has room for those and the terminating
                                    // zero.
                                    char hex[16];
                                    std::snprintf(hex, sizeof hex, "%08lX",
                                                  static_cast<unsigned long>(c.image));
                                    return std::string(hex);
                                }() +
                                "] nblock[" + std::to_string(c.nblock) + "] balance[" +
                                std::to_string(c.balance) + "] fneedupdate[1]"));
    }
}

TEST_F(Planning, PartitionsWithoutImageKeepWhatTheFlashHolds) {
    MakeImage("zImage", 0x100000);
    LogCapture log;
    ASSERT_EQ(Plan(NormalFlash()), 0) << log.Dump();

    // The flash size runs from the kernel's base to the end of the FIS directory: 0xFE7F0000 +
    // 0x10000 - 0xFE040000 = 0x007C0000, which is 124 blocks. The boot loader's partition in front
    // of the kernel is not part of it.
    EXPECT_EQ(log.Matching("flashsize = "),
              std::vector<std::string>{"flashsize = 0x007C0000, eraseblock = 0x00010000"});
    // rd.gz: FIS size 48 blocks, data 0x2A0000 = 42 blocks.
    const PATCHINFO& rd = gPatchInfo[2];
    // A kept row takes its start, size and data length from the directory record. Its balance
    // still comes from the data, 48 - 42 = 6, while the log shows nblock 0 because no image takes
    // up blocks.
    EXPECT_EQ(rd.fneedupdate, 0);
    EXPECT_EQ(rd.start, 0xFE240000u);
    EXPECT_EQ(rd.size, 0x300000u);
    EXPECT_EQ(rd.datalen, 0x2A0000u);
    EXPECT_EQ(rd.balance, 6);
    EXPECT_EQ(rd.nadjust, 0);
    EXPECT_THAT(log.Matching("[rd.bin]"),
                ElementsAre(MatchesRegex("UPDTInitPatchInfo\\([0-9]+\\): file \\[rd.bin\\] not "
                                         "included in the patch package "),
                            "PATCHINFO: part[rd.gz] file[rd.bin] start = [0xFE240000] "
                            "size[0x3145728] datalen=[0x002A0000] nblock[0] balance[6] "
                            "fneedupdate[0]"));
    // Every row but the kernel is kept, fixed ones included.
    for (int row = 0; row < 8; ++row) {
        EXPECT_EQ(gPatchInfo[row].fneedupdate, row == 1 ? 1 : 0) << gPatchInfo[row].name;
    }
    EXPECT_EQ(gPatchInfo[6].start, 0xFE7C0000u);
    EXPECT_EQ(gPatchInfo[7].datalen, 0x800u);
}

// The blocks of the images to be written are added up and compared with 124. 32 + 48 + 32 = 112
// fits, and 76 + 48 = 124 passes as well, but one more byte in rd.bin takes a 49th block and makes
// 125. In the case at the limit the kernel is 44 blocks short and no other partition has blocks to
// give, so the planning fails later and without the size line.
TEST_F(Planning, ImagesLargerThanTheFlashAreRefused) {
    // 124 blocks between the kernel and the end of the FIS directory; kept rows (AllLib.tgz
    // when absent, the fixed ones) do not count.
    const struct {
        const char* what;
        std::uintmax_t zImage;
        std::uintmax_t rd;
        std::uintmax_t lib;  // 0: not in the package
        int result;
        const char* total;  // in the refusal line, or none
    } cases[] = {
        {"fits", 32 * kBlock, 48 * kBlock, 32 * kBlock, 0, nullptr},
        // At the limit it passes this check (and the resize then finds no room).
        {"at the limit, kept row not counted", 76 * kBlock, 48 * kBlock, 0, -1, nullptr},
        {"one byte over", 76 * kBlock, 48 * kBlock + 1, 0, -1, "125"},
        {"three images", 40 * kBlock, 50 * kBlock, 40 * kBlock, -1, "130"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        // An AllLib.tgz from an earlier case would be counted as an image of this one, so it goes
        // first. The other two images are rewritten in every case.
        std::filesystem::remove("AllLib.tgz");
        MakeImage("zImage", c.zImage);
        MakeImage("rd.bin", c.rd);
        if (c.lib != 0) MakeImage("AllLib.tgz", c.lib);
        LogCapture log;
        EXPECT_EQ(Plan(NormalFlash()), c.result);
        const auto lines = log.Matching("exceeds flash size limit");
        if (c.total == nullptr) {
            EXPECT_THAT(lines, IsEmpty());
        } else {
            EXPECT_THAT(lines, ElementsAre(MatchesRegex(
                                   "UPDTInitPatchInfo\\([0-9]+\\): the binary size exceeds flash "
                                   "size limit\\(total = " +
                                   std::string(c.total) + "\\)")));
            // The sum is checked before the resize is tried, so an update that is too large gets
            // one cause in the log and not a second line about a negative balance.
            EXPECT_THAT(log.Matching("negative balance"), IsEmpty());
        }
    }
}

TEST_F(Planning, DirectoryWithoutKernelOrFisDirectoryRecord) {
    auto noKernel = NormalFlash();
    // Entry 1 is the kernel. Its address is then taken as 0, which makes the flash size 0xFE800000
    // - 0, and the planning only stops when it reaches the kernel's row.
    noKernel.erase(noKernel.begin() + 1);
    {
        LogCapture log;
        EXPECT_EQ(Plan(noKernel), -1);
        // The flash size then spans from address 0; the kernel row itself cannot be planned.
        EXPECT_TRUE(log.Contains("flashsize = 0xFE800000, eraseblock = 0x00010000")) << log.Dump();
        EXPECT_THAT(log.Matching("get idx"),
                    ElementsAre(MatchesRegex("UPDTInitPatchInfo\\([0-9]+\\): get idx of partition "
                                             "1 \\[zImage\\] fail")));
    }
    auto noDirectory = NormalFlash();
    // Without the FIS directory's record its address and size both count as 0, so there is no end
    // to measure to. The flash size comes out as 0 and the planning stops there, before any row.
    noDirectory.pop_back();
    {
        LogCapture log;
        EXPECT_EQ(Plan(noDirectory), -1);
        EXPECT_THAT(log.Matching("UPDTInitPatchInfo"),
                    ElementsAre(MatchesRegex(".*\\([0-9]+\\): ulAddrMtd7 = 0, ulAddrMtd0 = "
                                             "fe040000, ulSizeMtd7 = 0"),
                                MatchesRegex(".*\\([0-9]+\\): flashsize == 0")));
    }
}

// The kernel is one block short (balance -1), and rd.gz and AllLib.tgz are filled exactly (balance
// 0), so no partition can give. The global rows keep their planned values, with nadjust 0 and the
// old size, and no half-done resize is left in them.
TEST_F(Planning, ResizeThatCannotBeDoneFailsThePlanningWithTheTableAsPlanned) {
    MakeImage("zImage", 0x200000 + 1);  // one block more than the partition
    MakeImage("rd.bin", 0x300000);      // exactly full
    MakeImage("AllLib.tgz", 0x200000);  // exactly full
    LogCapture log;
    EXPECT_EQ(Plan(NormalFlash()), -1);
    EXPECT_THAT(log.Matching("balance"),
                testing::Contains(MatchesRegex("ErrUPDTAdjustPartitionSize\\([0-9]+\\): negative "
                                               "balance")));
    EXPECT_EQ(gPatchInfo[1].balance, -1);
    EXPECT_EQ(gPatchInfo[1].nadjust, 0);
    EXPECT_EQ(gPatchInfo[1].size, 0x200000u);
}

// rd.bin takes 32 of 48 blocks and AllLib.tgz 16 of 32, so both could give the missing block and
// the planning succeeds. The kernel's row nevertheless still shows -1 and UPDTNeedResize still
// answers 1: the caller has to run the adjustment on the real table itself.
TEST_F(Planning, ResizeIsOnlyTriedOnACopyOfTheTable) {
    MakeImage("zImage", 0x200000 + 1);
    MakeImage("rd.bin", 0x200000);
    MakeImage("AllLib.tgz", 0x100000);
    LogCapture log;
    ASSERT_EQ(Plan(NormalFlash()), 0) << log.Dump();
    EXPECT_EQ(gPatchInfo[1].balance, -1);
    EXPECT_EQ(gPatchInfo[1].nadjust, 0);
    EXPECT_EQ(UPDTNeedResize(gPatchInfo, 8), 1);
}

// A partition that has to move although the package has no image for it could only be erased.
TEST_F(Planning, ResizeThatWouldMoveAPartitionWithoutImageIsRefused) {
    // AllLib.tgz has 16 spare blocks against the 6 of rd.gz, so it is the donor. It lies behind
    // rd.gz, so rd.gz would have to start one block later without an image to write there.
    MakeImage("zImage", 0x200000 + 1);  // rd.bin absent: rd.gz would move up one block
    MakeImage("AllLib.tgz", 0x100000);  // the donor
    LogCapture log;
    EXPECT_EQ(Plan(NormalFlash()), -1);
    EXPECT_THAT(log.Matching("has to move"),
                ElementsAre(MatchesRegex("UPDTInitPatchInfo\\([0-9]+\\): partition \\[rd.gz\\] "
                                         "has to move but file \\[rd.bin\\] is not in the patch "
                                         "package")));
}

// The rows are filled in table order and the first one without a record ends the planning. Row 4
// therefore already has its size from the directory, while row 6 still has the 0 of the seed.
TEST_F(Planning, MissingTablePartitionInTheDirectoryFails) {
    auto flash = NormalFlash();
    flash.erase(flash.begin() + 5);  // kivocfg
    LogCapture log;
    EXPECT_EQ(Plan(flash), -1);
    EXPECT_THAT(log.Matching("get idx"),
                ElementsAre(MatchesRegex(".*get idx of partition 5 \\[kivocfg\\] fail")));
    EXPECT_EQ(gPatchInfo[4].size, 0x40000u);  // rows before the failure are filled
    EXPECT_EQ(gPatchInfo[6].size, 0u);        // the rest stay as seeded
}

// A directory that the boot loader or a finished update could not have left is refused before
// a single row is planned, with one line naming the record and the reason.
TEST_F(Planning, DirectoriesThatBreakTheFlashRulesAreRefused) {
    // Each case changes one thing in a directory that is otherwise valid, so the single expected
    // line can be traced to that change. Moving rd.gz down a block makes it start at 0xFE230000,
    // while the kernel ends at 0xFE240000.
    const struct {
        const char* what;
        void (*change)(std::vector<FisEntry>&);
        const char* line;
    } cases[] = {
        {"the ramdisk starts inside the kernel's last block",
         [](std::vector<FisEntry>& flash) { flash[2].base -= kBlock; },
         "FIS records \\[zImage\\] and \\[rd.gz\\] overlap"},
        {"the library runs into the vendor partition",
         [](std::vector<FisEntry>& flash) { flash[3].size += kBlock; },
         "FIS records \\[AllLib.tgz\\] and \\[vendor\\] overlap"},
        {"an unaligned flash base", [](std::vector<FisEntry>& flash) { flash[3].base += 0x100; },
         "FIS record \\[AllLib.tgz\\] is not on erase-block boundaries: flash base 0xFE540100, "
         "size 0x00200000, erase block 0x00010000"},
        {"an unaligned size", [](std::vector<FisEntry>& flash) { flash[1].size -= 0x100; },
         "FIS record \\[zImage\\] is not on erase-block boundaries: flash base 0xFE040000, "
         "size 0x001FFF00, erase block 0x00010000"},
        {"a record past the end of the flash",
         [](std::vector<FisEntry>& flash) {
             // 0xFE800000 is the first address behind the FIS directory, so the end of the flash
             // is exclusive and a record that starts there is already outside.
             flash.push_back({"spare", 0xFE800000, kBlock, 0});
         },
         "FIS record \\[spare\\] lies outside the flash: flash base 0xFE800000, size "
         "0x00010000, the flash 0xFE000000 to 0xFE800000"},
        {"a record before the boot loader",
         [](std::vector<FisEntry>& flash) {
             // One block below the boot loader's base, which is the lower bound for every record.
             flash.push_back({"spare", 0xFDFF0000, kBlock, 0});
         },
         "FIS record \\[spare\\] lies outside the flash: flash base 0xFDFF0000, .*"},
        {"a directory running past 4 GiB",
         [](std::vector<FisEntry>& flash) {
             // 0xFFFF0000 + 0x20000 is 0x100010000, which does not fit in 32 bits; a 32-bit sum
             // would wrap to 0x10000 and look like a small address. The end of the flash is held
             // at 0x100000000, and the line must show it with all nine digits.
             flash[7] = {"FIS Directory", 0xFFFF0000, 0x20000, 0};
         },
         "FIS record \\[FIS Directory\\] lies outside the flash: flash base 0xFFFF0000, size "
         "0x00020000, the flash 0xFE000000 to 0x100000000"},
        {"the boot loader's data length past its size",
         [](std::vector<FisEntry>& flash) { flash[0].length = flash[0].size + 1; },
         "FIS record \\[RedBoot\\] has more data than room: data length 0x00040001, size "
         "0x00040000"},
        {"a name twice", [](std::vector<FisEntry>& flash) { flash[6].name = "vendor"; },
         "FIS record \\[vendor\\] appears twice"},
    };
    // Both images are good and fit their partitions, so a refusal below can only come from the
    // directory.
    MakeImage("zImage", 0x100000);
    MakeImage("rd.bin", 0x100000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        auto flash = NormalFlash();
        c.change(flash);
        LogCapture log;
        EXPECT_EQ(Plan(flash), -1);
        EXPECT_THAT(
            log.Matching("FIS record"),
            ElementsAre(MatchesRegex("UPDTInitPatchInfo\\([0-9]+\\): " + std::string(c.line))))
            << log.Dump();
        // PATCHINFO lines are logged for planned rows. None may appear, because the directory is
        // checked as a whole before the first row is filled.
        EXPECT_THAT(log.Matching("PATCHINFO"), IsEmpty()) << "a row was planned";
    }
}

// An image is taken only when it is a regular file named without a link, holds data and fits
// what its partition can become; anything else refuses the update at the planning, with the
// cause, before any partition is backed up or erased.
TEST_F(Planning, ImagesThatCannotBeWrittenAreRefusedWithTheirCause) {
    // Each case plants one bad file and expects one line with its cause. The link is recognised by
    // itself and not through its target: SetUp removed /dev/mtd0, so it points to nothing. A
    // vendor image of 0x40001 bytes is one byte over its 262144, and a boot image of 0x800001
    // bytes is one over the 8 MiB from 0xFE000000 to 0xFE800000.
    const struct {
        const char* what;
        void (*plant)();
        const char* line;
    } cases[] = {
        {"a link to a partition's device",
         [] { std::filesystem::create_symlink("/dev/mtd0", "zImage"); },
         "file \\[zImage\\] of the patch package is refused: it is a symbolic link"},
        {"a FIFO", [] { ASSERT_EQ(mkfifo("rd.bin", 0600), 0); },
         "file \\[rd.bin\\] of the patch package is refused: it is not a regular file"},
        {"a folder", [] { std::filesystem::create_directory("AllLib.tgz"); },
         "file \\[AllLib.tgz\\] of the patch package is refused: it is a folder"},
        {"an empty file", [] { MakeImage("zImage", 0); },
         "file \\[zImage\\] of the patch package is refused: it is empty"},
        {"a fixed partition's image larger than the partition",
         [] { MakeImage("vendor", 0x40001); },
         "file \\[vendor\\] of the patch package is refused: its 262145 bytes are more than "
         "partition \\[vendor\\] holds \\(262144 bytes\\), which never grows"},
        {"an image larger than the whole flash", [] { MakeImage("RedBoot.msys", 0x800001); },
         "file \\[RedBoot.msys\\] of the patch package is refused: its 8388609 bytes are more "
         "than the whole flash \\(8388608 bytes\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        // remove_all is needed because an earlier case may have left a folder, a FIFO or a link
        // under these names. It removes a link itself and does not follow it.
        for (const char* name : {"RedBoot.msys", "zImage", "rd.bin", "AllLib.tgz", "vendor"}) {
            std::filesystem::remove_all(name);
        }
        c.plant();
        LogCapture log;
        EXPECT_EQ(Plan(NormalFlash()), -1);
        EXPECT_THAT(
            log.Matching("refused"),
            ElementsAre(MatchesRegex("UPDTInitPatchInfo\\([0-9]+\\): " + std::string(c.line))))
            << log.Dump();
    }
    std::filesystem::remove_all("AllLib.tgz");
    std::filesystem::remove_all("rd.bin");
    std::filesystem::remove_all("vendor");
    std::filesystem::remove_all("RedBoot.msys");
}

// The resize shifts the partitions in the order they lie in flash; an order in which the shift
// would push one partition into another is refused.
TEST_F(Planning, ResizeIsPlannedInFlashOrderAndRefusedWhereItCannotShift) {
    MakeImage("zImage", 0x200000 + 1);  // one block more than its partition
    MakeImage("rd.bin", 0x100000);      // the donor
    {
        SCOPED_TRACE("the ramdisk lies before the kernel");
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        auto flash = NormalFlash();
        // rd.gz and zImage swap places and still fill 0xFE040000 to 0xFE540000 without a gap, so
        // the directory passes its own checks and just the flash order differs from the table
        // order.
        flash[2].base = 0xFE040000;  // rd.gz, 3 MiB
        flash[1].base = 0xFE340000;  // zImage, 2 MiB
        flash[3].base = 0xFE540000;
        LogCapture log;
        ASSERT_EQ(Plan(flash), 0) << log.Dump();
        // The planning tried the resize on a copy, so it is run here on the real table to see
        // where the partitions end up.
        ASSERT_EQ(ErrUPDTAdjustPartitionSize(gPatchInfo, 8), 0);
        // The kernel has to grow downwards. rd.gz shrinks to 0x2F0000 and ends at 0xFE330000,
        // where the kernel now starts; with 0x210000 bytes it still ends at 0xFE540000. AllLib.tgz
        // behind it does not move, so it needs no image in the package.
        EXPECT_EQ(gPatchInfo[2].start, 0xFE040000u);  // rd.gz gives its last block
        EXPECT_EQ(gPatchInfo[2].size, 0x2F0000u);
        EXPECT_EQ(gPatchInfo[1].start, 0xFE330000u);  // zImage takes it, ending where it did
        EXPECT_EQ(gPatchInfo[1].size, 0x210000u);
        EXPECT_EQ(gPatchInfo[3].fneedupdate, 0);  // AllLib.tgz stays
        EXPECT_TRUE(kivo::flash::PlannedLayoutIsSound(gPatchInfo, records_.data(),
                                                      static_cast<int>(records_.size())));
    }
    {
        SCOPED_TRACE("a fixed partition between the kernel and its donor");
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        auto flash = NormalFlash();
        // vendor now lies from 0xFE240000 to 0xFE280000, right behind the kernel, and fixed
        // partitions are not shifted. rd.gz could give the block, but the grown kernel would end
        // at 0xFE250000, one block inside vendor.
        flash[4].base = 0xFE240000;  // vendor, 256 KiB, right after zImage
        flash[2].base = 0xFE280000;  // rd.gz
        flash[3] = {"AllLib.tgz", 0xFE580000, 0x1C0000, 0x1B0000};  // shortened to fit
        LogCapture log;
        EXPECT_EQ(Plan(flash), -1);
        EXPECT_THAT(log.Matching("overlap"),
                    ElementsAre(MatchesRegex("UPDTInitPatchInfo\\([0-9]+\\): partitions "
                                             "\\[zImage\\] and \\[vendor\\] would overlap after "
                                             "the resize: they lie in an order the resize cannot "
                                             "shift")))
            << log.Dump();
        EXPECT_EQ(gPatchInfo[1].nadjust, 0);  // the table itself is as planned
    }
}

// A FIS Directory image in the package is written after the partitions it describes and so has
// the last word: it must say where the update leaves every partition and how much data each
// rewritten one holds.
TEST_F(Planning, DirectoryImageOfThePackageMustDescribeTheFlashTheUpdateLeaves) {
    MakeImage("zImage", 0x200001);  // grows by a block, taken from rd.gz
    MakeImage("rd.bin", 0x200000);
    MakeImage("AllLib.tgz", 0x100000);
    // The layout after the update, worked out by hand. rd.gz and AllLib.tgz both have 16 spare
    // blocks and the earlier row gives, so the kernel ends at 0xFE250000 and rd.gz starts there,
    // one block smaller, with its end still at 0xFE540000. The data lengths of the rewritten
    // partitions are the sizes of their images.
    auto planned = NormalFlash();
    planned[1] = {"zImage", 0xFE040000, 0x210000, 0x200001};
    planned[2] = {"rd.gz", 0xFE250000, 0x2F0000, 0x200000};
    planned[3].length = 0x100000;
    const struct {
        const char* what;
        std::vector<FisEntry> image;
        const char* line;  // the refusal, or none
    } cases[] = {
        {"the directory as the update leaves it", planned, nullptr},
        {"the directory as it is now", NormalFlash(),
         "record \\[zImage\\] has flash base 0xFE040000, size 0x00200000, data length "
         "0x001E0000 where the update leaves flash base 0xFE040000, size 0x00210000, data length "
         "0x00200001"},
        {"a data length the update does not write",
         [&] {
             auto image = planned;
             image[3].length = 0x1F0000;
             return image;
         }(),
         "record \\[AllLib.tgz\\] has .* data length 0x001F0000 where the update leaves .* data "
         "length 0x00100000"},
        {"a record missing",
         [&] {
             auto image = planned;
             // Entry 5 is kivocfg. It is a partition the update does not touch, and the image must
             // list it all the same.
             image.erase(image.begin() + 5);
             return image;
         }(),
         "record \\[kivocfg\\] is missing"},
        {"a record the flash does not have",
         [&] {
             auto image = planned;
             // The address lies inside the RedBoot configuration partition, but the expected
             // complaint is that the flash has no record of this name.
             image.push_back({"spare", 0xFE7E0000, kBlock, 0});
             return image;
         }(),
         "record \\[spare\\] is not on the flash"},
        {"a record twice",
         [&] {
             auto image = planned;
             image.push_back(planned[4]);
             return image;
         }(),
         "record \\[vendor\\] is there twice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        // The file is written anew for each case, while the records given to Plan stay those of
        // the flash as it is now. The image is compared with the planned result and not with the
        // present directory.
        kivo::test::WriteFile("FIS Directory", kivo::test::FisDirectoryBytes(c.image));
        LogCapture log;
        EXPECT_EQ(Plan(NormalFlash()), c.line == nullptr ? 0 : -1) << log.Dump();
        const auto lines = log.Matching("does not describe");
        if (c.line == nullptr) {
            EXPECT_THAT(lines, IsEmpty());
            continue;
        }
        EXPECT_THAT(lines, ElementsAre(MatchesRegex(
                               "UPDTInitPatchInfo\\([0-9]+\\): file \\[FIS Directory\\] of the "
                               "patch package does not describe the flash the update leaves: " +
                               std::string(c.line))));
    }
    // Left in the package, this file would count as an image of the FIS directory for any later
    // planning in the same folder.
    std::filesystem::remove("FIS Directory");
}

TEST_F(Planning, BootImageIsRewrittenOnlyWhenItDiffersFromTheFlash) {
    // The image has 40000 bytes in a partition of 0x40000 (262144), so 222144 bytes behind it must
    // read 0xFF for the two to count as the same. The shorter old image shows why the whole
    // partition is compared: it agrees with the new one for 30000 bytes and differs behind them.
    const std::string image = kivo::test::Pattern(40000, 7);
    const std::string erased(0x40000 - image.size(), '\xFF');
    const struct {
        const char* what;
        std::string flash;
        int fneedupdate;
    } cases[] = {
        {"same image, rest erased", image + erased, 0},
        {"one byte differs", image.substr(0, 1000) + 'x' + image.substr(1001) + erased, 1},
        {"rest not erased", image + erased.substr(1) + '\0', 1},
        {"older, shorter image", image.substr(0, 30000) + std::string(0x40000 - 30000, '\xFF'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        kivo::test::WriteFile("RedBoot.msys", image);
        kivo::test::WriteFile("/dev/mtd0", c.flash);
        LogCapture log;
        ASSERT_EQ(Plan(NormalFlash()), 0) << log.Dump();
        const PATCHINFO& row = gPatchInfo[0];
        EXPECT_EQ(row.fneedupdate, c.fneedupdate);
        const auto skipped = log.Matching("Skipping");
        if (c.fneedupdate == 0) {
            EXPECT_THAT(skipped, ElementsAre("Skipping RedBoot.msys due to the checksum matches"));
            // A skipped boot image turns its row into a kept one, so the data length is the
            // directory's 0x10000. The balance cannot tell the two outcomes apart, as 0x10000 and
            // 40000 bytes each take 1 of the 4 blocks; the data length can.
            EXPECT_EQ(row.datalen, 0x10000u);  // as the directory says
            EXPECT_EQ(row.balance, 3);
        } else {
            EXPECT_THAT(skipped, IsEmpty());
            EXPECT_EQ(row.datalen, image.size());
            EXPECT_EQ(row.balance, 3);
        }
        EXPECT_THAT(LeftoverPaddedImages(), IsEmpty());
    }
}

TEST_F(Planning, BootImageComparisonResults) {
    kivo::test::WriteFile("/dev/mtd0", std::string(4096, '\xFF'));
    // The number after the start address is the data length, which the steps below set to fit each
    // image. A result of 0 means that the flash already holds the image, anything above 0 that it
    // has to be written.
    PATCHINFO row{"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0};
    {
        SCOPED_TRACE("image larger than the device");
        // The first 4096 bytes agree with the device and byte 4097 has no counterpart there, which
        // has to count as a difference and not as a match of the common part.
        kivo::test::WriteFile("RedBoot.msys", std::string(4096, '\xFF') + "x");
        row.datalen = 4097;
        EXPECT_EQ(UPDTCompareBootImage(&row, 0), 1);
    }
    {
        SCOPED_TRACE("copy fails");
        std::filesystem::remove("RedBoot.msys");
        std::filesystem::create_directory("RedBoot.msys");
        LogCapture log;
        // A folder can be opened for reading, but the read fails with EISDIR (21). A comparison
        // that could not be made answers with a positive number too, so the caller goes on to
        // write the image.
        EXPECT_GT(UPDTCompareBootImage(&row, 0), 0);
        EXPECT_THAT(log.Matching("temp file"),
                    ElementsAre(MatchesRegex("patch_plan:[0-9]+ fail to copy Image "
                                             "\\(RedBoot.msys\\) to a temp file: errno = "
                                             "21, Is a directory")));
        std::filesystem::remove("RedBoot.msys");
    }
    {
        SCOPED_TRACE("other device index");
        // The second argument picks the device: 3 stands for /dev/mtd3, which holds the image
        // followed by 0xFF, while /dev/mtd0 still holds nothing but 0xFF and so differs in its
        // first byte.
        kivo::test::WriteFile("/dev/mtd3", "abc" + std::string(100, '\xFF'));
        kivo::test::WriteFile("RedBoot.msys", "abc");
        row.datalen = 3;
        EXPECT_EQ(UPDTCompareBootImage(&row, 3), 0);
        EXPECT_EQ(UPDTCompareBootImage(&row, 0), 1);
    }
    EXPECT_THAT(LeftoverPaddedImages(), IsEmpty());
}

// Each way the comparison can go has its own answer and its own line: a padded copy that cannot
// even be created is not reported as a failed copy.
TEST_F(Planning, BootImageComparisonFailuresHaveTheirOwnLines) {
    const struct {
        const char* name;
        // Runs after the standard files are in place and changes the one thing its case is about.
        // An ASSERT inside such a lambda leaves the lambda and not the test, so the comparison
        // below still runs.
        void (*arrange)();
        int result;  // 1: rewrite; 0: the same
        const char* line;  // regex of the one line logged, or none
    } cases[] = {
        {"same content", [] {}, 0, nullptr},
        {"different content", [] { kivo::test::WriteFile("RedBoot.msys", "abd"); }, 1, nullptr},
        {"image cannot be copied",
         [] {
             std::filesystem::remove("RedBoot.msys");
             std::filesystem::create_directory("RedBoot.msys");
         },
         1,
         "patch_plan:[0-9]+ fail to copy Image \\(RedBoot.msys\\) to a temp file: errno = 21, "
         "Is a directory"},
        // Neither a FIFO nor a link (here to the device itself) is read: the copy would wait
        // for a writer, or compare the partition with itself.
        {"image is a FIFO",
         [] {
             std::filesystem::remove("RedBoot.msys");
             ASSERT_EQ(mkfifo("RedBoot.msys", 0600), 0);
         },
         1,
         "patch_plan:[0-9]+ fail to copy Image \\(RedBoot.msys\\) to a temp file: errno = 22, "
         "Invalid argument"},
        {"image is a link",
         [] {
             std::filesystem::remove("RedBoot.msys");
             std::filesystem::create_symlink("/dev/mtd0", "RedBoot.msys");
         },
         1,
         "patch_plan:[0-9]+ fail to copy Image \\(RedBoot.msys\\) to a temp file: errno = 40, "
         "Too many levels of symbolic links"},
        // The copy holds the planned length only, however long the file has grown since.
        {"image grew after the planning",
         [] { kivo::test::WriteFile("RedBoot.msys", "abc" + std::string(1 << 20, 'x')); }, 0,
         nullptr},
        {"no temp file can be created",
         [] {
             // /tmp read-only: the package directory under it can still be read.
             ASSERT_EQ(mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr), 0);
             // A new bind mount ignores the read-only flag, so it takes a second call. MS_BIND
             // together with MS_REMOUNT limits the change to this mount point; without it the
             // whole file system behind /tmp would be switched to read-only.
             ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                       0);
             // The working directory still belongs to the mount below. Entering it again by its
             // full path makes the bare image name resolve through the read-only mount.
             ASSERT_EQ(chdir("/tmp/package"), 0);
         },
         1,
         "patch_plan:[0-9]+ fail to create a temp file for Image \\(RedBoot.msys\\): "
         "/tmp/imgbuff.XXXXXX, errno = 30, Read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same flash and the same 3-byte image. Both are rewritten
        // here, so the case that makes /tmp read-only has to stay the last one: after it
        // RedBoot.msys could not be replaced.
        kivo::test::WriteFile("/dev/mtd0", "abc" + std::string(100, '\xFF'));
        std::filesystem::remove_all("RedBoot.msys");
        kivo::test::WriteFile("RedBoot.msys", "abc");
        PATCHINFO row{"RedBoot", "RedBoot.msys", 0, 3, 0, 0, 0, 0};
        c.arrange();
        LogCapture log;
        EXPECT_EQ(UPDTCompareBootImage(&row, 0), c.result);
        if (c.line == nullptr) {
            EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        } else {
            ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
            EXPECT_THAT(log.Lines()[0].text, MatchesRegex(c.line));
        }
    }
    // The working directory lies inside this mount, so a plain unmount would fail as busy;
    // MNT_DETACH takes it out of the tree at once. The chdir below then returns to the writable
    // directory, which the removal of RedBoot.msys needs.
    ASSERT_EQ(umount2("/tmp", MNT_DETACH), 0);
    ASSERT_EQ(chdir("/tmp/package"), 0);
    std::filesystem::remove_all("RedBoot.msys");
}

TEST_F(Planning, ChecksumGivesTheFirstTwoWordsOfTheOutput) {
    kivo::test::WriteFile("abc", "abc");
    kivo::test::WriteFile("empty", "");
    // Both buffers start with old text, so the comparisons show that each call overwrites them.
    // The numbers are those of POSIX cksum, which prints the checksum, the byte count and the
    // name; the longest, 4294967295, has ten digits and fits in 16 bytes.
    char checksum[16] = "stale";
    char bytes[16] = "stale";
    ASSERT_EQ(UPDTGetChecksum("abc", checksum, bytes), 0);
    EXPECT_STREQ(checksum, "1219131554");
    EXPECT_STREQ(bytes, "3");
    ASSERT_EQ(UPDTGetChecksum("empty", checksum, bytes), 0);
    EXPECT_STREQ(checksum, "4294967295");
    EXPECT_STREQ(bytes, "0");
    // A file that cannot be read gives no words; the status of the program is not examined.
    ASSERT_EQ(UPDTGetChecksum("missing", checksum, bytes), 0);
    // The buffers still held the words for the empty file. They must come back as empty strings
    // although the call returns 0, so a caller has to look at the words to notice that there is no
    // checksum.
    EXPECT_STREQ(checksum, "");
    EXPECT_STREQ(bytes, "");
}

// Patch table rows for the resize plan: name, file, balance, and where the row lies.
struct Row {
    const char* name;
    const char* file;
    std::uint32_t start;
    std::uint32_t size;
    int balance;
    int fneedupdate;
};

std::vector<PATCHINFO> Table(const std::vector<Row>& rows) {
    // The table has its full fixed size and starts zeroed, so the row after the last one given has
    // a null name, as in the real table. More than kPatchTableSize rows would be written past its
    // end.
    std::vector<PATCHINFO> table(kPatchTableSize, PATCHINFO{});
    for (size_t i = 0; i < rows.size(); ++i) {
        // Data length and nadjust are left at 0. The resize works from the given balance and
        // counts in nadjust how many blocks a row gained or lost.
        table[i] = {
            rows[i].name,       rows[i].file, rows[i].start, 0, rows[i].size, rows[i].balance, 0,
            rows[i].fneedupdate};
    }
    return table;
}

// What a row must hold after the resize. nadjust is positive for a row that grew and negative for
// one that gave; a row that was just shifted has 0 there and a new start.
struct Expected {
    std::uint32_t start;
    std::uint32_t size;
    int balance;
    int nadjust;
    int fneedupdate;
};

// Compares by position, so the expected rows stand in table order even where the partitions lie in
// flash in another order.
void ExpectRows(const std::vector<PATCHINFO>& table, const std::vector<Expected>& rows) {
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(table[i].start, rows[i].start);
        EXPECT_EQ(table[i].size, rows[i].size);
        EXPECT_EQ(table[i].balance, rows[i].balance);
        EXPECT_EQ(table[i].nadjust, rows[i].nadjust);
        EXPECT_EQ(table[i].fneedupdate, rows[i].fneedupdate);
    }
}

constexpr std::uint32_t kB = kBlock;
constexpr std::uint32_t kBase = 0xFE000000;

class ResizePlan : public ::testing::Test {
  protected:
    // These tests hand in tables of their own and need neither a board nor a package; the
    // erase-block size is the one global the block arithmetic depends on.
    void SetUp() override { gEraseBlockSize = kBlock; }
};

TEST_F(ResizePlan, WorkedExampleMovesOneBlockFromTheRamdiskToTheKernel) {
    // The kernel lacks one block. RedBoot has the greatest balance, 3, and is marked for
    // rewriting, but it does not give; rd.gz with 2 does. The kernel grows from 32 to 33 blocks,
    // rd.gz starts at block 37 instead of 36 and shrinks to 47, and so still ends at block 84,
    // where AllLib.tgz begins. Everything from there on stays put.
    auto table = Table({{"RedBoot", "RedBoot.msys", kBase, 4 * kB, 3, 1},
                        {"zImage", "zImage", kBase + 4 * kB, 32 * kB, -1, 1},
                        {"rd.gz", "rd.bin", kBase + 36 * kB, 48 * kB, 2, 1},
                        {"AllLib.tgz", "AllLib.tgz", kBase + 84 * kB, 32 * kB, 1, 0},
                        {"vendor", "vendor", kBase + 116 * kB, 4 * kB, 2, 0},
                        {"kivocfg", "kivocfg", kBase + 120 * kB, 4 * kB, 3, 0},
                        {"RedBoot Config", "RedBoot Config", kBase + 124 * kB, 3 * kB, 2, 0},
                        {"FIS Directory", "FIS Directory", kBase + 127 * kB, kB, 0, 0}});
    EXPECT_EQ(UPDTNeedResize(table.data(), 8), 1);
    LogCapture log;
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table.data(), 8), 0);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
    ExpectRows(table, {{kBase, 4 * kB, 3, 0, 1},
                       {kBase + 4 * kB, 33 * kB, 0, 1, 1},
                       {kBase + 37 * kB, 47 * kB, 1, -1, 1},
                       {kBase + 84 * kB, 32 * kB, 1, 0, 0},
                       {kBase + 116 * kB, 4 * kB, 2, 0, 0},
                       {kBase + 120 * kB, 4 * kB, 3, 0, 0},
                       {kBase + 124 * kB, 3 * kB, 2, 0, 0},
                       {kBase + 127 * kB, kB, 0, 0, 0}});
    EXPECT_EQ(UPDTNeedResize(table.data(), 8), 0);
}

TEST_F(ResizePlan, DonorChoice) {
    // Blocks move one at a time and the donor is chosen anew for each. With balances -3, 2 and 3,
    // AllLib.tgz gives first and drops to 2; now level with rd.gz, the earlier row rd.gz gives;
    // then AllLib.tgz gives again. Both end at 1, with nadjust -1 and -2. In every case the end of
    // the last partition stays where it was.
    const struct {
        const char* what;
        std::vector<Row> rows;
        std::vector<Expected> expected;
    } cases[] = {
        {"equal balances: the earlier row gives",
         {{"zImage", "zImage", kBase, 8 * kB, 2, 1},
          {"rd.gz", "rd.bin", kBase + 8 * kB, 8 * kB, 2, 1},
          {"AllLib.tgz", "AllLib.tgz", kBase + 16 * kB, 8 * kB, -1, 1}},
         {{kBase, 7 * kB, 1, -1, 1},
          {kBase + 7 * kB, 8 * kB, 2, 0, 1},
          {kBase + 15 * kB, 9 * kB, 0, 1, 1}}},
        {"the greatest balance gives, block by block",
         {{"zImage", "zImage", kBase, 8 * kB, -3, 1},
          {"rd.gz", "rd.bin", kBase + 8 * kB, 8 * kB, 2, 1},
          {"AllLib.tgz", "AllLib.tgz", kBase + 16 * kB, 8 * kB, 3, 1}},
         {{kBase, 11 * kB, 0, 3, 1},
          {kBase + 11 * kB, 7 * kB, 1, -1, 1},
          {kBase + 18 * kB, 6 * kB, 1, -2, 1}}},
        {"the boot loader and fixed partitions never give",
         {{"RedBoot", "RedBoot.msys", kBase, 4 * kB, 9, 0},
          {"zImage", "zImage", kBase + 4 * kB, 8 * kB, -1, 1},
          {"rd.gz", "rd.bin", kBase + 12 * kB, 8 * kB, 1, 1},
          {"vendor", "vendor", kBase + 20 * kB, 8 * kB, 9, 0}},
         {{kBase, 4 * kB, 9, 0, 0},
          {kBase + 4 * kB, 9 * kB, 0, 1, 1},
          {kBase + 13 * kB, 7 * kB, 0, -1, 1},
          {kBase + 20 * kB, 8 * kB, 9, 0, 0}}},
        {"rows that lie in flash in another order than the table's shift in flash order",
         {{"zImage", "zImage", kBase + 8 * kB, 8 * kB, -1, 1},
          {"rd.gz", "rd.bin", kBase, 8 * kB, 2, 1},
          {"AllLib.tgz", "AllLib.tgz", kBase + 16 * kB, 8 * kB, 0, 1}},
         {{kBase + 7 * kB, 9 * kB, 0, 1, 1},
          {kBase, 7 * kB, 1, -1, 1},
          {kBase + 16 * kB, 8 * kB, 0, 0, 1}}},
        {"a donor before the grown partition shifts those between them down",
         {{"zImage", "zImage", kBase, 8 * kB, 2, 1},
          {"rd.gz", "rd.bin", kBase + 8 * kB, 8 * kB, 0, 1},
          {"AllLib.tgz", "AllLib.tgz", kBase + 16 * kB, 8 * kB, -2, 1}},
         {{kBase, 6 * kB, 0, -2, 1},
          {kBase + 6 * kB, 8 * kB, 0, 0, 1},
          {kBase + 14 * kB, 10 * kB, 0, 2, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto table = Table(c.rows);
        ASSERT_EQ(ErrUPDTAdjustPartitionSize(table.data(), static_cast<int>(c.rows.size())), 0);
        ExpectRows(table, c.expected);
    }
}

TEST_F(ResizePlan, NegativeBalanceWithoutADonorFails) {
    // In the second set the kernel needs two blocks and rd.gz has one, so the first move would
    // succeed and the second finds no donor. The whole resize then counts as failed, with one line
    // in the log and not one per block.
    const std::vector<std::vector<Row>> cases = {
        // Only the boot loader and a fixed partition have room.
        {{"RedBoot", "RedBoot.msys", kBase, 4 * kB, 3, 0},
         {"zImage", "zImage", kBase + 4 * kB, 8 * kB, -1, 1},
         {"rd.gz", "rd.bin", kBase + 12 * kB, 8 * kB, 0, 1},
         {"kivocfg", "kivocfg", kBase + 20 * kB, 8 * kB, 5, 0}},
        // Room for one of the two blocks needed.
        {{"zImage", "zImage", kBase, 8 * kB, -2, 1},
         {"rd.gz", "rd.bin", kBase + 8 * kB, 8 * kB, 1, 1}},
    };
    for (const auto& rows : cases) {
        auto table = Table(rows);
        LogCapture log;
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), static_cast<int>(rows.size())), -1);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_THAT(log.Lines()[0].text,
                    MatchesRegex("ErrUPDTAdjustPartitionSize\\([0-9]+\\): negative balance"));
    }
}

// The answer is 1 when one of the first count rows has a negative balance. With a count of 1 the
// short rd.gz in row 1 lies outside the range, so the answer is 0.
TEST_F(ResizePlan, NeedResizeLooksAtTheGivenRowsOnly) {
    auto table = Table({{"zImage", "zImage", 0, 0, 0, 1}, {"rd.gz", "rd.bin", 0, 0, -1, 1}});
    EXPECT_EQ(UPDTNeedResize(table.data(), 2), 1);
    EXPECT_EQ(UPDTNeedResize(table.data(), 1), 0);
}

}  // namespace
