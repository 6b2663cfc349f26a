// The flash chip model and the chip images, in-process: what the end-to-end tests cannot
// reach easily (byte layout of the records, refused specs, exact accounting at the edges).
#include "flashsim/flash_chip.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>

#include "flash/partition_model.h"
#include "flashsim/flash_layout.h"

namespace {

using kivo::sim::Board;
using kivo::sim::FisEntry;
using kivo::sim::FlashChip;
using kivo::sim::FlashSpec;
using kivo::sim::FlashWindow;

// 64 KiB, the smallest piece that can be erased. The four-block chip further down spans 4 *
// 0x10000 = 0x40000 bytes, so from 0xFFFC0000 it ends exactly at 4 GiB.
constexpr std::uint32_t kBlock = 0x10000;

// Request takes its argument as raw bytes, so the record is copied in the host's own layout,
// padding included. Record must be trivially copyable.
template <typename Record>
std::vector<std::uint8_t> Pack(const Record& record) {
    std::vector<std::uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

TEST(FlashImage, FisRecordsAreBigEndianWhateverTheHost) {
    // The five numbers together spell the byte values 1 to 20 in order, so a swapped or
    // little-endian field puts a wrong value at a known offset.
    const FisEntry entry{"zImage", 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10, 0x11121314};
    const auto record = kivo::sim::EncodeFisRecord(entry);
    ASSERT_EQ(record.size(), 256u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.data())), "zImage");
    EXPECT_EQ(record[15], 0);
    // Byte 16 must be 1 and byte 35 must be 20, which pins the field order: flash base, memory
    // base, size, entry point, data length.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(record[16 + i], i + 1) << i;
    EXPECT_TRUE(std::all_of(record.begin() + 36, record.end(), [](auto b) { return b == 0; }));

    std::vector<std::uint8_t> directory = record;
    directory.insert(directory.end(), 256, 0xFF);  // the end of the directory
    // A valid record behind the end mark: a decoder that skipped the mark and went on would return
    // two entries.
    directory.insert(directory.end(), record.begin(), record.end());
    const auto decoded = kivo::sim::DecodeFisDirectory(directory);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].name, "zImage");
    EXPECT_EQ(decoded[0].flashBase, 0x01020304u);
    EXPECT_EQ(decoded[0].memBase, 0x05060708u);
    EXPECT_EQ(decoded[0].size, 0x090A0B0Cu);
    EXPECT_EQ(decoded[0].entryPoint, 0x0D0E0F10u);
    EXPECT_EQ(decoded[0].dataLength, 0x11121314u);
}

TEST(FlashImage, StandardLayoutsFillTheChipUpToTheTopOfTheAddressSpace) {
    // Ending at 4 GiB, an 8 MiB chip starts at 0xFF800000 and a 4 MiB one at 0xFFC00000. The FIS
    // directory is the last device on both boards, so its number is one less than the device
    // count.
    const struct {
        Board board;
        std::uint32_t chipSize;
        const char* fisDevice;
        std::size_t devices;
    } cases[] = {{Board::Normal, 8u << 20, "mtd7", 8}, {Board::Junior, 4u << 20, "mtd5", 6}};
    for (const auto& c : cases) {
        FlashSpec spec = kivo::sim::StandardFlash(c.board, {{"zImage", {1, 2, 3}}});
        EXPECT_EQ(spec.chipSize, c.chipSize);
        // Summed in 64 bits, because the end of the chip is 2^32 and a 32-bit sum would wrap to 0.
        EXPECT_EQ(std::uint64_t{spec.chipBase} + spec.chipSize, 1ull << 32);
        std::uint64_t next = spec.chipBase;
        for (const auto& partition : spec.partitions) {
            // Each partition must start where the one before it ended, which rules out both gaps
            // and overlaps.
            EXPECT_EQ(partition.base, next) << partition.name;
            next += partition.size;
        }
        const auto image = kivo::sim::BuildFlashImage(spec);
        // The windows come from the directory stored inside the image, so the image has to be
        // built first.
        const auto windows =
            kivo::sim::WindowsFromImage(c.board, image, spec.chipBase, spec.eraseBlock);
        const auto names = kivo::sim::BoardPartitionNames(c.board);
        ASSERT_EQ(windows.size(), c.devices);
        for (std::size_t n = 0; n < windows.size(); ++n) {
            // Device numbers follow the board's own name list. Looking the partition up by name,
            // without regard to case, keeps the check independent of the order and spelling in the
            // spec.
            const auto& partition = *std::find_if(
                spec.partitions.begin(), spec.partitions.end(),
                [&](const auto& p) { return strcasecmp(p.name.c_str(), names[n].c_str()) == 0; });
            EXPECT_EQ(windows[n].device, "mtd" + std::to_string(n));
            EXPECT_EQ(windows[n].base, partition.base) << names[n];
            EXPECT_EQ(windows[n].size, partition.size) << names[n];
        }
        // The digits after "mtd" are the index into the name list: "mtd7" gives names[7].
        EXPECT_EQ(names[std::stoul(std::string(c.fisDevice).substr(3))], "FIS Directory");
        // The directory lists every partition in flash order with its data length.
        const auto fis = kivo::sim::DecodeFisDirectory(
            std::span(image).subspan(spec.partitions.back().base - spec.chipBase));
        ASSERT_EQ(fis.size(), spec.partitions.size());
        EXPECT_EQ(fis[1].name, "zImage");
        EXPECT_EQ(fis[1].dataLength, 3u);
        // A flash address less the chip base is an offset into the image. The third data byte is
        // 3, and the byte after the data is still erased.
        EXPECT_EQ(image[fis[1].flashBase - spec.chipBase + 2], 3);
        EXPECT_EQ(image[fis[1].flashBase - spec.chipBase + 3], 0xFF);
    }
}

