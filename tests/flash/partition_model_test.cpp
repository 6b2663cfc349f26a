// The partition model's lookups and the MTD operations that work on any file (the FIS directory
// read, argument checks, failures of requests that only a flash device answers).
#include "flash/partition_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulation.h"
#include "flash/mtd_device.h"
#include "flash_fixtures.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::FisEntry;
using kivo::test::LogCapture;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Each case selects its board and looks up one name. A hit returns the device path of the matching
// table row and logs nothing; a miss returns null and logs one line that quotes the name as the
// caller gave it. The same name can be a hit on one board and a miss on the other: AllLib.tgz is
// row 3 on the normal board and unknown on the junior one, where row 3 is vendor.
TEST(DeviceLookup, FindsPartitionsByNameInAnyCaseOnBothBoards) {
    const struct {
        KIVO_BOARD_KIND board;
        const char* name;
        const char* device;  // none: unknown
    } cases[] = {
        {KIVO_BOARD_NORMAL, "FIS Directory", "/dev/mtd7"},
        {KIVO_BOARD_NORMAL, "fis directory", "/dev/mtd7"},
        {KIVO_BOARD_NORMAL, "FIS DIRECTORY", "/dev/mtd7"},
        {KIVO_BOARD_NORMAL, "RedBoot", "/dev/mtd0"},
        {KIVO_BOARD_NORMAL, "rd.gz", "/dev/mtd2"},
        {KIVO_BOARD_NORMAL, "AllLib.tgz", "/dev/mtd3"},
        {KIVO_BOARD_NORMAL, "RedBoot Config", "/dev/mtd6"},
        {KIVO_BOARD_NORMAL, "rd.bin", nullptr},  // an image file name, not a partition
        {KIVO_BOARD_NORMAL, "RedBoot.msys", nullptr},
        {KIVO_BOARD_NORMAL, "FIS Directory ", nullptr},  // whole names only
        {KIVO_BOARD_JUNIOR, "fis directory", "/dev/mtd5"},
        {KIVO_BOARD_JUNIOR, "vendor", "/dev/mtd3"},
        {KIVO_BOARD_JUNIOR, "RedBoot Config", "/dev/mtd4"},
        {KIVO_BOARD_JUNIOR, "AllLib.tgz", nullptr},
        {KIVO_BOARD_JUNIOR, "kivocfg", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.board == KIVO_BOARD_JUNIOR ? " junior" : " normal"));
        // The board is selected before the capture is created, so the log checks below are about
        // the lookup alone.
        KIVOFlashSelectBoard(c.board);
        LogCapture log;
        const char* device = SzUPDTGetDeviceByName(c.name);
        if (c.device != nullptr) {
            ASSERT_NE(device, nullptr);
            EXPECT_STREQ(device, c.device);
            EXPECT_TRUE(log.Lines().empty());
        } else {
            EXPECT_EQ(device, nullptr);
            ASSERT_EQ(log.Lines().size(), 1u);
            // The name goes into the pattern unescaped, so the dot in rd.bin matches any
            // character. A new case whose name holds brackets, parentheses or a plus sign would
            // have to be escaped first.
            EXPECT_THAT(
                log.Lines()[0].text,
                MatchesRegex("SzUPDTGetDeviceByName\\([0-9]+\\): unknown partition name \\[" +
                             std::string(c.name) + "\\]"));
        }
    }
    LogCapture log;
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    // A null name is an argument error with its own line, not an unknown name. at(0) throws when
    // nothing was logged, so a silent failure fails the test instead of reading past an empty
    // list.
    EXPECT_THAT(log.Lines().at(0).text,
                MatchesRegex("SzUPDTGetDeviceByName\\([0-9]+\\): parameter error"));
}

