// The flash work of a real update run: the shipped updater in the simulated appliance, on the
// simulated boot flash, with the system log and the status files as the appliance keeps them.
// Most runs use -r (flash only: no analysis and no staging; backup and rollback stay) or -g
// (group update: no backup, no rollback), which keeps the flash work alone in view; the
// update checks' own end-to-end tests run whole default-mode updates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "sim/package_builder.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::Board;
using kivo::sim::FisEntry;
using kivo::sim::FlashSpec;
using kivo::sim::PatternBytes;
using kivo::sim::RunResult;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

using Bytes = std::vector<std::uint8_t>;

constexpr char kPackage[] = "/volume1/upd@te";
constexpr std::uint32_t kBlock = 0x10000;

Bytes Padded(const Bytes& data, std::size_t size) {
    Bytes padded = data;
    padded.resize(size, 0xFF);
    return padded;
}

// The installed system: every partition holds data, the boot loader partition 0x30000 bytes.
std::map<std::string, Bytes> InstalledContents(Board board) {
    std::map<std::string, Bytes> contents = {
        {"RedBoot", PatternBytes(0x30000, "RedBoot-1000")},
        {"zImage", PatternBytes(board == Board::Normal ? 0x1F8000 : 0x178000, "zImage-1000")},
        {"rd.gz", PatternBytes(0x200000, "rd-1000")},
        {"vendor", PatternBytes(0x100, "vendor")},
        {"RedBoot config", PatternBytes(0x1000, "config")},
    };
    if (board == Board::Normal) {
        contents["AllLib.tgz"] = PatternBytes(0x100000, "AllLib-1000");
        contents["kivocfg"] = PatternBytes(0x20000, "kivocfg");
    }
    return contents;
}

// Image files by name; the package builder adds VERSION and the updater.
using Package = std::map<std::string, Bytes>;

Package NewImages(Board board) {
    Package package = {
        {"zImage", PatternBytes(board == Board::Normal ? 0x1E0123 : 0x170001, "zImage-2000")},
        {"rd.bin", PatternBytes(board == Board::Normal ? 0x280000 - 5 : 0x200000 - 5, "rd-2000")},
    };
    if (board == Board::Normal) package["AllLib.tgz"] = PatternBytes(0x150000, "AllLib-2000");
    return package;
}

// The name of a partition's FIS record (the boot loader's own), its device on the board and
// its image file in a package.
struct Row {
    const char* name;
    const char* device;
    const char* file;
};
std::vector<Row> Rows(Board board) {
    if (board == Board::Junior) {
        return {{"RedBoot", "mtd0", "RedBoot.msys"},
                {"zImage", "mtd1", "zImage"},
                {"rd.gz", "mtd2", "rd.bin"},
                {"vendor", "mtd3", "vendor"},
                {"RedBoot config", "mtd4", "RedBoot Config"},
                {"FIS directory", "mtd5", "FIS Directory"}};
    }
    return {{"RedBoot", "mtd0", "RedBoot.msys"},
            {"zImage", "mtd1", "zImage"},
            {"rd.gz", "mtd2", "rd.bin"},
            {"AllLib.tgz", "mtd3", "AllLib.tgz"},
            {"vendor", "mtd4", "vendor"},
            {"kivocfg", "mtd5", "kivocfg"},
            {"RedBoot config", "mtd6", "RedBoot Config"},
            {"FIS directory", "mtd7", "FIS Directory"}};
}

const FisEntry& Record(const std::vector<FisEntry>& table, const std::string& name) {
    const auto found =
        std::find_if(table.begin(), table.end(), [&](const FisEntry& e) { return e.name == name; });
    if (found == table.end()) throw std::runtime_error("no FIS record " + name);
    return *found;
}

bool SameRecord(const FisEntry& a, const FisEntry& b) {
    return a.name == b.name && a.flashBase == b.flashBase && a.size == b.size &&
           a.dataLength == b.dataLength && a.memBase == b.memBase && a.entryPoint == b.entryPoint;
}

// One appliance with the installed flash and a package, and what the flash was before the run.
class FlashUpdate {
  public:
    explicit FlashUpdate(Board board, const Package& package, FlashSpec flash = {},
                         const std::string& packageDir = kPackage)
        : packageDir_(packageDir), appliance_(Options(board, std::move(flash))) {
        kivo::sim::PackageSpec spec;
        spec.images = package;
        spec.hda1.reset();
        kivo::sim::BuildPackage(appliance_, packageDir_, spec);
        imageBefore_ = appliance_.Flash().Image();
        fisBefore_ = appliance_.Flash().FisTable();
        windowsBefore_ = appliance_.Flash().Status().windows;
        for (const auto& row : Rows(board)) {
            contentsBefore_[row.name] = appliance_.Flash().Contents(row.device);
        }
    }

    RunResult Run(std::vector<std::string> options = {"-r", "/volume1"}) {
        std::vector<std::string> argv = {packageDir_ + "/updater"};
        argv.insert(argv.end(), options.begin(), options.end());
        return appliance_.Run(argv);
    }

