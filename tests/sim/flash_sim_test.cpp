// The flash simulator through the real kernel path: programs inside the appliance open
// /dev/mtdN, issue MTD requests and read and write through FUSE, as the flash engine will.
#include <gtest/gtest.h>
#include <strings.h>

#include <array>
#include <sstream>

#include "sim/appliance.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::Board;
using kivo::sim::FisEntry;
using kivo::sim::FlashSpec;
using kivo::sim::PatternBytes;
using kivo::sim::RunOptions;
using kivo::sim::RunResult;
using kivo::sim::SimError;

// The erase block of both boards' chips; it matches the erasesize=0x00010000 that the devices
// report.
constexpr std::uint32_t kBlock = 0x10000;

// Program output and file contents arrive as strings. Building from iterators keeps zero bytes,
// which a C string would cut at.
std::string Bytes(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Where the host keeps /dev/fuse to root alone, an unprivileged appliance has no flash.
#define SKIP_WITHOUT_FLASH(appliance) \
    if (!(appliance).HasFlash()) GTEST_SKIP() << (appliance).SkipReasons().back()

// The installed images: every movable partition full of data up to its last block.
FlashSpec InstalledFlash(Board board = Board::Normal) {
    // The sizes matter to the tests. On the Normal board zImage fills 0x1F8000 of its 0x200000
    // bytes, so its last block is in use but the bytes from 0x1F8000 on stay erased. Tests write
    // at offset 0x1FF000 because of that.
    std::map<std::string, std::vector<std::uint8_t>> contents = {
        {"RedBoot", PatternBytes(0x30000, "RedBoot-1000")},
        {"zImage", PatternBytes(board == Board::Normal ? 0x1F8000 : 0x178000, "zImage-1000")},
        {"rd.gz", PatternBytes(0x200000, "rd-1000")},
        {"vendor", PatternBytes(0x100, "vendor")},
        {kivo::sim::kRedBootConfigName, PatternBytes(0x1000, "config")},
    };
    if (board == Board::Normal) contents["AllLib.tgz"] = PatternBytes(0x100000, "AllLib-1000");
    return kivo::sim::StandardFlash(board, contents);
}

// Takes the spec by value, so a caller that passes a named spec keeps its own and can still
// compare against it.
ApplianceOptions WithFlash(FlashSpec flash) {
    ApplianceOptions options;
    options.flash = std::move(flash);
    return options;
}

// What coreutils cksum prints for the bytes (POSIX CRC over the data and its length).
std::string PosixCksum(const std::vector<std::uint8_t>& bytes) {
    // The table holds the CRC of each possible top byte, so the sum below can take a whole byte at
    // a time. The polynomial is applied from the high bit down.
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        table[i] = c;
    }
    // The POSIX sum starts from 0 and is complemented at the end, unlike the common CRC-32, which
    // starts from all ones.
    std::uint32_t crc = 0;
    const auto add = [&](std::uint8_t b) { crc = (crc << 8) ^ table[(crc >> 24) ^ b]; };
    for (auto b : bytes) add(b);
    // The length is fed in after the data, low byte first and without leading zeros: 0x200000 adds
    // the bytes 00, 00, 20. Empty input adds nothing and gives 4294967295.
    for (std::uint64_t n = bytes.size(); n != 0; n >>= 8) add(static_cast<std::uint8_t>(n));
    return std::to_string(~crc) + " " + std::to_string(bytes.size());
}