// Both boards are seeded into the same global table, so each selection has to set the row count,
// the path of the FIS directory's device and every field a run changes. The junior board has 6
// rows, the normal board 8.
TEST(DeviceLookup, SelectingABoardSeedsThePatchTable) {
    KIVOFlashSelectBoard(KIVO_BOARD_JUNIOR);
    EXPECT_EQ(gnPartitionCount, 6);
    EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd5");
    EXPECT_STREQ(gPatchInfo[2].name, "rd.gz");
    EXPECT_STREQ(gPatchInfo[2].file, "rd.bin");
    // Row 6 is one past the junior board's last row, and its null name marks the end of the table.
    // On the normal board the same row holds the RedBoot configuration, so the marker has to move
    // with the board.
    EXPECT_EQ(gPatchInfo[6].name, nullptr);
    gPatchInfo[1].fneedupdate = 1;  // a previous run's state does not survive selection
    gPatchInfo[1].balance = -3;
    KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
    EXPECT_EQ(gnPartitionCount, 8);
    EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd7");
    EXPECT_STREQ(gPatchInfo[0].file, "RedBoot.msys");
    EXPECT_STREQ(gPatchInfo[7].name, "FIS Directory");
    EXPECT_EQ(gPatchInfo[1].fneedupdate, 0);
    EXPECT_EQ(gPatchInfo[1].balance, 0);
    EXPECT_EQ(gPatchInfo[8].name, nullptr);
}

// The result is an index into the records, counted from 0. The directory here holds both zImage
// (index 1) and zimage (index 3); since case is ignored both match ZIMAGE, and the scan must stop
// at the first and give 1.
TEST(FisIndex, FirstRecordOfTheNameInAnyCase) {
    const auto records = kivo::test::MakeFisRecords({{"RedBoot", 0, 0x40000, 1},
                                                     {"zImage", 0x40000, 0x200000, 2},
                                                     {"FIS directory", 0x7E0000, 0x10000, 3},
                                                     {"zimage", 0x300000, 0x10000, 4}});
    const int count = static_cast<int>(records.size());
    EXPECT_EQ(GetIdxByName("FIS Directory", records.data(), count), 2);
    EXPECT_EQ(GetIdxByName("FIS DIRECTORY", records.data(), count), 2);
    EXPECT_EQ(GetIdxByName("ZIMAGE", records.data(), count), 1);
    EXPECT_EQ(GetIdxByName("RedBoot", records.data(), count), 0);

    LogCapture log;
    // Four failures, all answered with -1 but logged in two ways. A name that is not found, which
    // includes a search among 0 records, is an unknown partition; a null name or a null record
    // pointer is a parameter error.
    EXPECT_EQ(GetIdxByName("RedBoot Config", records.data(), count), -1);
    EXPECT_EQ(GetIdxByName("RedBoot", records.data(), 0), -1);
    EXPECT_EQ(GetIdxByName(nullptr, records.data(), count), -1);
    EXPECT_EQ(GetIdxByName("RedBoot", nullptr, count), -1);
    // The texts are collected so that one ElementsAre checks their number and their order against
    // the four calls above.
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) lines.push_back(line.text);
    EXPECT_THAT(lines, ElementsAre(MatchesRegex("GetIdxByName\\([0-9]+\\): unknown partition "
                                                "name \\[RedBoot Config\\]"),
                                   MatchesRegex(".*unknown partition name \\[RedBoot\\]"),
                                   MatchesRegex("GetIdxByName\\([0-9]+\\): parameter error"),
                                   MatchesRegex("GetIdxByName\\([0-9]+\\): parameter error")));
}

// The record is laid out byte by byte: the name takes bytes 0 to 15, then come five 4-byte
// numbers, the flash base at 16, memory base at 20, size at 24, entry point at 28 and data length
// at 32. The bytes FE 04 00 00 at 16 must read as 0xFE040000 on a little-endian host too, so the
// accessors cannot simply cast the bytes to an integer.
TEST(FisRecord, FieldsAreBigEndianWhateverTheHost) {
    KIVO_FIS_RECORD record;
    // The 36 bytes copied below do not have to fill the record; the rest is zeroed so that no
    // accessor sees indeterminate data.
    std::memset(&record, 0, sizeof record);
    const unsigned char head[] = {'z',  'I',  'm',  'a',  'g',  'e',  0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0xFE, 0x04,
                                  0x00, 0x00, 0x00, 0x10, 0x80, 0x00, 0x00, 0x20, 0x00,
                                  0x00, 0x00, 0x10, 0x80, 0x40, 0x00, 0x1F, 0x12, 0x34};
    std::memcpy(record.bytes, head, sizeof head);
    EXPECT_EQ(FisRecordName(record), "zImage");
    EXPECT_EQ(FisRecordFlashBase(record), 0xFE040000u);
    EXPECT_EQ(FisRecordMemBase(record), 0x00108000u);
    EXPECT_EQ(FisRecordSize(record), 0x00200000u);
    EXPECT_EQ(FisRecordEntryPoint(record), 0x00108040u);
    EXPECT_EQ(FisRecordDataLength(record), 0x001F1234u);
    EXPECT_FALSE(FisRecordIsEnd(record));
    // Just the first byte changes and the remaining name and numbers stay, which shows that 0xFF
    // in byte 0 alone ends the directory. Erased flash reads as 0xFF, so the first unused record
    // ends the list by itself.
    record.bytes[0] = 0xFF;
    EXPECT_TRUE(FisRecordIsEnd(record));
}