    // Runs the updater and samples the progress file while it works. Every flash read and
    // write takes a millisecond at the least: the backup or the writing of a small partition
    // would otherwise pass in less time than a sample takes on a busy machine.
    RunResult RunSamplingProgress(std::vector<std::string>& samples) {
        appliance_.Flash().Control("pace read 1000");
        appliance_.Flash().Control("pace write 1000");
        const auto run = appliance_.Start({packageDir_ + "/updater", "-r", "/volume1"});
        for (;;) {
            const auto done = appliance_.TryWait(run);
            if (!appliance_.Exists("/tmp/update.progress")) continue;
            std::string record = appliance_.ReadFile("/tmp/update.progress");
            record = record.substr(0, record.find(' '));
            if (!record.empty() && (samples.empty() || samples.back() != record)) {
                samples.push_back(record);
            }
            if (done) {
                appliance_.Flash().Control("pace read 0");
                appliance_.Flash().Control("pace write 0");
                return *done;
            }
        }
    }

    // The flash and its directory are exactly as before the run.
    void ExpectFlashUnchanged() {
        EXPECT_TRUE(appliance_.Flash().Image() == imageBefore_) << appliance_.Flash().Map();
        const auto fis = appliance_.Flash().FisTable();
        ASSERT_EQ(fis.size(), fisBefore_.size());
        for (std::size_t i = 0; i < fis.size(); ++i) {
            EXPECT_TRUE(SameRecord(fis[i], fisBefore_[i])) << fis[i].name;
        }
        const auto windows = appliance_.Flash().Status().windows;
        ASSERT_EQ(windows.size(), windowsBefore_.size());
        for (std::size_t i = 0; i < windows.size(); ++i) {
            EXPECT_EQ(windows[i].base, windowsBefore_[i].base) << windows[i].device;
            EXPECT_EQ(windows[i].size, windowsBefore_[i].size) << windows[i].device;
        }
    }

    // The partition holds the image followed by erased bytes, and its record says so; its place
    // in flash is the one it had.
    void ExpectWritten(const Row& row, const Bytes& image) {
        SCOPED_TRACE(row.name);
        const FisEntry& before = Record(fisBefore_, row.name);
        const auto table = appliance_.Flash().FisTable();
        const FisEntry& after = Record(table, row.name);
        EXPECT_EQ(after.flashBase, before.flashBase);
        EXPECT_EQ(after.size, before.size);
        EXPECT_EQ(after.dataLength, image.size());
        EXPECT_TRUE(appliance_.Flash().Contents(row.device) == Padded(image, before.size));
    }

    // The partition and its record are as before; the directory's own content changes with the
    // records of the others.
    void ExpectUntouched(const Row& row) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(SameRecord(Record(appliance_.Flash().FisTable(), row.name),
                               Record(fisBefore_, row.name)));
        if (std::string(row.name) == "FIS directory") return;
        EXPECT_TRUE(appliance_.Flash().Contents(row.device) == contentsBefore_[row.name]);
    }

    std::string Progress() {
        const std::string record = appliance_.ReadFile("/tmp/update.progress");
        return record.substr(0, record.find(' '));
    }

    Appliance& appliance() { return appliance_; }
    const std::string& packageDir() const { return packageDir_; }
    const Bytes& ContentsBefore(const std::string& name) { return contentsBefore_[name]; }

  private:
    static ApplianceOptions Options(Board board, FlashSpec flash) {
        ApplianceOptions options;
        options.flash = flash.partitions.empty()
                            ? kivo::sim::StandardFlash(board, InstalledContents(board))
                            : std::move(flash);
        if (board == Board::Junior) {
            options.files["/etc.defaults/kivoinfo.conf"] =
                "unique=\"kivo_ppc_nas1100_junior\"\ncompany_title=\"Kivo\"\n";
        }
        return options;
    }

    std::string packageDir_;
    Appliance appliance_;
    Bytes imageBefore_;
    std::vector<FisEntry> fisBefore_;
    std::vector<kivo::sim::FlashWindowState> windowsBefore_;
    std::map<std::string, Bytes> contentsBefore_;
};

// Progress records a run may show, in the order it shows them: a sample of them must keep that
// order. Backups report 30, then 5 more per partition while that stays below 60 (the normal
// board's 8 partitions take smaller steps); writing moves from 60 to 100.
void ExpectProgressInOrder(const std::vector<std::string>& samples, int partitions) {
    std::vector<std::string> order = {"A:0:", "A:10:", "P:0:", "P:10:", "P:20:"};
    const std::vector<int> backup = partitions == 8
                                        ? std::vector<int>{30, 33, 37, 41, 45, 48, 52, 56}
                                        : std::vector<int>{30, 35, 40, 45, 50, 55};
    for (const int value : backup) order.push_back("P:" + std::to_string(value) + ":");
    for (int value = 60; value <= 100; ++value) order.push_back("P:" + std::to_string(value) + ":");
    for (const char* last : {"C:0:", "C:100:", "R:0:"}) order.emplace_back(last);
    std::size_t next = 0;
    for (const auto& sample : samples) {
        const auto at =
            std::find(order.begin() + static_cast<std::ptrdiff_t>(next), order.end(), sample);
        ASSERT_NE(at, order.end())
            << "progress " << sample << " out of order in " << testing::PrintToString(samples);
        next = static_cast<std::size_t>(at - order.begin());
    }
    const auto seen = [&](int low, int high) {
        return std::count_if(samples.begin(), samples.end(), [&](const std::string& s) {
            if (s[0] != 'P') return false;
            const int value = std::stoi(s.substr(2));
            return value >= low && value <= high;
        });
    };
    EXPECT_GT(seen(30, 55), 0) << "no backup progress seen";
    EXPECT_GT(seen(61, 99), 0) << "no write progress seen";
    EXPECT_EQ(samples.back(), "R:0:");
}