// One simtool call; its answer line ("ok", "wrote N", "error EIO ...", "size=...").
std::string Tool(Appliance& appliance, const std::vector<std::string>& args,
                 const std::string& input = "") {
    std::vector<std::string> argv = {"/.sim/bin/simtool"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.input = input;
    // The exit status is not passed on, so a failed call is seen only through its answer text.
    const RunResult result = appliance.Run(argv, options);
    std::string out = result.out;
    // Removes one trailing newline, so answers can be compared as plain words.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// "error EIO" of "error EIO Input/output error"; the answer itself otherwise.
std::string Outcome(const std::string& answer) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (answer.rfind("error ", 0) != 0) return answer;
    // The search for a space begins at 6, just after "error ". In "error EIO Input/output error"
    // it finds position 9 and keeps "error EIO"; with no further space the whole answer is kept.
    return answer.substr(0, answer.find(' ', 6));
}

// Eight upper-case digits, as the simulator prints them, because the results are compared as text.
// With the prefix and the terminator that is 11 characters, which fits the buffer.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

TEST(FlashSimulator, EveryDeviceAnswersMemGetInfoWithItsWindow) {
    for (const Board board : {Board::Normal, Board::Junior}) {
        const FlashSpec spec = InstalledFlash(board);
        Appliance appliance(WithFlash(spec));
        // Skipping returns from the test body, so on such a host nothing after this line runs, the
        // second board included.
        SKIP_WITHOUT_FLASH(appliance);
        const auto names = kivo::sim::BoardPartitionNames(board);
        for (std::size_t n = 0; n < names.size(); ++n) {
            // names[n] is the partition behind device n. The spec is searched by name, ignoring
            // case, since its list is in flash order.
            const auto partition = std::find_if(
                spec.partitions.begin(), spec.partitions.end(),
                [&](const auto& p) { return strcasecmp(p.name.c_str(), names[n].c_str()) == 0; });
            // The iterator is dereferenced next, so a missing name has to stop the test here.
            ASSERT_NE(partition, spec.partitions.end());
            // type=3 is MTD_NORFLASH. Of the values in the answer only the size differs from one
            // device to the next.
            EXPECT_EQ(Tool(appliance, {"mtd", "info", "/dev/mtd" + std::to_string(n)}),
                      "size=" + Hex(partition->size) +
                          " erasesize=0x00010000 writesize=1 type=3 flags=0xC00")
                << names[n];
        }
        // Numbering starts at 0, so the count of names is the first number without a device.
        EXPECT_FALSE(appliance.Exists("/dev/mtd" + std::to_string(names.size())));
        EXPECT_EQ(appliance.Flash().FisDevice(), board == Board::Normal ? "mtd7" : "mtd5");
    }
}

TEST(FlashSimulator, DdAndCksumReadExactlyTheBytesTheSimulatorHolds) {
    Appliance appliance(WithFlash(InstalledFlash()));
    SKIP_WITHOUT_FLASH(appliance);
    for (const std::string device : {"mtd0", "mtd1", "mtd7"}) {
        // Taken from the simulator without going through a device, so it is an independent
        // reference for what dd and cksum read.
        const auto held = appliance.Flash().Contents(device);
        // The backup command of the flash engine.
        const RunResult backup =
            appliance.Run({"/bin/dd", "if=/dev/" + device, "of=/tmp/mtd_" + device, "bs=16384"});
        ASSERT_EQ(backup.status, 0) << backup.Describe();
        EXPECT_EQ(appliance.ReadFile("/tmp/mtd_" + device), Bytes(held)) << device;
        const RunResult cksum = appliance.Run({"/usr/bin/cksum", "/dev/" + device});
        // cksum prints the sum, the byte count and the name, so this line also checks that it read
        // the device to its exact end.
        EXPECT_EQ(cksum.out, PosixCksum(held) + " /dev/" + device + "\n");
    }
    // The restore command: dd opens the device with truncation, which a flash device ignores.
    const auto image = PatternBytes(0x24000, "restore");
    appliance.WriteFile("/tmp/image", Bytes(image));
    // Programming can only clear bits, so the old zImage must be erased before other data can be
    // written over it.
    ASSERT_EQ(Tool(appliance, {"mtd", "erase", "/dev/mtd1"}), "ok");
    const RunResult restore =
        appliance.Run({"/bin/dd", "if=/tmp/image", "of=/dev/mtd1", "bs=131072"});
    ASSERT_EQ(restore.status, 0) << restore.Describe();
    // 0x24000 bytes are one full dd block of 131072 and a partial one of 16384. Everything after
    // them must still be erased.
    auto expected = image;
    expected.resize(0x200000, 0xFF);
    EXPECT_EQ(appliance.Flash().Contents("mtd1"), expected);
    // 2097152 is 0x200000: the device keeps its full size after being opened with truncation. The
    // -L makes stat follow a link to what it points at.
    EXPECT_EQ(appliance.Run({"/bin/busybox", "stat", "-L", "-c", "%s", "/dev/mtd1"}).out,
              "2097152\n");
}

TEST(FlashSimulator, EraseSetsBlocksToFFAndWritesCanOnlyClearBits) {
    Appliance appliance(WithFlash(InstalledFlash()));
    SKIP_WITHOUT_FLASH(appliance);
    auto& flash = appliance.Flash();
    const auto before = flash.Contents("mtd2");
    // Offset 0x100 is not on a block boundary.
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "erase", "/dev/mtd2", "0x100", "0x10000"})),
              "error EINVAL");
    // Starts correctly but is one block longer than the device, 0x310000 against 0x300000.
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "erase", "/dev/mtd2", "0", "0x310000"})),
              "error EINVAL");
    // A refused range must erase nothing, not even the blocks that lie inside the device.
    EXPECT_EQ(flash.Contents("mtd2"), before);
    ASSERT_EQ(Tool(appliance, {"mtd", "erase", "/dev/mtd2", "0x10000", "0x20000"}), "ok");
    auto expected = before;
    // The range starts at 0x10000 and is 0x20000 long, which is blocks 1 and 2; block 0 and block
    // 3 onwards keep their data.
    std::fill(expected.begin() + kBlock, expected.begin() + 3 * kBlock, 0xFF);
    EXPECT_EQ(flash.Contents("mtd2"), expected);

    const std::string at = std::to_string(kBlock);
    EXPECT_EQ(Tool(appliance, {"mtd", "write", "/dev/mtd2", at}, "\x0F\x0F"), "wrote 2");
    // Writing the same value again needs no bit to go from 0 to 1, so it succeeds without an
    // erase.
    EXPECT_EQ(Tool(appliance, {"mtd", "write", "/dev/mtd2", at}, "\x0F\x0F"), "wrote 2");
    // Setting a cleared bit fails; that byte keeps the bits it could clear and the write
    // stops there.
    EXPECT_EQ(
        Outcome(Tool(appliance, {"mtd", "write", "/dev/mtd2", at}, std::string("\xF0\x00", 2))),
        "error EIO");
    // The first byte held 0x0F and was given 0xF0, and 0x0F & 0xF0 is 0x00. The second could have
    // taken its 0x00 but stays 0x0F, because the write had already stopped.
    const auto after = flash.Contents("mtd2");
    EXPECT_EQ(after[kBlock], 0x00);
    EXPECT_EQ(after[kBlock + 1], 0x0F);
    // 0x300000 is the first offset past the end, where not a single byte fits.
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "write", "/dev/mtd2", "0x300000"}, "x")),
              "error ENOSPC");
    // A write that runs over the end is cut at the end.
    EXPECT_EQ(Tool(appliance, {"mtd", "write", "/dev/mtd7", "0xFFFE"}, "\x01\x02\x03"), "wrote 2");
}