// The name field has 16 bytes and its last one is kept for the terminating zero. The 17 letters A
// to Q are therefore cut after O, the 15th.
TEST(FisEntryUpdateRecord, NameIsCutToFifteenCharactersAndZeroPadded) {
    const KIVO_FIS_ENTRY_UPDATE longName = FisEntryUpdate("ABCDEFGHIJKLMNOPQ", 1, 2, 3);
    // The string is built with an explicit length so that the zero bytes are compared as well;
    // built from the pointer alone it would end at the first zero and the padding would go
    // unchecked. For rd.gz that is 5 letters and 11 zeros.
    EXPECT_EQ(std::string(longName.name, sizeof longName.name),
              std::string("ABCDEFGHIJKLMNO") + '\0');
    const KIVO_FIS_ENTRY_UPDATE shortName = FisEntryUpdate("rd.gz", 0xFE240000, 0x10000, 77);
    EXPECT_EQ(std::string(shortName.name, sizeof shortName.name),
              std::string("rd.gz") + std::string(11, '\0'));
    EXPECT_EQ(shortName.flashBase, 0xFE240000u);
    EXPECT_EQ(shortName.size, 0x10000u);
    EXPECT_EQ(shortName.dataLength, 77u);
}

// The FIS directory is read with plain reads, so a regular file stands in for the device.
TEST(FisDirectoryRead, CountsAndCopiesRecordsUpToTheErasedOne) {
    // The variants below are cut from one directory of three records and its end record. noEnd
    // stops right after the third record, halfRecord holds the first record and 100 bytes of the
    // second, and empty is a single erased record.
    kivo::test::WorkDirectory work("/tmp/fisread");
    const std::vector<FisEntry> three = {{"RedBoot", 0xFE000000, 0x40000, 0x30000},
                                         {"zImage", 0xFE040000, 0x200000, 0x1F0000},
                                         {"FIS directory", 0xFE7E0000, 0x10000, 0x1000}};
    const std::string threeRecords = kivo::test::FisDirectoryBytes(three);
    const std::string noEnd = threeRecords.substr(0, 3 * kFisRecordSize);
    const std::string halfRecord = threeRecords.substr(0, kFisRecordSize + 100);
    const std::string empty(kFisRecordSize, '\xFF');
    const int record = static_cast<int>(kFisRecordSize);

    // In counting mode nothing is copied and the result is the number of records before the erased
    // one. With a buffer, a record that does not fit fails the call: room for 2 of 3 records gives
    // -1 after two were copied, so a caller cannot take the buffer as untouched after a failure. A
    // directory without an end record fails too, with errno 0, because reaching the end of a file
    // is no system error.
    const struct {
        const char* what;
        std::string content;
        int buffer;  // bytes offered; 0 = counting mode
        int result;
        int used;         // expected *pcbUsed when the call succeeds
        int copied;       // records copied into the buffer
        const char* log;  // regex of the one log line, or none
    } cases[] = {
        {"counting", threeRecords, 0, 3, 3 * record, 0, nullptr},
        {"exact buffer", threeRecords, 3 * record, 3, 3 * record, 3, nullptr},
        {"larger buffer", threeRecords, 5 * record, 3, 3 * record, 3, nullptr},
        {"one record short", threeRecords, 2 * record, -1, -1, 2,
         "KIVOMTDGetPartitionInfo\\([0-9]+\\): not enough memory"},
        {"erased first record", empty, 0, 0, 0, 0, nullptr},
        {"erased first record, buffer", empty, record, 0, 0, 0, nullptr},
        {"no end record", noEnd, 0, -1, -1, 0,
         "KIVOMTDGetPartitionInfo\\([0-9]+\\): failed to read from /tmp/fisread/fis\\(errno = "
         "0\\)"},
        {"record cut short", halfRecord, 4 * record, -1, -1, 1, ".*failed to read from.*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kivo::test::WriteFile("/tmp/fisread/fis", c.content);
        // Eight records are more than any case offers (at most 5), so buffer[c.copied] below is a
        // valid element. The fill byte 0xAB is neither the first letter of a name here nor 0xFF,
        // so a record that was written by mistake shows.
        std::vector<KIVO_FIS_RECORD> buffer(8);
        std::memset(buffer.data(), 0xAB, buffer.size() * sizeof buffer[0]);
        // It starts at -1, and the failing cases expect to find -1 afterwards, so a failed call
        // leaves no count that could be taken for a real one.
        int used = -1;
        LogCapture log;
        const int result = KIVOMTDGetPartitionInfo(
            "/tmp/fisread/fis", c.buffer == 0 ? nullptr : buffer.data(), c.buffer, &used);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(used, c.used);
        for (int i = 0; i < c.copied; ++i) {
            EXPECT_EQ(FisRecordName(buffer[i]), three[i].name);
        }
        // This also catches a copied end record: its first byte would be 0xFF. The end record
        // takes no room, which is why a buffer for exactly three records is enough.
        EXPECT_EQ(buffer[c.copied].bytes[0], 0xAB) << "a record too many was copied";
        if (c.log == nullptr) {
            EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        } else {
            ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
            EXPECT_THAT(log.Lines()[0].text, MatchesRegex(c.log));
        }
    }
}

// A null buffer goes with size 0 and a real buffer with a positive size; the mixed forms are
// refused, as are a null path and a null count. /dev/null can be opened, so a call that got past
// the checks would log some other line than the parameter error.
TEST(FisDirectoryRead, RejectsBadArguments) {
    KIVO_FIS_RECORD records[2];
    int used = 0;
    const struct {
        const char* device;
        KIVO_FIS_RECORD* buffer;
        int size;
        int* used;
    } cases[] = {
        {nullptr, nullptr, 0, &used},       {"/dev/null", nullptr, 0, nullptr},
        {"/dev/null", records, 0, &used},   {"/dev/null", records, -256, &used},
        {"/dev/null", nullptr, 512, &used},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(KIVOMTDGetPartitionInfo(c.device, c.buffer, c.size, c.used), -1);
        ASSERT_EQ(log.Lines().size(), 1u);
        EXPECT_THAT(log.Lines()[0].text,
                    MatchesRegex("KIVOMTDGetPartitionInfo\\([0-9]+\\): parameter error"));
    }
    LogCapture log;
    // A null buffer with size 0 is valid counting mode, so this call passes the argument checks
    // and fails at the open. errno 2 is ENOENT.
    EXPECT_EQ(KIVOMTDGetPartitionInfo("/tmp/no-such-device", nullptr, 0, &used), -1);
    EXPECT_THAT(log.Lines().at(0).text,
                MatchesRegex("KIVOMTDGetPartitionInfo\\([0-9]+\\): fail to open mtd device, "
                             "errno = 2"));
}

// Requests that only a flash device answers fail on a regular file with the kernel's ENOTTY;
// each operation logs its own line and no more.
TEST(MtdRequests, FailuresAreLoggedOncePerOperation) {
    // An empty reason means that device requests can be tried here. Otherwise the test is skipped,
    // because the expected errno values depend on the kernel's own answer to each request.
    if (const std::string reason = kivo::test::DeviceRequestSkipReason(); !reason.empty())
        GTEST_SKIP() << reason;
    kivo::test::WorkDirectory work("/tmp/mtdreq");
    kivo::test::WriteFile("/tmp/mtdreq/plain", std::string(4096, '\xFF'));
    const char* plain = "/tmp/mtdreq/plain";
    const char* missing = "/tmp/mtdreq/missing";
    const KIVO_FIS_ENTRY_UPDATE entry = FisEntryUpdate("zImage", 1, 2, 3);
    mtd_info_user info;

    const struct {
        const char* what;
        // One signature serves every operation, so the loop can call them alike; each lambda
        // ignores the arguments it has no use for. The lambdas capture nothing, which is what lets
        // them convert to a plain function pointer.
        int (*call)(const char*, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user*);
        const char* device;
        const char* log;
    } cases[] = {
        {"info, small record",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user* i) {
             // The info record is 32 bytes long, and 31 is one too few. The path does not exist
             // either, yet the parameter error is expected, so the size is checked before the
             // device is opened.
             return KIVOMTDGetDeviceInfo(d, i, 31);
         },
         missing, "KIVOMTDGetDeviceInfo\\([0-9]+\\): parameter error"},
        {"info, no device",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user* i) {
             return KIVOMTDGetDeviceInfo(d, i, sizeof *i);
         },
         missing, "KIVOMTDGetDeviceInfo\\([0-9]+\\): fail to open mtd device, errno = 2"},
        {"info, plain file",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user* i) {
             return KIVOMTDGetDeviceInfo(d, i, sizeof *i);
         },
         plain, "KIVOMTDGetDeviceInfo\\([0-9]+\\): fail to get mtd size, errno = 25"},
        {"erase, no device",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user*) {
             return KIVOMTDErasePartition(d);
         },
         missing,
         "KIVOMTDErasePartition\\([0-9]+\\): fail to open mtd device /tmp/mtdreq/missing, "
         "errno = 2"},
        {"erase, plain file",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user*) {
             // Erasing first asks the device for its geometry, and on a plain file that first
             // request already fails. The line therefore speaks of the device info and not of an
             // erase.
             return KIVOMTDErasePartition(d);
         },
         plain,
         "KIVOMTDErasePartition\\([0-9]+\\): Could not get MTD device info for "
         "/tmp/mtdreq/plain, errno = 25"},
        {"lock, plain file",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user*) {
             // Locking and unlocking share one helper, so both report under the name KIVOMTDILock.
             // Callers of either see the same lines for a failed open or a failed info request.
             return KIVOMTDLockPartition(d);
         },
         plain, "KIVOMTDILock\\([0-9]+\\): Could not get MTD device info for .*, errno = 25"},
        {"unlock, no device",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user*) {
             return KIVOMTDUnlockPartition(d);
         },
         missing, "KIVOMTDILock\\([0-9]+\\): fail to open mtd device .*missing, errno = 2"},
        {"geometry, plain file",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user*) {
             // The text of this line ends in a newline and has no function name in front.
             // MatchesRegex compares the whole text, so both details are part of what is checked.
             return KIVOMTDModifyPartitionSize(d, 0xFE040000, 0x10000);
         },
         plain, "Failed to set the mtd info of /tmp/mtdreq/plain by ioctl, errno = 25\n"},
        {"FIS entry, plain file",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE* e, mtd_info_user*) {
             return KIVOMTDModifyFISEntry(d, e);
         },
         plain,
         "KIVOMTDModifyFISEntry: Failed to set the mtd info of /tmp/mtdreq/plain by ioctl, "
         "errno = 25\n"},
        {"FIS entry, no record",
         [](const char* d, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user*) {
             // The plain file can be opened, so the missing record has to be noticed by the
             // argument check; otherwise the line of the failed request would appear instead.
             return KIVOMTDModifyFISEntry(d, nullptr);
         },
         plain, "KIVOMTDModifyFISEntry\\([0-9]+\\): parameter error"},
        {"erase, no path",
         [](const char*, const KIVO_FIS_ENTRY_UPDATE*, mtd_info_user*) {
             return KIVOMTDErasePartition(nullptr);
         },
         plain, "KIVOMTDErasePartition\\([0-9]+\\): parameter error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(c.call(c.device, &entry, &info), -1);
        ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
        EXPECT_THAT(log.Lines()[0].text, MatchesRegex(c.log));
    }
    // The file was filled with 0xFF at the start and must still be the same 4096 bytes, so none of
    // the refused operations wrote to it or cut it.
    EXPECT_EQ(kivo::test::ReadFile(plain), std::string(4096, '\xFF'));
}

}  // namespace