class FullUpdate : public ::testing::TestWithParam<Board> {};

TEST_P(FullUpdate, BacksUpEveryPartitionAndRewritesThoseThePackageCarries) {
    const Board board = GetParam();
    const Package images = NewImages(board);
    Package package = images;
    package["RedBoot.msys"] = InstalledContents(board)["RedBoot"];  // the same boot loader
    FlashUpdate update(board, package);
    std::vector<std::string> progress;
    const RunResult result = update.RunSamplingProgress(progress);
    ASSERT_EQ(result.status, 0) << result.Describe() << update.appliance().Flash().Map();

    const auto rows = Rows(board);
    for (const auto& row : rows) {
        const auto image = images.find(row.file);
        if (image != images.end()) {
            update.ExpectWritten(row, image->second);
        } else {
            update.ExpectUntouched(row);
        }
    }
    ExpectProgressInOrder(progress, static_cast<int>(rows.size()));
    EXPECT_EQ(update.Progress(), "R:0:");
    EXPECT_FALSE(update.appliance().Exists(std::string(kPackage) + "/b@ckup"));

    Appliance& appliance = update.appliance();
    const auto backups = appliance.LogMatching("UPDTBackupOldPartition(");
    ASSERT_EQ(backups.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_THAT(
            backups[i],
            MatchesRegex(std::string(".*command=\\[/bin/dd if=\"/dev/") + rows[i].device +
                         "\" of=\"/volume1/upd@te/b@ckup/mtd_" + rows[i].name + "\" bs=16384\\]"));
    }
    EXPECT_THAT(appliance.LogMatching("Skipping"),
                ElementsAre("Skipping RedBoot.msys due to the checksum matches"));
    std::vector<std::string> finished = {"UPDTDoPatch: Finish updating [zImage]",
                                         "UPDTDoPatch: Finish updating [rd.gz]"};
    if (board == Board::Normal) finished.emplace_back("UPDTDoPatch: Finish updating [AllLib.tgz]");
    EXPECT_EQ(appliance.LogMatching("Finish updating"), finished);
    EXPECT_THAT(appliance.LogMatching("skip updating [RedBoot]"), testing::SizeIs(1));
    EXPECT_THAT(appliance.LogMatching("skip bootloader update"),
                ElementsAre(MatchesRegex("boot_loader_hook:[0-9]+ KIVORedBootUpdCheckAndApply"
                                         "\\([0-9]+\\):No uboot_do_upd.sh, skip bootloader "
                                         "update")));
    // The appliance's kernel granted the buffer: reserved before the flash work, released at the
    // end, every argument given.
    EXPECT_THAT(appliance.LogMatching("mtd driver buffer"), IsEmpty());
    const auto calls = appliance.MtdBufferCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args, (std::vector<std::uint64_t>{1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(calls[1].args, (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(calls[0].error + calls[1].error, 0);
    EXPECT_THAT(appliance.LogMatching("Congratulation"), testing::SizeIs(1));
}

INSTANTIATE_TEST_SUITE_P(Boards, FullUpdate, ::testing::Values(Board::Normal, Board::Junior),
                         [](const ::testing::TestParamInfo<Board>& board) {
                             return board.param == Board::Normal ? "Normal" : "Junior";
                         });

// A package the analysis refuses (here: without its VERSION file) never reaches the flash.
TEST(FlashUpdateRun, DefaultModeStopsAtTheAnalysis) {
    FlashUpdate update(Board::Normal, NewImages(Board::Normal));
    update.appliance().Remove(std::string(kPackage) + "/VERSION");
    const RunResult result = update.Run({});
    EXPECT_EQ(result.status, 7) << result.Describe();
    EXPECT_EQ(update.Progress(), "A:-7:");
    EXPECT_THAT(update.appliance().LogMatching("the file [/volume1/upd@te/VERSION]"),
                testing::SizeIs(1));
    update.ExpectFlashUnchanged();
    for (const auto& window : update.appliance().Flash().Status().windows) {
        EXPECT_EQ(window.erases, 0u) << window.device;
    }
}

TEST(FlashUpdateRun, BootLoaderThatDiffersIsRewritten) {
    Package package = NewImages(Board::Normal);
    Bytes bootLoader = InstalledContents(Board::Normal)["RedBoot"];
    bootLoader[0x12345] ^= 0x01;
    package["RedBoot.msys"] = bootLoader;
    FlashUpdate update(Board::Normal, package);
    const RunResult result = update.Run();
    ASSERT_EQ(result.status, 0) << result.Describe();
    update.ExpectWritten(Rows(Board::Normal)[0], bootLoader);
    EXPECT_THAT(update.appliance().LogMatching("Skipping"), IsEmpty());
    EXPECT_THAT(update.appliance().LogMatching("Finish updating [RedBoot]"), testing::SizeIs(1));
}

// Flash whose blocks start locked: every partition is unlocked before it is erased, also by the
// rollback for partitions the failed run never reached. The directory's own block is unlocked
// beforehand: its records are rewritten by the driver, which the engine leaves to it.
TEST(FlashUpdateRun, LockedFlashIsUnlockedBeforeErasing) {
    auto flash = kivo::sim::StandardFlash(Board::Normal, InstalledContents(Board::Normal));
    flash.locked = true;
    const auto unlockDirectory = [](FlashUpdate& update) {
        const RunResult unlocked =
            update.appliance().Run({"/.sim/bin/simtool", "mtd", "unlock", "/dev/mtd7"});
        ASSERT_EQ(unlocked.status, 0) << unlocked.Describe();
    };
    {
        const Package images = NewImages(Board::Normal);
        FlashUpdate update(Board::Normal, images, flash);
        unlockDirectory(update);
        const RunResult result = update.Run();
        ASSERT_EQ(result.status, 0) << result.Describe();
        update.ExpectWritten(Rows(Board::Normal)[3], images.at("AllLib.tgz"));
    }
    FlashUpdate update(Board::Normal, NewImages(Board::Normal), flash);
    unlockDirectory(update);
    for (const char* nth : {"1", "2", "3"}) {
        update.appliance().Flash().Control(std::string("fail mtd1 erase once nth=") + nth);
    }
    const RunResult result = update.Run();
    EXPECT_EQ(result.status, 20) << result.Describe();
    EXPECT_THAT(update.appliance().LogMatching("UPDTRollBack() fail"), IsEmpty());
    update.ExpectFlashUnchanged();
}

TEST(FlashUpdateRun, GroupUpdateWritesWithoutBackup) {
    const Package images = NewImages(Board::Normal);
    FlashUpdate update(Board::Normal, images);
    const RunResult result = update.Run({"-g"});
    ASSERT_EQ(result.status, 0) << result.Describe();
    update.ExpectWritten(Rows(Board::Normal)[1], images.at("zImage"));
    update.ExpectWritten(Rows(Board::Normal)[3], images.at("AllLib.tgz"));
    update.ExpectUntouched(Rows(Board::Normal)[0]);  // no boot loader image in the package
    EXPECT_THAT(update.appliance().LogMatching("UPDTBackupOldPartition"), IsEmpty());
    EXPECT_FALSE(update.appliance().Exists(std::string(kPackage) + "/b@ckup"));
    EXPECT_EQ(update.Progress(), "R:0:");
}

// The worked resize example on the normal board: the kernel needs one block more than its
// partition, the ramdisk has two to spare and gives one; the boot loader, with three spare, never
// gives. The kernel grows in place, the ramdisk moves up one block and shrinks by one.
TEST(FlashUpdateRun, KernelGrowsIntoTheRamdiskPartition) {
    auto installed = InstalledContents(Board::Normal);
    installed["RedBoot"] = PatternBytes(0x8000, "RedBoot-small");
    const Bytes kernel = PatternBytes(0x200000 + 0x8000, "zImage-big");  // 33 blocks of 32
    const Bytes ramdisk = PatternBytes(0x2E0000 - 0x100, "rd-46");       // 46 blocks of 48
    const Bytes library = PatternBytes(0x170000 - 0x10, "AllLib-23");    // 23 blocks of 24
    const Package package = {{"zImage", kernel}, {"rd.bin", ramdisk}, {"AllLib.tgz", library}};
    FlashUpdate update(Board::Normal, package, kivo::sim::StandardFlash(Board::Normal, installed));
    const auto fisBefore = update.appliance().Flash().FisTable();
    const RunResult result = update.Run();
    ASSERT_EQ(result.status, 0) << result.Describe() << update.appliance().Flash().Map();

    auto& flash = update.appliance().Flash();
    const auto fis = flash.FisTable();
    const FisEntry& zImageBefore = Record(fisBefore, "zImage");
    const FisEntry& rdBefore = Record(fisBefore, "rd.gz");
    const FisEntry& zImage = Record(fis, "zImage");
    const FisEntry& rd = Record(fis, "rd.gz");
    EXPECT_EQ(zImage.flashBase, zImageBefore.flashBase);
    EXPECT_EQ(zImage.size, zImageBefore.size + kBlock);
    EXPECT_EQ(zImage.dataLength, kernel.size());
    EXPECT_EQ(rd.flashBase, rdBefore.flashBase + kBlock);
    EXPECT_EQ(rd.size, rdBefore.size - kBlock);
    EXPECT_EQ(rd.dataLength, ramdisk.size());
    const FisEntry& lib = Record(fis, "AllLib.tgz");
    EXPECT_EQ(lib.flashBase, Record(fisBefore, "AllLib.tgz").flashBase);
    EXPECT_EQ(lib.size, Record(fisBefore, "AllLib.tgz").size);

    const auto status = flash.Status();
    EXPECT_EQ(status.Window("mtd1").size, zImage.size);
    EXPECT_EQ(status.Window("mtd2").base, rd.flashBase);
    EXPECT_TRUE(flash.Contents("mtd1") == Padded(kernel, zImage.size));
    EXPECT_TRUE(flash.Contents("mtd2") == Padded(ramdisk, rd.size));
    EXPECT_TRUE(flash.Contents("mtd3") == Padded(library, lib.size));
    // The neighbours are intact.
    for (const auto& row : Rows(Board::Normal)) {
        if (std::string(row.name) == "zImage" || std::string(row.name) == "rd.gz" ||
            std::string(row.name) == "AllLib.tgz") {
            continue;
        }
        update.ExpectUntouched(row);
    }
    EXPECT_THAT(update.appliance().LogMatching("NEED RESIZE"),
                ElementsAre(MatchesRegex("UPDTDoPatch\\([0-9]+\\): NEED RESIZE THE PARTITION")));
}

TEST(FlashUpdateRun, PlansThatCannotBeCarriedOutEraseNothing) {
    const struct {
        const char* what;
        Package package;
        const char* log;
    } cases[] = {
        {"no partition can give a block",
         {{"zImage", PatternBytes(0x200001, "z")},
          {"rd.bin", PatternBytes(0x300000, "r")},
          {"AllLib.tgz", PatternBytes(0x180000, "a")}},
         "ErrUPDTAdjustPartitionSize\\([0-9]+\\): negative balance"},
        {"images larger than the flash",  // 50 + 50 + 25 blocks of 124
         {{"zImage", PatternBytes(50 * kBlock, "z")},
          {"rd.bin", PatternBytes(50 * kBlock, "r")},
          {"AllLib.tgz", PatternBytes(25 * kBlock, "a")}},
         "UPDTInitPatchInfo\\([0-9]+\\): the binary size exceeds flash size limit\\(total = "
         "125\\)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate update(Board::Normal, c.package);
        const RunResult result = update.Run();
        EXPECT_EQ(result.status, 19) << result.Describe();
        EXPECT_EQ(update.Progress(), "P:-19:");
        EXPECT_THAT(update.appliance().LogMatching("("), Contains(MatchesRegex(c.log)));
        EXPECT_THAT(update.appliance().LogMatching("Try to Erase"), IsEmpty());
        for (const auto& window : update.appliance().Flash().Status().windows) {
            EXPECT_EQ(window.erases, 0u) << window.device;
            EXPECT_EQ(window.writes, 0u) << window.device;
        }
        update.ExpectFlashUnchanged();
    }
}

TEST(FlashUpdateRun, EraseThatFailsOnceIsRetried) {
    const Package images = NewImages(Board::Normal);
    FlashUpdate update(Board::Normal, images);
    update.appliance().Flash().Fail("mtd1", "erase", 1);
    const RunResult result = update.Run();
    ASSERT_EQ(result.status, 0) << result.Describe();
    EXPECT_THAT(update.appliance().LogMatching("Try to Erase MTD Partition(/dev/mtd1)"),
                ElementsAre(MatchesRegex("flash_writer:[0-9]+\\(UPDTDoPatch\\) Try to Erase MTD "
                                         "Partition\\(/dev/mtd1\\), \\[0/3\\]..."),
                            MatchesRegex(".*Try to Erase MTD Partition\\(/dev/mtd1\\), "
                                         "\\[1/3\\]...")));
    EXPECT_THAT(update.appliance().LogMatching("Could not erase MTD device"),
                ElementsAre("Could not erase MTD device: /dev/mtd1, errno = 5"));
    // The failed erase ends its attempt: nothing is written onto flash that was not erased.
    EXPECT_THAT(update.appliance().LogMatching("Try to Write MTD Partition(/dev/mtd1)"),
                ElementsAre(HasSubstr("Try to Write MTD Partition(/dev/mtd1), [1/3]...")));
    EXPECT_THAT(update.appliance().LogMatching("Finish updating [zImage]"), testing::SizeIs(1));
    update.ExpectWritten(Rows(Board::Normal)[1], images.at("zImage"));
    EXPECT_EQ(update.Progress(), "R:0:");
}

// Failures while writing: the update ends with error 20 and the rollback leaves every partition,
// its place and its directory record exactly as they were.
TEST(FlashUpdateRun, FailedWritingIsRolledBack) {
    const struct {
        const char* what;
        std::vector<std::string> faults;
        const char* log;  // regex of a line the failure leaves (the log drops line ends)
    } cases[] = {
        {"write fails three times",
         {"fail mtd1 write nth=1 once", "fail mtd1 write nth=2 once", "fail mtd1 write nth=3 once"},
         "flash_writer:[0-9]+\\(UPDTDoPatch\\) Try to Update \\[/dev/mtd1\\] 3 counts failed ..."},
        {"read-back differs",  // the backup's read sees the right byte, every later one not
         {"flip mtd2 0x2001 3 nth=2 always"},
         "flash_writer:[0-9]+\\(UPDTVerifyFile\\) compare file \\[/volume1/upd@te/rd.bin\\] vs "
         "\\[/dev/mtd2\\] error at offset 0x8192"},
        {"FIS entry rewrite fails",
         {"fail mtd7 fisentry nth=2 once"},
         "KIVOMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd7 by ioctl, errno = 5"},
        {"geometry request fails",
         {"fail mtd3 geometry nth=1 once"},
         "Failed to set the mtd info of /dev/mtd3 by ioctl, errno = 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FlashUpdate update(Board::Normal, NewImages(Board::Normal));
        for (const auto& fault : c.faults) update.appliance().Flash().Control(fault);
        const RunResult result = update.Run();
        EXPECT_EQ(result.status, 20) << result.Describe();
        EXPECT_EQ(update.Progress(), "P:-20:");
        EXPECT_THAT(update.appliance().LogMatching(""), Contains(MatchesRegex(c.log)));
        EXPECT_THAT(update.appliance().LogMatching("UPDTRollBack() fail"), IsEmpty());
        EXPECT_THAT(update.appliance().LogMatching("UPDTRollBack("),
                    Contains(HasSubstr("command=[/bin/dd if=\"/volume1/upd@te/b@ckup/mtd_zImage\" "
                                       "of=\"/dev/mtd1\" bs=131072]")));
        update.ExpectFlashUnchanged();
        EXPECT_FALSE(update.appliance().Exists(std::string(kPackage) + "/b@ckup"));
    }
}

// The ramdisk cannot be written at all: the update fails on it, and the rollback puts the kernel
// back, fails on the ramdisk it has just erased and still puts the library back. The ramdisk's
// backup is then the only copy of it: the backup directory stays, the logs and the message file
// say so, and writing the backup back by hand as the log describes gives the flash exactly as
// it was.
TEST(FlashUpdateRun, RollbackThatFailsOnItsSecondPartitionKeepsTheBackup) {
    FlashUpdate update(Board::Normal, NewImages(Board::Normal));
    Appliance& appliance = update.appliance();
    appliance.Flash().Fail("mtd2", "write", 1, true);
    const RunResult result = update.Run();
    EXPECT_EQ(result.status, 20) << result.Describe();
    EXPECT_EQ(update.Progress(), "P:-20:");

    const std::string backup = std::string(kPackage) + "/b@ckup";
    EXPECT_THAT(appliance.LogMatching("UPDTRollBack() fail"), testing::SizeIs(1));
    EXPECT_THAT(
        appliance.LogMatching("KIVOMTDErasePartition(/dev/mtd"),
        ElementsAre(HasSubstr("(/dev/mtd1)"), HasSubstr("(/dev/mtd2)"), HasSubstr("(/dev/mtd3)")));
    EXPECT_THAT(appliance.LogMatching("is not restored"),
                ElementsAre(MatchesRegex("UPDTRollBack\\([0-9]+\\): partition \\[rd.gz\\] is not "
                                         "restored")));
    // The rollback's dd failure reads as its command line does.
    EXPECT_THAT(appliance.LogMatching("failed to execute"),
                ElementsAre(HasSubstr("cmd=[/bin/dd if=\"" + std::string(kPackage) +
                                      "/b@ckup/mtd_rd.gz\" of=\"/dev/mtd2\" bs=131072], ret = 1")));
    EXPECT_THAT(appliance.LogMatching("the flash backup stays in"),
                ElementsAre(HasSubstr(
                    " the flash backup stays in /volume1/upd@te/b@ckup: write each "
                    "mtd_<partition> file back by hand, unlocking and erasing the partition "
                    "first, then \"/bin/dd if=/volume1/upd@te/b@ckup/mtd_<partition> "
                    "of=<its /dev/mtdN> bs=131072\"")));
    EXPECT_THAT(appliance.ReadFile("/var/log/kivoupdate.log"),
                HasSubstr("\tThe flash could not be restored. Its backup is kept in " + backup +
                          ": write each mtd_<partition> file back to its flash partition before "
                          "the system restarts.\n"));
    EXPECT_EQ(appliance.ReadFile("/tmp/update.message"),
              "extramsg=\"The update failed and the flash could not be restored. Do not restart "
              "the system: write each file mtd_<partition> of " +
                  backup + " back to its flash partition first.\"\n");
    for (const auto& row : Rows(Board::Normal)) {
        SCOPED_TRACE(row.name);
        const std::string file = backup + "/mtd_" + row.name;
        ASSERT_TRUE(appliance.Exists(file));
        const std::string kept = appliance.ReadFile(file);
        EXPECT_TRUE(Bytes(kept.begin(), kept.end()) == update.ContentsBefore(row.name));
    }
    // The kernel and the library are back, the ramdisk was erased and not rewritten.
    EXPECT_TRUE(appliance.Flash().Contents("mtd1") == update.ContentsBefore("zImage"));
    EXPECT_FALSE(appliance.Flash().Contents("mtd2") == update.ContentsBefore("rd.gz"));
    EXPECT_TRUE(appliance.Flash().Contents("mtd3") == update.ContentsBefore("AllLib.tgz"));

    // Recovery by hand, once the flash can be written again.
    appliance.Flash().Clear();
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"/.sim/bin/simtool", "mtd", "unlock", "/dev/mtd2"},
          std::vector<std::string>{"/.sim/bin/simtool", "mtd", "erase", "/dev/mtd2"},
          std::vector<std::string>{"/bin/dd", "if=" + backup + "/mtd_rd.gz", "of=/dev/mtd2",
                                   "bs=131072"}}) {
        const RunResult done = appliance.Run(step);
        ASSERT_EQ(done.status, 0) << done.Describe();
    }
    update.ExpectFlashUnchanged();
}

// The kernel grows by a block, so the ramdisk moves up; the ramdisk cannot be written, and the
// rollback then cannot erase the kernel partition. The rollback still gives every device the
// window it had before the run and restores what it can, so that writing each kept backup file
// back to its device, as the hint says, gives the flash exactly as it was.
TEST(FlashUpdateRun, RollbackThatFailsAfterAResizePutsEveryWindowBack) {
    Package package = NewImages(Board::Normal);
    package["zImage"] = PatternBytes(0x200000 + 1, "zImage-2000");
    FlashUpdate update(Board::Normal, package);
    Appliance& appliance = update.appliance();
    const auto windowsBefore = appliance.Flash().Status().windows;
    appliance.Flash().Control("fail mtd2 write always");
    appliance.Flash().Control("fail mtd1 erase nth=2 once");  // the rollback's erase
    const RunResult result = update.Run();
    EXPECT_EQ(result.status, 20) << result.Describe();
    EXPECT_THAT(appliance.LogMatching("NEED RESIZE"), testing::SizeIs(1));
    EXPECT_THAT(
        appliance.LogMatching("is not restored"),
        ElementsAre(HasSubstr("[zImage] is not restored"), HasSubstr("[rd.gz] is not restored")));
    EXPECT_TRUE(appliance.Flash().Contents("mtd3") == update.ContentsBefore("AllLib.tgz"));
    const auto windows = appliance.Flash().Status().windows;
    ASSERT_EQ(windows.size(), windowsBefore.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        EXPECT_EQ(windows[i].base, windowsBefore[i].base) << windows[i].device;
        EXPECT_EQ(windows[i].size, windowsBefore[i].size) << windows[i].device;
    }

    // The hint, followed for every file of the kept backup once the flash works again.
    appliance.Flash().Clear();
    const std::string backup = std::string(kPackage) + "/b@ckup";
    for (const auto& row : Rows(Board::Normal)) {
        SCOPED_TRACE(row.name);
        const std::string device = std::string("/dev/") + row.device;
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"/.sim/bin/simtool", "mtd", "unlock", device},
              std::vector<std::string>{"/.sim/bin/simtool", "mtd", "erase", device},
              std::vector<std::string>{"/bin/dd", "if=" + backup + "/mtd_" + row.name,
                                       "of=" + device, "bs=131072"}}) {
            const RunResult done = appliance.Run(step);
            ASSERT_EQ(done.status, 0) << done.Describe();
        }
    }
    update.ExpectFlashUnchanged();
}

