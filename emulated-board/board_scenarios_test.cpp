// The appliance's updater on the emulated board: the board's CPU, its kernel's MTD layer with the
// flash driver extensions and a real CFI NOR chip, the disk's ext4 partitions. The host reads the
// results from the flash and disk images with the simulator's own code; after an update the board
// boots again, and its kernel's partition list, parsed from the FIS directory by the kernel's
// RedBoot parser, must equal the directory the updater wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "emulated-board/emulated_board.h"
#include "sim/old_release.h"
#include "sim/package_builder.h"

namespace {

using kivo::board::BoardRun;
using kivo::board::BoardSetup;
using kivo::board::EmulatedBoard;
using kivo::sim::Board;
using kivo::sim::FisEntry;
using kivo::sim::PatternBytes;
using kivo::sim::Release;
using ::testing::HasSubstr;
using ::testing::Not;

using Bytes = std::vector<std::uint8_t>;

using kivo::board::FisText;
using kivo::board::kUpdateScenario;
using kivo::board::UpdateSetup;

constexpr char kInstalledUpdater[] = "/usr/kivo/bin/updater";

std::string Updater() {
    return kivo::board::InstalledApplianceProgram(kInstalledUpdater);
}

std::string Describe(const BoardRun& run) {
    return run.console + (run.timedOut ? "\n(timed out)\n" : "") + "(took " +
           std::to_string(run.took.count()) + " ms)\n";
}

std::string SystemLog(const EmulatedBoard& board) {
    const auto tree = board.SystemTree();
    const auto log = tree.find("/.board/system.log");
    return log == tree.end() ? "" : log->second;
}

// The partition list the board's kernel finds at its next boot.
std::vector<FisEntry> KernelPartitionsAtNextBoot(EmulatedBoard& board, std::string& procMtd) {
    const BoardRun run = board.Boot("board_step mtd cat /proc/mtd\n");
    EXPECT_TRUE(run.finished) << Describe(run);
    procMtd = run.Step("mtd").output;
    EXPECT_EQ(run.Step("mtd").status, 0) << Describe(run);
    return kivo::board::ParseProcMtd(procMtd);
}

void ExpectKernelListsTheFisDirectory(const std::vector<FisEntry>& kernel,
                                      const std::vector<FisEntry>& fis) {
    ASSERT_EQ(kernel.size(), fis.size());
    for (std::size_t i = 0; i < fis.size(); ++i) {
        SCOPED_TRACE(fis[i].name);
        EXPECT_EQ(kernel[i].name, fis[i].name);
        EXPECT_EQ(kernel[i].size, fis[i].size);
    }
}

// The chip bytes of a partition as a FIS record places them.
Bytes PartitionBytes(const Bytes& image, std::uint32_t chipBase, const FisEntry& e) {
    return {image.begin() + (e.flashBase - chipBase),
            image.begin() + (e.flashBase - chipBase + e.size)};
}

const FisEntry& Record(const std::vector<FisEntry>& fis, const std::string& name) {
    for (const auto& e : fis) {
        if (e.name == name) return e;
    }
    throw std::runtime_error("no FIS record " + name);
}

// Every movable partition of the package holds its image (erased after it), and its record
// says how long the image is.
void ExpectImagesWritten(const EmulatedBoard& board, const Release& next, std::uint32_t chipBase) {
    const auto image = board.FlashImage();
    const auto fis = board.FisTable();
    for (const auto& [partition, content] : next.partitions) {
        if (partition == "RedBoot" || partition == "vendor" || partition == "kivocfg" ||
            partition == kivo::sim::kRedBootConfigName) {
            continue;
        }
        SCOPED_TRACE(partition);
        const FisEntry& record = Record(fis, partition);
        EXPECT_EQ(record.dataLength, content.size());
        Bytes expected = content;
        expected.resize(record.size, 0xFF);
        EXPECT_TRUE(PartitionBytes(image, chipBase, record) == expected);
    }
}

void PrintBoardFacts(const BoardRun& run) {
    std::cout << kivo::board::ElfLine(Updater()) << "\n";
    std::cout << "board CPU: " << kivo::board::CpuOf(run.Step("cpu").output) << "\n";
}

// The whole update on the normal and on the junior board.
TEST(BoardUpdate, TheWholeUpdateCompletesOnBothBoards) {
    for (const Board kind : {Board::Normal, Board::Junior}) {
        SCOPED_TRACE(kind == Board::Normal ? "normal board" : "junior board");
        const Release installed = kivo::sim::StandardRelease(kind, 1000);
        const Release next = kivo::sim::StandardRelease(kind, 1001);
        EmulatedBoard board(UpdateSetup(installed, kivo::sim::PackageOf(next)));
        const BoardRun run = board.Boot(kUpdateScenario);
        std::cout << (kind == Board::Normal ? "normal" : "junior") << " board: update in "
                  << run.took.count() << " ms\n";
        if (kind == Board::Normal) PrintBoardFacts(run);
        ASSERT_TRUE(run.finished) << Describe(run);
        EXPECT_EQ(run.Step("update").status, 0) << Describe(run);
        ASSERT_FALSE(run.progress.empty());
        EXPECT_EQ(run.progress.back().substr(0, 4), "R:0:") << Describe(run);
        EXPECT_THAT(run.console, HasSubstr("kivo: write buffer reserved by updater"));
        EXPECT_THAT(run.console, HasSubstr("kivo: write buffer released by updater"));

        ExpectImagesWritten(board, next,
                            installed.board == Board::Junior ? 0xFFC00000 : 0xFF800000);
        const auto volume = board.VolumeTree();
        ASSERT_TRUE(volume.count("/KivoUpgrade.tar.gz")) << SystemLog(board);
        EXPECT_EQ(volume.at("/KivoUpgrade.tar.gz"), "system archive\n");
        EXPECT_FALSE(volume.count("/upd@te/b@ckup/mtd_zImage")) << "the backup is removed";

        std::string procMtd;
        ExpectKernelListsTheFisDirectory(KernelPartitionsAtNextBoot(board, procMtd),
                                         board.FisTable());
    }
}

// A kernel one erase block larger than its partition: the kernel partition grows, its
// neighbour gives the block, and the board's kernel finds the new layout at the next boot.
TEST(BoardUpdate, AKernelGrownByOneEraseBlockResizesItsPartition) {
    const Release installed = kivo::sim::StandardRelease(Board::Normal, 1000);
    Release next = kivo::sim::StandardRelease(Board::Normal, 1001);
    const auto layout = kivo::sim::InstalledFlash(installed);
    std::uint32_t kernelSize = 0;
    for (const auto& partition : layout.partitions) {
        if (partition.name == "zImage") kernelSize = partition.size;
    }
    next.partitions["zImage"] = PatternBytes(kernelSize + 0x8000, "zImage-1001");
    EmulatedBoard board(UpdateSetup(installed, kivo::sim::PackageOf(next)));
    const auto fisBefore = board.FisTable();

    const BoardRun run = board.Boot(kUpdateScenario);
    std::cout << "resize: update in " << run.took.count() << " ms\n";
    ASSERT_TRUE(run.finished) << Describe(run);
    EXPECT_EQ(run.Step("update").status, 0) << Describe(run);
    const auto fis = board.FisTable();
    EXPECT_EQ(Record(fis, "zImage").size, kernelSize + layout.eraseBlock);
    EXPECT_EQ(Record(fis, "rd.gz").flashBase,
              Record(fisBefore, "rd.gz").flashBase + layout.eraseBlock);
    EXPECT_THAT(run.console, HasSubstr("kivo: zImage now covers"));
    ExpectImagesWritten(board, next, layout.chipBase);

    std::string procMtd;
    const auto kernel = KernelPartitionsAtNextBoot(board, procMtd);
    std::cout << "the board kernel's /proc/mtd at the next boot:\n"
              << procMtd << "the FIS directory the updater wrote:\n"
              << FisText(fis);
    ExpectKernelListsTheFisDirectory(kernel, fis);
}

// Writing the kernel fails on every attempt (the driver fails the writes, as a failing chip
// would): the update stops with the write error, and the rollback leaves the chip as it was.
TEST(BoardUpdate, AWriteFaultRollsTheFlashBack) {
    const Release installed = kivo::sim::StandardRelease(Board::Normal, 1000);
    const Release next = kivo::sim::StandardRelease(Board::Normal, 1001);
    BoardSetup setup = UpdateSetup(installed, kivo::sim::PackageOf(next));
    setup.failWrites = "3@zImage";
    EmulatedBoard board(setup);
    const auto imageBefore = board.FlashImage();

    const BoardRun run = board.Boot(kUpdateScenario);
    std::cout << "write fault: update in " << run.took.count() << " ms\n";
    ASSERT_TRUE(run.finished) << Describe(run);
    EXPECT_EQ(run.Step("update").status, 20) << Describe(run);
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.back().substr(0, 5), "P:-20") << Describe(run);
    const std::string log = SystemLog(board);
    EXPECT_THAT(log, HasSubstr("Try to Update [/dev/mtd1] 3 counts failed"));
    EXPECT_THAT(log, HasSubstr("UPDTRollBack"));
    EXPECT_TRUE(board.FlashImage() == imageBefore) << log;