TEST(FlashSimulator, AWindowMovedOntoItsNeighbourOverwritesIt) {
    Appliance appliance(WithFlash(InstalledFlash()));
    SKIP_WITHOUT_FLASH(appliance);
    auto& flash = appliance.Flash();
    const auto zImage = flash.Status().Window("mtd1");
    const auto zBefore = flash.Contents("mtd1");
    // rd.gz's device now starts at zImage's last block and covers two blocks.
    const std::uint32_t base = zImage.base + zImage.size - kBlock;
    // The new window runs from 0xFFA30000 to 0xFFA50000: the last block of zImage and the first of
    // rd.gz.
    ASSERT_EQ(Tool(appliance, {"mtd", "geometry", "/dev/mtd2", Hex(base), Hex(2 * kBlock)}), "ok");
    EXPECT_EQ(Tool(appliance, {"mtd", "info", "/dev/mtd2"}),
              "size=0x00020000 erasesize=0x00010000 writesize=1 type=3 flags=0xC00");
    EXPECT_EQ(flash.Status().Window("mtd2").base, base);
    // Given no range, the erase covers the device as it is now, two blocks and not the 0x300000
    // bytes it had before.
    ASSERT_EQ(Tool(appliance, {"mtd", "erase", "/dev/mtd2"}), "ok");
    const std::string data = "moved";
    ASSERT_EQ(Tool(appliance, {"mtd", "write", "/dev/mtd2", "0"}, data), "wrote 5");
    auto expected = zBefore;
    // Of the two erased blocks only the first lies in mtd1. The data written at offset 0 of mtd2
    // lands at the start of that block.
    std::fill(expected.end() - kBlock, expected.end(), 0xFF);
    std::copy(data.begin(), data.end(), expected.end() - kBlock);
    EXPECT_EQ(flash.Contents("mtd1"), expected);
    // Reading the moved device shows the neighbour's bytes it now covers.
    EXPECT_EQ(appliance.Shell("/bin/dd if=/dev/mtd2 bs=5 count=1 2>/dev/null").out, "moved");

    // In order: below the chip, base not on a block boundary, size not whole blocks, past the top,
    // and empty. The fourth ends at 0x100010000, which in 32 bits would wrap round to a small
    // address.
    const struct {
        std::uint32_t base;
        std::uint32_t size;
    } refused[] = {{0xFF7F0000, kBlock},
                   {base + 0x100, kBlock},
                   {base, kBlock + 1},
                   {0xFFFF0000, 2 * kBlock},
                   {base, 0}};
    for (const auto& r : refused) {
        EXPECT_EQ(
            Outcome(Tool(appliance, {"mtd", "geometry", "/dev/mtd2", Hex(r.base), Hex(r.size)})),
            "error EINVAL")
            << Hex(r.base) << " " << Hex(r.size);
    }
}