// A backup that cannot be made stops the update before anything is erased: error 15, the flash
// as it was, no rollback, and the backup directory left for a look.
TEST(FlashUpdateRun, FailedBackupStopsTheUpdateWithTheFlashUntouched) {
    FlashUpdate update(Board::Normal, NewImages(Board::Normal));
    Appliance& appliance = update.appliance();
    appliance.Flash().Control("fail mtd3 read always");  // read only by the backup
    const RunResult result = update.Run();
    EXPECT_EQ(result.status, 15) << result.Describe();
    EXPECT_EQ(update.Progress(), "P:-15:");
    EXPECT_THAT(appliance.LogMatching("fail to backup old patch info"), testing::SizeIs(1));
    EXPECT_THAT(
        appliance.LogMatching("failed to execute"),
        ElementsAre(HasSubstr("cmd=[/bin/dd if=\"/dev/mtd3\" of=\"" + std::string(kPackage) +
                              "/b@ckup/mtd_AllLib.tgz\" bs=16384]")));
    EXPECT_THAT(appliance.LogMatching("Try to Erase"), IsEmpty());
    EXPECT_THAT(appliance.LogMatching("UPDTRollBack"), IsEmpty());
    for (const auto& window : appliance.Flash().Status().windows) {
        EXPECT_EQ(window.erases, 0u) << window.device;
        EXPECT_EQ(window.writes, 0u) << window.device;
    }
    update.ExpectFlashUnchanged();
    EXPECT_TRUE(appliance.Exists(std::string(kPackage) + "/b@ckup/mtd_zImage"));
}