    std::string procMtd;
    ExpectKernelListsTheFisDirectory(KernelPartitionsAtNextBoot(board, procMtd), board.FisTable());
}

// A kernel without the extensions (the same kernel, started without kivo.extensions=1): no
// hardware version entry, so the updater treats the buffer call as missing and goes on, and the
// resize fails cleanly at the geometry request the kernel does not know, the flash as before.
TEST(BoardUpdate, OnAStockKernelTheResizeFailsCleanly) {
    const Release installed = kivo::sim::StandardRelease(Board::Normal, 1000);
    Release next = kivo::sim::StandardRelease(Board::Normal, 1001);
    const auto layout = kivo::sim::InstalledFlash(installed);
    for (const auto& partition : layout.partitions) {
        if (partition.name == "zImage") {
            next.partitions["zImage"] = PatternBytes(partition.size + 0x8000, "zImage-1001");
        }
    }
    BoardSetup setup = UpdateSetup(installed, kivo::sim::PackageOf(next));
    setup.options.kernel.appliance = false;
    EmulatedBoard board(setup);
    const auto imageBefore = board.FlashImage();

    const BoardRun run = board.Boot("board_step hw ls /proc/sys/kernel/kivo_hw_version\n" +
                                    std::string(kUpdateScenario));
    std::cout << "stock kernel: update in " << run.took.count() << " ms\n";
    ASSERT_TRUE(run.finished) << Describe(run);
    EXPECT_NE(run.Step("hw").status, 0) << "no hardware version entry";
    EXPECT_THAT(run.console, Not(HasSubstr("kivo: write buffer")));
    const std::string log = SystemLog(board);
    EXPECT_THAT(log, HasSubstr("fail to malloc mtd driver buffer, error = 38"));
    EXPECT_THAT(log, HasSubstr("Failed to set the mtd info of /dev/mtd1 by ioctl, errno = 25"));
    EXPECT_NE(run.Step("update").status, 0) << Describe(run);
    EXPECT_TRUE(board.FlashImage() == imageBefore) << log;
}