TEST(FlashSimulator, FisEntryRequestRewritesTheRecordOfThatName) {
    Appliance appliance(WithFlash(InstalledFlash()));
    SKIP_WITHOUT_FLASH(appliance);
    auto& flash = appliance.Flash();
    // Both the decoded table and the raw bytes are kept: the table shows which record changed, the
    // bytes show that nothing else did.
    const auto before = flash.FisTable();
    const auto fisBefore = flash.Contents("mtd7");
    // Names are matched without regard to case.
    ASSERT_EQ(Tool(appliance, {"mtd", "fisentry", "/dev/mtd7", "ZIMAGE", "0xFF840000", "0x00210000",
                               "0x00200123"}),
              "ok");
    const auto after = flash.FisTable();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (before[i].name != "zImage") {
            EXPECT_EQ(after[i].flashBase, before[i].flashBase) << before[i].name;
            EXPECT_EQ(after[i].size, before[i].size) << before[i].name;
            continue;
        }
        // The request said ZIMAGE; the record keeps the spelling it had.
        EXPECT_EQ(after[i].name, "zImage");
        EXPECT_EQ(after[i].flashBase, 0xFF840000u);
        EXPECT_EQ(after[i].size, 0x00210000u);
        EXPECT_EQ(after[i].dataLength, 0x00200123u);
        // The request carries no memory base or entry point, so the old values must be carried
        // over.
        EXPECT_EQ(after[i].memBase, before[i].memBase);
        EXPECT_EQ(after[i].entryPoint, before[i].entryPoint);
        // On flash: big-endian, at offsets 16, 24 and 32 of the record; nothing else changed.
        auto expected = fisBefore;
        // Records are 256 bytes each and follow one another from the start of the block.
        const std::size_t record = i * 256;
        for (auto [offset, value] :
             {std::pair{16, 0xFF840000u}, std::pair{24, 0x00210000u}, std::pair{32, 0x00200123u}}) {
            for (int b = 0; b < 4; ++b) {
                // The high byte comes first: b = 0 shifts by 24, so 0xFF840000 becomes FF 84 00
                // 00.
                expected[record + offset + b] = static_cast<std::uint8_t>(value >> (24 - 8 * b));
            }
        }
        EXPECT_EQ(flash.Contents("mtd7"), expected);
    }
    // The next read of the directory through the device shows it.
    const RunResult read = appliance.Run({"/bin/dd", "if=/dev/mtd7", "bs=256", "count=8"});
    const std::vector<std::uint8_t> bytes(read.out.begin(), read.out.end());
    EXPECT_EQ(kivo::sim::DecodeFisDirectory(bytes)[1].size, 0x00210000u);
    // A name without a record is refused with ENOENT.
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "fisentry", "/dev/mtd7", "absent", "0", "0", "0"})),
              "error ENOENT");
}