// The backup a failed rollback kept is the only copy of the partitions it holds: an update
// retried from the same package directory moves it aside before it backs up the flash again.
TEST(FlashUpdateRun, RetriedUpdateMovesTheKeptBackupAsideAndKeepsItWhole) {
    FlashUpdate update(Board::Normal, NewImages(Board::Normal));
    Appliance& appliance = update.appliance();
    appliance.Flash().Fail("mtd2", "write", 1, true);
    ASSERT_EQ(update.Run().status, 20);
    const std::string backup = std::string(kPackage) + "/b@ckup";
    ASSERT_THAT(appliance.ReadFile(backup + "/RESTORE_BY_HAND"),
                HasSubstr("The flash could not be restored."));

    appliance.Flash().Clear();
    const RunResult retried = update.Run();
    EXPECT_EQ(retried.status, 0) << retried.Describe();
    EXPECT_EQ(update.Progress(), "R:0:");
    EXPECT_THAT(appliance.LogMatching("the backup kept by a failed rollback is now"),
                ElementsAre(HasSubstr("is now " + backup + ".1")));
    EXPECT_FALSE(appliance.Exists(backup));  // the retried run's own backup, removed on success
    EXPECT_TRUE(appliance.Exists(backup + ".1/RESTORE_BY_HAND"));
    for (const auto& row : Rows(Board::Normal)) {
        SCOPED_TRACE(row.name);
        const std::string kept = appliance.ReadFile(backup + ".1/mtd_" + row.name);
        EXPECT_TRUE(Bytes(kept.begin(), kept.end()) == update.ContentsBefore(row.name));
    }
}