TEST(FlashImage, ReadingABoardTableLeavesTheEnginesWorkingTablesAlone) {
    KIVOFlashSelectBoard(KIVO_BOARD_JUNIOR);
    // A marker in the engine's global table. It must still be there after the other board's table
    // has been read.
    gPatchInfo[1].datalen = 1234;
    const auto normal = kivo::sim::BoardTable(Board::Normal);
    // Eight entries although Junior, with six, is the selected board: the table depends on the
    // argument and not on the selection.
    ASSERT_EQ(normal.size(), 8u);
    EXPECT_EQ(normal[2].name, "rd.gz");
    EXPECT_EQ(normal[2].file, "rd.bin");
    EXPECT_EQ(normal[7].device, "/dev/mtd7");
    EXPECT_EQ(gnPartitionCount, 6);
    EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd5");
    EXPECT_EQ(gPatchInfo[1].datalen, 1234u);
    EXPECT_STREQ(gMtdDevices[5].device, "/dev/mtd5");
    // Entry 6 is the first one past Junior's six devices, so its null name shows that no Normal
    // device was left behind.
    EXPECT_EQ(gMtdDevices[6].name, nullptr);
}

TEST(FlashImage, RefusesSpecsThatNoChipCouldHold) {
    const auto standard = [] { return kivo::sim::StandardFlash(Board::Normal); };
    // Each change breaks one rule of an otherwise valid spec. For example, moving partition 0 down
    // a block puts it at 0xFF7F0000, below the chip base 0xFF800000, and "RedBootIsTooLong" has 16
    // characters, one more than allowed.
    const struct {
        const char* name;
        std::function<void(FlashSpec&)> change;
        const char* complaint;
    } cases[] = {
        {"outside the chip", [](FlashSpec& s) { s.partitions[0].base -= kBlock; }, "outside"},
        {"overlap", [](FlashSpec& s) { s.partitions[1].base -= kBlock; }, "overlaps"},
        {"unaligned", [](FlashSpec& s) { s.partitions[1].size += 1; }, "aligned"},
        {"too much data",
         [](FlashSpec& s) { s.partitions[4].data.assign(s.partitions[4].size + 1, 0); },
         "more data than room"},
        {"name too long", [](FlashSpec& s) { s.partitions[0].name = "RedBootIsTooLong"; },
         "1 to 15"},
        {"no FIS directory", [](FlashSpec& s) { s.partitions.pop_back(); }, "no FIS directory"},
        {"chip not in blocks", [](FlashSpec& s) { s.chipSize += 1; }, "erase block"},
        {"image of another size",
         [](FlashSpec& s) { s.image = std::vector<std::uint8_t>(100, 0xFF); }, "bytes, not"},
    };
    for (const auto& c : cases) {
        // A fresh spec for each case, so that one case's damage cannot cause the next one's
        // refusal.
        FlashSpec spec = standard();
        c.change(spec);
        try {
            (void)kivo::sim::BuildFlashImage(spec);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::invalid_argument& error) {
            // The text is checked as well as the type, so a spec refused for some other reason
            // does not pass.
            EXPECT_NE(std::string(error.what()).find(c.complaint), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
    // A fully erased chip has no directory: the search answers with an empty optional, while
    // deriving windows from it throws.
    const std::vector<std::uint8_t> blank(8u << 20, 0xFF);
    EXPECT_FALSE(kivo::sim::FindFisDirectory(blank, 0xFF800000, kBlock).has_value());
    EXPECT_THROW(kivo::sim::WindowsFromImage(Board::Normal, blank, 0xFF800000, kBlock),
                 std::invalid_argument);
}

TEST(FlashImage, Crc32AndPatternBytes) {
    const std::string check = "123456789";
    // 0xCBF43926 is the published check value of the common CRC-32 for these nine digits.
    EXPECT_EQ(kivo::sim::Crc32({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
              0xCBF43926u);
    EXPECT_EQ(kivo::sim::PatternBytes(1000, "a"), kivo::sim::PatternBytes(1000, "a"));
    // The bytes depend on the seed text, so contents made from different seeds can be told apart.
    EXPECT_NE(kivo::sim::PatternBytes(1000, "a"), kivo::sim::PatternBytes(1000, "b"));
    EXPECT_EQ(kivo::sim::PatternBytes(13, "a").size(), 13u);
}

// A 4-block chip with two 2-block windows.
class Chip : public ::testing::Test {
  protected:
    Chip() : image_(4 * kBlock, 0xFF) {}
    // The chip works on image_ itself and not on a copy. Tests can therefore prepare and inspect
    // the bytes directly, and image_ must outlive the chip.
    FlashChip Make(bool locked = false) {
        return FlashChip(image_, 0xFFFC0000, kBlock,
                         {FlashWindow{"mtd0", 0xFFFC0000, 2 * kBlock},
                          FlashWindow{"mtd1", 0xFFFE0000, 2 * kBlock}},
                         locked);
    }
    // Returns 0 or an errno value. The byte count comes back separately because a failing write
    // may already have programmed some bytes.
    int Write(FlashChip& chip, std::size_t window, std::uint64_t offset, std::size_t length,
              std::uint8_t value, std::size_t* written = nullptr) {
        std::vector<std::uint8_t> data(length, value);
        std::size_t done = 0;
        const int error = chip.Write(window, offset, data, done);
        if (written != nullptr) *written = done;
        return error;
    }
    // start counts from the beginning of the window, not of the chip: window 1 with start 0 erases
    // the chip's third block.
    int Erase(FlashChip& chip, std::size_t window, std::uint32_t start, std::uint32_t length) {
        std::vector<std::uint8_t> out;
        return chip.Request(window, MEMERASE, Pack(erase_info_user{start, length}), out);
    }
    std::vector<std::uint8_t> image_;
};

TEST_F(Chip, CountsFaultsPerDeviceFromTheirArming) {
    FlashChip chip = Make();
    ASSERT_EQ(chip.Control("fail mtd1 erase nth=2 always errno=EBUSY"), "");
    // This one counts erases on both devices, so its third is mtd1's second and the two faults
    // meet on the same call.
    ASSERT_EQ(chip.Control("fail * erase nth=3 once errno=ENXIO"), "");
    // Erases: mtd0 (any: 1), mtd1 (mtd1: 1, any: 2), mtd1 (mtd1: 2 fires), mtd0 (any: 4)
    EXPECT_EQ(Erase(chip, 0, 0, kBlock), 0);
    EXPECT_EQ(Erase(chip, 1, 0, kBlock), 0);
    EXPECT_EQ(Erase(chip, 1, 0, kBlock), EBUSY);  // both fire; the first armed one decides
    // The wildcard fault has used up its one shot, and the mtd1 fault does not look at mtd0.
    EXPECT_EQ(Erase(chip, 0, 0, kBlock), 0);
    EXPECT_EQ(Erase(chip, 1, 0, kBlock), EBUSY);
    const std::string status = chip.Status();
    EXPECT_NE(status.find("fail device=mtd1 op=erase nth=2 mode=always errno=EBUSY seen=3 fired=2"),
              std::string::npos)
        << status;
    // A fault that is spent goes on counting: five erases seen, one fired.
    EXPECT_NE(status.find("fail device=* op=erase nth=3 mode=once errno=ENXIO seen=5 fired=1"),
              std::string::npos)
        << status;
    // Failed erases count too, and an erase is not also entered under requests.
    EXPECT_NE(status.find("window mtd1 base=0xFFFE0000 size=0x00020000 reads=0 writes=0 "
                          "erases=3 requests=0"),
              std::string::npos)
        << status;
}

TEST_F(Chip, PowerGoesOffRightAfterTheLastAllowedByte) {
    FlashChip chip = Make();
    ASSERT_EQ(chip.Control("powercut 100"), "");
    std::size_t written = 0;
    // Exactly the allowed bytes: the write completes, then the power is gone.
    EXPECT_EQ(Write(chip, 0, 0, 100, 0x00, &written), 0);
    EXPECT_EQ(written, 100u);
    EXPECT_FALSE(chip.Powered());
    // Offset 100 is the first byte beyond the budget; it must be refused and stay erased.
    EXPECT_EQ(Write(chip, 0, 100, 1, 0x00), EIO);
    EXPECT_EQ(image_[100], 0xFF);
    ASSERT_EQ(chip.Control("poweron"), "");
    // A budget of 0 is the power gone at once: nothing is programmed or erased after it.
    ASSERT_EQ(chip.Control("powercut 0"), "");
    EXPECT_FALSE(chip.Powered());
    std::vector<std::uint8_t> out;
    const erase_info_user block{0, kBlock};
    EXPECT_EQ(chip.Request(0, MEMERASE, Pack(block), out), EIO);
    EXPECT_EQ(Write(chip, 0, 100, 10, 0x00, &written), EIO);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(image_[100], 0xFF);
    // The total survives switching the power back on and ignores refused writes. The newline keeps
    // 100 from matching a longer number such as 1000.
    EXPECT_NE(chip.Status().find("programmed 100\n"), std::string::npos);
}

TEST_F(Chip, RequestsNeedTheirWholeRecordAndUnknownOnesAreRefused) {
    FlashChip chip = Make();
    std::vector<std::uint8_t> out;
    // erase_info_user is two 32-bit fields, 8 bytes, so 7 is one too few.
    EXPECT_EQ(chip.Request(0, MEMERASE, std::vector<std::uint8_t>(7), out), EFAULT);
    EXPECT_EQ(chip.Request(0, KIVO_MTD_SET_FIS_ENTRY, std::vector<std::uint8_t>(27), out), EFAULT);
    // A genuine MTD request that this chip does not serve. The answer is ENOTTY even though the
    // argument is empty, not a complaint about its length.
    EXPECT_EQ(chip.Request(0, MEMGETBADBLOCK, {}, out), ENOTTY);
    EXPECT_EQ(chip.Request(0, MEMGETINFO, {}, out), 0);
    ASSERT_EQ(out.size(), sizeof(mtd_info_user));
    mtd_info_user info{};
    std::memcpy(&info, out.data(), sizeof info);
    // The size is that of the window, 0x20000, and not of the whole chip.
    EXPECT_EQ(info.size, 2 * kBlock);
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.type, MTD_NORFLASH);
}

TEST_F(Chip, FisEntryRewriteKeepsEveryOtherByteOfTheBlock) {
    // A directory of two records in mtd1, with bytes after the records that must survive.
    FisEntry first{"RedBoot", 0xFFFC0000, 0x100, 0x20000, 0x200, 0x1234};
    FisEntry second{kivo::sim::kFisDirectoryName, 0xFFFE0000, 0, 0x20000, 0, 0x200};
    auto records = kivo::sim::EncodeFisRecord(first);
    const auto more = kivo::sim::EncodeFisRecord(second);
    records.insert(records.end(), more.begin(), more.end());
    // The fields end at byte 36, so a record rebuilt from its decoded fields would lose this byte.
    records[40] = 0x5A;  // inside the first record's unused tail
    std::copy(records.begin(), records.end(), image_.begin() + 2 * kBlock);
    image_[2 * kBlock + 0x8000] = 0x42;
    const auto before = image_;
    FlashChip chip = Make();
    KIVO_FIS_ENTRY_UPDATE update{};
    // Spelled differently from the stored "RedBoot" to show that the match ignores case and that
    // the stored spelling is kept.
    std::strcpy(update.name, "redboot");
    update.flashBase = 0xFFFC0000;
    update.size = 0x10000;
    update.dataLength = 0x99;
    std::vector<std::uint8_t> out;
    ASSERT_EQ(chip.Request(1, KIVO_MTD_SET_FIS_ENTRY, Pack(update), out), 0);
    auto expected = before;
    const std::size_t record = 2 * kBlock;
    // Only size and data length differ from the old record: 0x10000 goes to bytes 24 to 27 and
    // 0x99 to bytes 32 to 35, high byte first. The flash base is rewritten with the value it had.
    const std::uint8_t size[] = {0x00, 0x01, 0x00, 0x00};
    const std::uint8_t length[] = {0x00, 0x00, 0x00, 0x99};
    std::copy(std::begin(size), std::end(size), expected.begin() + record + 24);
    std::copy(std::begin(length), std::end(length), expected.begin() + record + 32);
    // Comparing the whole chip also proves that the other window and the rest of the directory
    // block are unchanged.
    EXPECT_EQ(image_, expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image_[record])), "RedBoot");
}

}  // namespace