TEST(FlashSimulator, TheMapShowsEachWindowsChecksumBesideTheFisDirectory) {
    Appliance appliance(WithFlash(InstalledFlash()));
    SKIP_WITHOUT_FLASH(appliance);
    auto& flash = appliance.Flash();
    // The space after the device name keeps mtd1 from matching a longer name such as mtd10. A
    // device that is not listed gives an empty line, in which the searches below find nothing.
    const auto mapLine = [&](const std::string& map, const std::string& device) {
        std::istringstream lines(map);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("  " + device + " ", 0) == 0) return line;
        }
        return std::string();
    };
    const std::string before = appliance.Run({"/bin/cat", "/dev/.flash/map"}).out;
    // The file inside the appliance and the host's call must give the same text, so the later
    // checks can use either.
    EXPECT_EQ(before, flash.Map());
    EXPECT_NE(mapLine(before, "mtd1").find(Hex(flash.Checksum("mtd1"))), std::string::npos)
        << before;
    // The columns are name, flash base, partition size and data length, as the directory records
    // them.
    EXPECT_NE(mapLine(before, "mtd1").find("zImage          0xFF840000 0x00200000 0x001F8000"),
              std::string::npos)
        << before;
    // Offset 0x1FF000 lies past the installed data and is erased, so 0xFF can be programmed to
    // 0x01 without an erase.
    ASSERT_EQ(Tool(appliance, {"mtd", "write", "/dev/mtd1", "0x1FF000"}, "\x01"), "wrote 1");
    // The new length 0x1FF001 just takes in the byte written at 0x1FF000.
    ASSERT_EQ(Tool(appliance, {"mtd", "fisentry", "/dev/mtd7", "zImage", "0xFF840000", "0x00200000",
                               "0x001FF001"}),
              "ok");
    const std::string after = flash.Map();
    EXPECT_NE(mapLine(after, "mtd1").find(Hex(flash.Checksum("mtd1"))), std::string::npos);
    // The write changed the device's checksum.
    EXPECT_NE(mapLine(after, "mtd1").substr(0, 40), mapLine(before, "mtd1").substr(0, 40));
    EXPECT_NE(mapLine(after, "mtd1").find("0x001FF001"), std::string::npos) << after;
    // mtd7 and mtd1 were written to, but rd.gz's line must stay exactly as it was.
    EXPECT_EQ(mapLine(after, "mtd2"), mapLine(before, "mtd2"));
}

TEST(FlashSimulator, LockedBlocksRefuseEraseAndWriteUntilUnlocked) {
    FlashSpec spec = InstalledFlash();
    // Every block of the chip starts out locked.
    spec.locked = true;
    Appliance appliance(WithFlash(spec));
    SKIP_WITHOUT_FLASH(appliance);
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "erase", "/dev/mtd1"})), "error EROFS");
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "write", "/dev/mtd1", "0"}, "x")), "error EROFS");
    // Without a range the whole device is unlocked, so the erase that follows can cover all of it.
    ASSERT_EQ(Tool(appliance, {"mtd", "unlock", "/dev/mtd1"}), "ok");
    EXPECT_EQ(Tool(appliance, {"mtd", "erase", "/dev/mtd1"}), "ok");
    // Locks belong to the chip's blocks: rd.gz's stay locked.
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "erase", "/dev/mtd2"})), "error EROFS");
    ASSERT_EQ(Tool(appliance, {"mtd", "lock", "/dev/mtd1", "0", "0x10000"}), "ok");
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "write", "/dev/mtd1", "0"}, "x")), "error EROFS");
    // Only the first block was locked again. The second was erased above, so it can take the byte.
    EXPECT_EQ(Tool(appliance, {"mtd", "write", "/dev/mtd1", "0x10000"}, "x"), "wrote 1");
    // Neighbouring locked blocks are reported as one range, even across devices: RedBoot's 0x40000
    // bytes and the first block of zImage make 0x50000.
    EXPECT_EQ(appliance.Flash().Status().locked.front(), "base=0xFF800000 size=0x00050000");
}