// The configuration migration of an appliance that ran build 2173, at each boot event of the
// first boot of the new release, as the boot scripts run it.
TEST(BoardMigration, TheOldReleaseMigratesAtEachBootEvent) {
    const struct {
        const char* expectation;
        const char* build;
        std::vector<std::string> events;  // in the order the boot reaches them
    } cases[] = {
        {"boot_2173",
         "2173",
         {"before_network_start", "before_space_assemble", "before_scemd_start",
          "before_service_start"}},
        {"network_start", "2173", {"before_network_start"}},
        {"space_assemble", "2173", {"before_space_assemble"}},
        {"scemd_start", "2173", {"before_scemd_start"}},
        {"service_start_2173", "2173", {"before_service_start"}},
        {"service_start_3200", "3200", {"before_service_start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectation);
        const auto expected = kivo::sim::ExpectedOldReleaseRun(c.expectation);
        BoardSetup setup;
        setup.options.flash = kivo::sim::StandardFlash(Board::Normal);
        kivo::sim::AddFiles(setup.options, expected.before);
        setup.options.files["/root/previous.VERSION"] =
            std::string("buildnumber=\"") + c.build + "\"\n";
        setup.programs["/usr/sbin/updater"] = Updater();
        EmulatedBoard board(setup);
        const auto before = kivo::board::MigrationTree(board);

        std::string scenario;
        for (const auto& event : c.events) {
            scenario += "board_step " + event + " /usr/sbin/updater -c " + event +
                        " -p /root/previous.VERSION\n";
        }
        const BoardRun run = board.Boot(scenario);
        std::cout << c.expectation << ": " << run.took.count() << " ms\n";
        ASSERT_TRUE(run.finished) << Describe(run);
        const std::string log = SystemLog(board);
        for (const auto& event : c.events) {
            EXPECT_EQ(run.Step(event).status, 0) << Describe(run);
            EXPECT_THAT(log, HasSubstr(std::string("Original version number before upgrade: ") +
                                       c.build + ", event: " + event));
        }
        EXPECT_THAT(log, Not(HasSubstr("failed to update config")));
        EXPECT_EQ(
            kivo::sim::TreeDifference(expected.After(before), kivo::board::MigrationTree(board)),
            "");
    }
}

}  // namespace