// The appliance's kernel without the buffer call lets the update go on; a driver that refuses
// the buffer stops it before the flash is touched. The launcher's answer takes the place of the
// simulated kernel's.
TEST(FlashUpdateRun, BufferCallMissingGoesOnRefusedStopsBeforeTheFlash) {
    const struct {
        const char* error;
        int status;
        const char* progress;
        const char* logged;
    } cases[] = {
        {"ENOSYS", 0, "R:0:", "error = 38, Function not implemented"},
        {"EPERM", 23, "A:-23:", "error = 1, Operation not permitted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        FlashUpdate update(Board::Normal, NewImages(Board::Normal));
        const RunResult result =
            update.appliance().Run({"/.sim/bin/seccomp-errno", "--errno", c.error, "--",
                                    std::string(kPackage) + "/updater", "-r", "/volume1"});
        EXPECT_EQ(result.status, c.status) << result.Describe();
        EXPECT_EQ(update.Progress(), c.progress);
        EXPECT_THAT(update.appliance().LogMatching("mtd driver buffer"),
                    ElementsAre(HasSubstr(c.logged), HasSubstr(c.logged)));
        EXPECT_TRUE(update.appliance().MtdBufferCalls().empty());
        if (c.status == 0) {
            EXPECT_FALSE(update.appliance().Exists("/tmp/update.message"));
            continue;
        }
        EXPECT_EQ(update.appliance().ReadFile("/tmp/update.message"),
                  "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
        update.ExpectFlashUnchanged();
    }
}

TEST(FlashUpdateRun, BootLoaderScriptThatFailsLetsTheUpdateGoOn) {
    FlashUpdate update(Board::Normal, NewImages(Board::Normal));
    update.appliance().WriteFile(std::string(kPackage) + "/uboot_do_upd.sh",
                                 "pwd > /tmp/uboot.ran\nexit 1\n");
    const RunResult result = update.Run();
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(update.appliance().ReadFile("/tmp/uboot.ran"), std::string(kPackage) + "\n");
    EXPECT_THAT(update.appliance().LogMatching("skip bootloader"), IsEmpty());
    EXPECT_EQ(update.Progress(), "R:0:");
}

// Outside values never reach a shell as code: a package directory with shell syntax in its name
// is used as a plain name, a partition name read from flash is only ever a known name.
TEST(FlashUpdateRun, ShellSyntaxInNamesRunsNothing) {
    for (const std::string directory :
         {"/volume1/a b;touch /tmp/canary;", "/volume1/$(touch /tmp/canary)",
          "/volume1/it's \"`touch /tmp/canary`\""}) {
        SCOPED_TRACE(directory);
        const Package images = NewImages(Board::Normal);
        FlashUpdate update(Board::Normal, images, {}, directory);
        const RunResult result = update.Run();
        EXPECT_EQ(result.status, 0) << result.Describe();
        update.ExpectWritten(Rows(Board::Normal)[2], images.at("rd.bin"));
        EXPECT_FALSE(update.appliance().Exists("/tmp/canary"));
        EXPECT_FALSE(update.appliance().Exists(directory + "/b@ckup"));
    }

    // The odd record takes the last block of kivocfg, so that it lies inside the flash.
    auto flash = kivo::sim::StandardFlash(Board::Normal, InstalledContents(Board::Normal));
    const auto kivocfg = std::find_if(flash.partitions.begin(), flash.partitions.end(),
                                      [](const auto& p) { return p.name == "kivocfg"; });
    kivocfg->size -= kBlock;
    kivo::sim::FlashPartition odd;
    odd.name = "x;touch /tmp/c";
    odd.size = kBlock;
    odd.base = kivocfg->base + kivocfg->size;
    odd.data = PatternBytes(100, "odd");
    flash.partitions.insert(kivocfg + 1, odd);
    FlashUpdate update(Board::Normal, NewImages(Board::Normal), flash);
    const RunResult result = update.Run();
    EXPECT_EQ(result.status, 15) << result.Describe();
    EXPECT_THAT(update.appliance().LogMatching("unknown partition name"),
                Contains(HasSubstr("[x;touch /tmp/c]")));
    EXPECT_FALSE(update.appliance().Exists("/tmp/c"));
    update.ExpectFlashUnchanged();
}

}  // namespace