TEST(FlashSimulator, EachFaultFiresExactlyAsArmed) {
    struct Step {
        std::vector<std::string> tool;
        std::string outcome;
    };
    // Explicit ranges: without one, simtool asks MEMGETINFO first, which is a request too.
    const std::vector<std::string> erase1 = {"mtd", "erase", "/dev/mtd1", "0", "0x200000"};
    const std::vector<std::string> erase2 = {"mtd", "erase", "/dev/mtd2", "0", "0x300000"};
    // An erased byte at the end of zImage's device.
    const std::vector<std::string> write1 = {"mtd", "write", "/dev/mtd1", "0x1FF000"};
    const std::vector<std::string> info7 = {"mtd", "info", "/dev/mtd7"};
    // The base and size are zImage's current ones, so when the request succeeds only the data
    // length changes.
    const std::vector<std::string> fis7 = {"mtd",        "fisentry",   "/dev/mtd7", "zImage",
                                           "0xFF840000", "0x00200000", "0x10"};
    const std::vector<std::string> geometry3 = {"mtd", "geometry", "/dev/mtd3", "0xFFD40000",
                                                "0x00180000"};
    const std::string infoAnswer =
        "size=0x00010000 erasesize=0x00010000 writesize=1 type=3 flags=0xC00";
    // What an arming line leaves out has a default: the first matching call, once, with EIO. With
    // "* request nth=2" the first info counts as 1, the erase does not count as a request, and the
    // geometry change is the second and fails.
    const struct {
        const char* arm;
        std::vector<Step> steps;
    } cases[] = {
        {"fail mtd1 erase nth=2 once",
         {{erase1, "ok"}, {erase2, "ok"}, {erase1, "error EIO"}, {erase1, "ok"}}},
        {"fail mtd1 erase nth=2 always",
         {{erase1, "ok"}, {erase1, "error EIO"}, {erase1, "error EIO"}, {erase2, "ok"}}},
        {"fail mtd1 write errno=ENOSPC", {{write1, "error ENOSPC"}, {write1, "wrote 1"}}},
        {"fail * request nth=2",
         {{info7, infoAnswer}, {erase1, "ok"}, {geometry3, "error EIO"}, {info7, infoAnswer}}},
        {"fail mtd7 fisentry always errno=EBUSY",
         {{info7, infoAnswer}, {fis7, "error EBUSY"}, {fis7, "error EBUSY"}}},
        {"fail mtd7 info errno=5", {{info7, "error EIO"}, {fis7, "ok"}}},
        {"fail mtd1 unlock",
         {{{"mtd", "lock", "/dev/mtd1"}, "ok"},
          {{"mtd", "unlock", "/dev/mtd1"}, "error EIO"},
          {{"mtd", "unlock", "/dev/mtd1"}, "ok"}}},
    };
    for (const auto& c : cases) {
        // A new appliance for each case, so counters, locks and flash contents do not carry over
        // from the case before.
        Appliance appliance(WithFlash(InstalledFlash()));
        SKIP_WITHOUT_FLASH(appliance);
        // Counting begins when the fault is armed, so this has to come before the first step.
        appliance.Flash().Control(c.arm);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            // tool[1] is the name of the operation. Only a write needs input, and its single byte
            // fits the "wrote 1" expected above.
            EXPECT_EQ(Outcome(Tool(appliance, step.tool, step.tool[1] == "write" ? "\x01" : "")),
                      step.outcome)
                << c.arm << ", step " << i;
        }
    }
}

TEST(FlashSimulator, ArmedReadFaultsFailOrFlipWhatTheReaderGets) {
    Appliance appliance(WithFlash(InstalledFlash()));
    SKIP_WITHOUT_FLASH(appliance);
    auto& flash = appliance.Flash();
    // The first 16 KiB, exactly what one readBlock call returns.
    const std::string held = Bytes(flash.Contents("mtd1")).substr(0, 16384);
    const auto readBlock = [&] {
        return appliance.Run({"/bin/dd", "if=/dev/mtd1", "bs=16384", "count=1"});
    };
    // Fires on the second read and only once, so the first and third reads are good.
    flash.Fail("mtd1", "read", 2);
    EXPECT_EQ(readBlock().out, held);
    EXPECT_NE(readBlock().status, 0);
    EXPECT_EQ(readBlock().out, held);

    // Removes the spent read fault. The list at the end then holds only the two bit flips.
    flash.Clear();
    // Offset 5, bit 3, on the first read, once. Bits count from the lowest, so the mask is 1 << 3
    // = 0x08.
    flash.FlipBit("mtd1", 5, 3, 1, false);
    std::string flipped = held;
    flipped[5] = static_cast<char>(flipped[5] ^ 0x08);
    EXPECT_EQ(readBlock().out, flipped);
    EXPECT_EQ(readBlock().out, held);
    // A read that does not return the byte does not count.
    flash.FlipBit("mtd1", 0x10000, 0, 2, true);
    EXPECT_EQ(readBlock().out, held);
    // Skipping one block of 65536 starts the read at 0x10000, so the first byte of the output is
    // the one the fault is armed on.
    const std::string secondBlock = "/bin/dd if=/dev/mtd1 bs=65536 skip=1 count=1 2>/dev/null";
    const auto chipByte = flash.Contents("mtd1")[0x10000];
    EXPECT_EQ(static_cast<std::uint8_t>(appliance.Shell(secondBlock).out.at(0)), chipByte);
    // The second read that returns the byte. The fault is armed to stay, so the third read is
    // altered in the same way.
    EXPECT_EQ(static_cast<std::uint8_t>(appliance.Shell(secondBlock).out.at(0)), chipByte ^ 0x01);
    EXPECT_EQ(static_cast<std::uint8_t>(appliance.Shell(secondBlock).out.at(0)), chipByte ^ 0x01);
    // The chip itself never changed.
    EXPECT_EQ(Bytes(flash.Contents("mtd1")).substr(0, 16384), held);
    const auto faults = flash.Status().faults;
    // A spent fault stays in the list with its counts, so both flips are still there to check.
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_NE(faults[0].find("offset=0x00000005 bit=3"), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("fired=1"), std::string::npos) << faults[0];
    // Three reads returned the byte at 0x10000 and the last two were altered; the readBlock call
    // before them is not among the three.
    EXPECT_NE(faults[1].find("seen=3 fired=2"), std::string::npos) << faults[1];
}

TEST(FlashSimulator, APowerCutLeavesTheImageAsItWasAtThatByte) {
    Appliance appliance(WithFlash(InstalledFlash()));
    SKIP_WITHOUT_FLASH(appliance);
    auto& flash = appliance.Flash();
    // On an erased device every byte that is not 0xFF afterwards must come from the write that is
    // cut.
    ASSERT_EQ(Tool(appliance, {"mtd", "erase", "/dev/mtd2"}), "ok");
    const auto data = PatternBytes(8192, "cut");
    // The simulator keeps a running total, so the check below compares the difference.
    const auto programmedBefore = flash.Status().programmed;
    flash.CutPowerAfter(5000);
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "write", "/dev/mtd2", "0"}, Bytes(data))),
              "error EIO");
    auto expected = std::vector<std::uint8_t>(0x300000, 0xFF);
    // Of the 8192 bytes the first 5000 are in the flash and the rest is still erased.
    std::copy_n(data.begin(), 5000, expected.begin());
    EXPECT_EQ(flash.Contents("mtd2"), expected);
    EXPECT_FALSE(flash.Status().powered);
    EXPECT_EQ(flash.Status().programmed, programmedBefore + 5000);
    // Without power every operation fails and nothing changes.
    for (const auto& tool :
         std::vector<std::vector<std::string>>{{"mtd", "info", "/dev/mtd1"},
                                               {"mtd", "erase", "/dev/mtd1"},
                                               {"mtd", "write", "/dev/mtd2", "9000"}}) {
        // The input is meant for the write; its offset 9000 lies in the erased part, where a byte
        // that slipped through would show.
        EXPECT_EQ(Outcome(Tool(appliance, tool, "x")), "error EIO") << tool[1];
    }
    EXPECT_NE(appliance.Run({"/bin/dd", "if=/dev/mtd1", "of=/dev/null", "count=1"}).status, 0);
    EXPECT_EQ(flash.Contents("mtd2"), expected);
    // Restoring power brings nothing back and removes nothing: the partial write is still what a
    // reader gets.
    flash.PowerOn();
    EXPECT_TRUE(flash.Status().powered);
    EXPECT_EQ(appliance.Run({"/bin/dd", "if=/dev/mtd2", "bs=5000", "count=1"}).out,
              Bytes(data).substr(0, 5000));

    // A cut in the middle of a FIS directory rewrite leaves the block half programmed.
    const auto fis = flash.Contents("mtd7");
    // The rewrite erases the block and then programs it from the start. 300 bytes cover the whole
    // first record and 44 bytes of the second.
    flash.CutPowerAfter(300);
    EXPECT_EQ(Outcome(Tool(appliance, {"mtd", "fisentry", "/dev/mtd7", "RedBoot", "0xFF800000",
                                       "0x40000", "0x1"})),
              "error EIO");
    // The part that was not reached is left erased, so the later records are lost.
    auto half = std::vector<std::uint8_t>(fis.size(), 0xFF);
    std::copy_n(fis.begin(), 300, half.begin());
    // RedBoot's base and size are passed unchanged, so only the data length at offset 32 differs:
    // 0x30000 becomes 1, stored as 00 00 00 01.
    half[32 + 3] = 0x01;  // the record's new data length was among the first 300 bytes
    half[32 + 2] = 0x00;
    half[32 + 1] = 0x00;
    half[32 + 0] = 0x00;
    EXPECT_EQ(flash.Contents("mtd7"), half);
}

TEST(FlashSimulator, RefusesControlLinesItDoesNotUnderstand) {
    Appliance appliance(WithFlash(InstalledFlash()));
    SKIP_WITHOUT_FLASH(appliance);
    auto& flash = appliance.Flash();
    // Each line has one thing wrong: an unknown device, operation, errno name, command or mode, a
    // value that is not a number, or one out of range. Faults count from 1, so nth=0 can never
    // fire, and a byte has no bit 8.
    for (const char* line : {"fail mtd9 erase", "fail mtd1 burn", "fail mtd1 erase nth=0",
                             "fail mtd1 erase errno=EWHAT", "flip mtd1 5 8", "flip mtd1 x 1",
                             "powercut many", "reboot", "fail mtd1 erase sometimes"}) {
        try {
            flash.Control(line);
            ADD_FAILURE() << "accepted: " << line;
        } catch (const SimError& error) {
            // The message must quote the refused line, so that a failing script shows which one it
            // was.
            EXPECT_NE(std::string(error.what()).find(line), std::string::npos) << error.what();
        }
    }
    // A refused line must not leave a partly armed fault behind.
    EXPECT_TRUE(flash.Status().faults.empty());
    // The control file is also there for programs inside (the demo, a shell).
    EXPECT_EQ(appliance
                  .Shell("echo 'fail mtd3 erase' > /dev/.flash/control && "
                         "/bin/grep -c '^fail device=mtd3' /dev/.flash/control")
                  .out,
              "1\n");
}

TEST(FlashSimulator, ASavedImageStartsTheNextApplianceWithTheFlashItLeft) {
    // Declared outside the block because the first appliance is gone at the end of it, before the
    // second one starts.
    std::vector<std::uint8_t> saved;
    FlashSpec spec = InstalledFlash();
    {
        Appliance appliance(WithFlash(spec));
        SKIP_WITHOUT_FLASH(appliance);
        // zImage grows by one block over the start of rd.gz, as a resize does.
        ASSERT_EQ(Tool(appliance, {"mtd", "fisentry", "/dev/mtd7", "zImage", "0xFF840000",
                                   "0x210000", "0x200000"}),
                  "ok");
        // zImage now ends at 0xFF840000 + 0x210000 = 0xFFA50000, so rd.gz starts there. It gives
        // up one block, 0x300000 to 0x2F0000, and still ends at 0xFFD40000.
        ASSERT_EQ(Tool(appliance, {"mtd", "fisentry", "/dev/mtd7", "rd.gz", "0xFFA50000",
                                   "0x2F0000", "0x200000"}),
                  "ok");
        saved = appliance.Flash().Image();
    }
    FlashSpec reboot = spec;
    // The partitions in the spec still describe the old layout; the saved bytes carry the new
    // directory.
    reboot.image = saved;
    Appliance appliance(WithFlash(reboot));
    SKIP_WITHOUT_FLASH(appliance);
    // Starting up must not write to the flash: the image is the same byte for byte.
    EXPECT_EQ(appliance.Flash().Image(), saved);
    // The window is 0x210000 long, the size in the saved directory, and not the 0x200000 of the
    // spec.
    EXPECT_EQ(Tool(appliance, {"mtd", "info", "/dev/mtd1"}),
              "size=0x00210000 erasesize=0x00010000 writesize=1 type=3 flags=0xC00");
    EXPECT_EQ(appliance.Flash().Status().Window("mtd2").base, 0xFFA50000u);
}

}  // namespace
