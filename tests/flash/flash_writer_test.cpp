// The writer's parts that work on any file: copy and verification with their progress
// accounting, the backup of every partition (regular files stand in for the devices of the
// test's private /dev), the removal of the backup directory, the runs that have nothing to write
// or restore, and the driver buffer call.
#include "flash/flash_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/appliance_kernel.h"
#include "common/status_files.h"
#include "emulation.h"
#include "flash/partition_model.h"
#include "flash_fixtures.h"
#include "log_capture.h"
#include "private_mounts.h"
#include "sim/call_filter.h"

namespace {

using kivo::test::FisEntry;
using kivo::test::LogCapture;
using kivo::test::PathExists;
using kivo::test::Pattern;
using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Every record the engine hands to the progress file: this test binary is linked with the
// engine's calls of UPDTSetProgress(char, int) routed through here.
std::vector<std::pair<char, int>> gProgressRecords;

}  // namespace

// These names follow the GNU linker's --wrap option: calls to a wrapped symbol go to __wrap_ plus
// its name, and __real_ plus its name reaches the original. The rest, _Z15UPDTSetProgressci, is
// the mangled form of UPDTSetProgress(char, int), so a change of that signature changes the
// symbol. extern "C" keeps the compiler from mangling the names a second time.
extern "C" int __real__Z15UPDTSetProgressci(char stage, int value);
extern "C" int __wrap__Z15UPDTSetProgressci(char stage, int value);
int __wrap__Z15UPDTSetProgressci(char stage, int value) {
    gProgressRecords.emplace_back(stage, value);
    // The call is passed on, so the progress file is still written and ProgressRecord can read it
    // while the vector holds the full sequence.
    return __real__Z15UPDTSetProgressci(stage, value);
}

namespace {

// Returns the record up to its first blank, such as "P:80:". Without a blank, find gives npos and
// the whole content comes back.
std::string ProgressRecord() {
    const std::string record = ReadFile(kProgressPath);
    return record.substr(0, record.find(' '));
}

class CopyAndVerify : public ::testing::Test {
  protected:
    // The progress accounting is one object that CurrentWriteProgress hands out by reference, so
    // counts from an earlier test would carry over. Removing the file ensures that a record read
    // later was written by the present test.
    void SetUp() override {
        auto& progress = kivo::flash::CurrentWriteProgress();
        progress = {};
        unlink(kProgressPath);
    }
    // Built before SetUp runs and destroyed after the test body, so the relative names "image" and
    // "device" lie in /tmp/copy throughout.
    kivo::test::WorkDirectory work_{"/tmp/copy"};
};

TEST_F(CopyAndVerify, CopiesTheSourceToItsEndWithoutTruncatingTheDestination) {
    const std::string image = Pattern(40000, 1);
    WriteFile("image", image);
    // The destination is larger than the image, as a partition may be. Its 60000 bytes past the
    // image must still be 0xFF afterwards; truncating on open would lose them.
    WriteFile("device", std::string(100000, '\xFF'));
    LogCapture log;
    // 40000 is no multiple of 16384: two full blocks make 32768 bytes and a last short one of 7232
    // has to be written too.
    ASSERT_EQ(UPDTCopyFile("image", "device", 40000, 16384), 0);
    EXPECT_EQ(ReadFile("device"), image + std::string(60000, '\xFF'));
    ASSERT_EQ(UPDTVerifyFile("image", "device", 40000, 8192), 0);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
}

TEST_F(CopyAndVerify, SourceOfAnotherLengthThanExpectedIsLoggedAndStillSucceeds) {
    const struct {
        const char* what;
        std::size_t source;
        std::int64_t expected;
    } cases[] = {
        {"one byte short", 39999, 40000},
        {"longer: copied to its end all the same", 40000, 30000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = Pattern(c.source, 2);
        WriteFile("image", image);
        // 50000 bytes are more than either source has, so the length of the destination plays no
        // part in the result.
        WriteFile("device", std::string(50000, '\xFF'));
        LogCapture log;
        EXPECT_EQ(UPDTCopyFile("image", "device", c.expected, 16384), 0);
        EXPECT_EQ(ReadFile("device").substr(0, c.source), image);
        EXPECT_EQ(UPDTVerifyFile("image", "device", c.expected, 8192), 0);
        // The line reports errno 0 as "Success" because reaching the end of the source early or
        // late is no failed system call. The parentheses and the full stop are escaped since the
        // tail becomes part of a regular expression.
        const std::string tail = " only " + std::to_string(c.source) + " bytes, " +
                                 std::to_string(c.expected) + " bytes needed: \\(0\\) Success\\.";
        EXPECT_THAT(log.Matching("read file"),
                    ElementsAre(MatchesRegex("flash_writer:[0-9]+\\(UPDTCopyFile\\) read file "
                                             "\\[image\\]" +
                                             tail),
                                MatchesRegex("flash_writer:[0-9]+\\(UPDTVerifyFile\\) read file "
                                             "\\[image\\]" +
                                             tail)));
    }
}

// The read-back goes in pieces of 128 KiB (the erase block size is not known here); a difference
// is still reported with the offset of the 8 KiB block it lies in, in any piece.
TEST_F(CopyAndVerify, VerificationReportsTheBlockThatDiffers) {
    // 300000 bytes make two full pieces of 131072 and a third of 37856, so the cases reach the
    // first piece, the start of the last one and its short end. The expected offset is the changed
    // byte's position rounded down to 8192: for 299999 that is 36 * 8192 = 294912.
    const std::string image = Pattern(300000, 3);
    WriteFile("image", image);
    const struct {
        const char* what;
        std::size_t changed;  // offset of a changed byte; npos: destination cut short
        const char* log;
    } cases[] = {
        {"second 8 KiB block", 8192 + 17,
         "flash_writer:[0-9]+\\(UPDTVerifyFile\\) compare file \\[image\\] vs \\[device\\] error "
         "at offset 0x8192"},
        {"first byte", 0, ".*compare file \\[image\\] vs \\[device\\] error at offset 0x0"},
        {"last byte", 299999, ".*error at offset 0x294912"},
        {"first block of the third piece", 262144 + 5, ".*error at offset 0x262144"},
        {"destination shorter", std::string::npos,
         "flash_writer:[0-9]+\\(UPDTVerifyFile\\) read file \\[device\\] error: \\(0\\) "
         "Success\\."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string device = image;
        if (c.changed == std::string::npos) {
            // The cut lies inside the second piece (131072 to 262143), so the first compares equal
            // and the read-back then runs out of data. This is reported as a read error with errno
            // 0, not as a difference.
            device.resize(200000);
        } else {
            // Inverting the byte guarantees a difference whatever value the pattern has there; a
            // fixed value might happen to match.
            device[c.changed] = static_cast<char>(~device[c.changed]);
        }
        WriteFile("device", device);
        LogCapture log;
        EXPECT_EQ(UPDTVerifyFile("image", "device", 300000, 8192), -1);
        ASSERT_EQ(log.Lines().size(), 1u) << log.Dump();
        EXPECT_THAT(log.Lines()[0].text, MatchesRegex(c.log));
    }
}

TEST_F(CopyAndVerify, BadArgumentsAndOpenFailures) {
    WriteFile("image", "abc");
    WriteFile("device", "xyz");
    // Both functions have the same signature, so one loop of pointers holds them to the same
    // argument rules.
    for (auto* operation : {&UPDTCopyFile, &UPDTVerifyFile}) {
        LogCapture log;
        EXPECT_EQ(operation(nullptr, "device", 3, 16), -1);
        EXPECT_EQ(operation("image", nullptr, 3, 16), -1);
        EXPECT_EQ(operation("image", "device", 0, 16), -1);
        EXPECT_EQ(operation("image", "device", 3, 0), -1);
        // The four rejected calls leave no log line at all, whereas the two failed opens below
        // leave one each.
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        EXPECT_EQ(operation("missing", "device", 3, 16), -1);
        // The parent directory does not exist, so the open fails with ENOENT even if it asks for
        // the file to be created.
        EXPECT_EQ(operation("image", "/tmp/copy/no/device", 3, 16), -1);
        const char* name = operation == &UPDTCopyFile ? "UPDTCopyFile" : "UPDTVerifyFile";
        const std::string prefix = std::string("flash_writer:[0-9]+\\(") + name + "\\) open ";
        EXPECT_THAT(log.Matching("open"),
                    ElementsAre(MatchesRegex(prefix + "\\[missing\\] error: \\(2\\) No such file "
                                                      "or directory\\."),
                                MatchesRegex(prefix + "\\[/tmp/copy/no/device\\] error: \\(2\\) "
                                                      "No such file or directory\\.")));
    }
    // The destination survives all the failures, including the call whose destination was fine but
    // whose source was missing.
    EXPECT_EQ(ReadFile("device"), "xyz");
}

// The source is only ever a regular file named without a link: a link to the device being
// written (the partition would be written from itself) or to an endless device, and a FIFO,
// which would block, are refused at the open. The device may be reached through a link, as the
// appliance's /dev/mtdN are.
TEST_F(CopyAndVerify, SourceThatIsNoRegularFileIsRefusedDestinationMayBeALink) {
    WriteFile("device", std::string(3, '\xFF'));
    std::filesystem::create_symlink("device", "image-link");
    std::filesystem::create_symlink("/dev/zero", "zero-link");
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    for (auto* operation : {&UPDTCopyFile, &UPDTVerifyFile}) {
        const char* name = operation == &UPDTCopyFile ? "UPDTCopyFile" : "UPDTVerifyFile";
        SCOPED_TRACE(name);
        const std::string prefix = std::string("flash_writer:[0-9]+\\(") + name + "\\) open ";
        const struct {
            const char* source;
            const char* error;
        } refused[] = {
            {"image-link", "\\(40\\) Too many levels of symbolic links\\."},
            {"zero-link", "\\(40\\) Too many levels of symbolic links\\."},
            {"fifo", "\\(22\\) Invalid argument\\."},
        };
        for (const auto& c : refused) {
            LogCapture log;
            alarm(20);  // a FIFO opened for reading would wait for a writer
            EXPECT_EQ(operation(c.source, "device", 3, 16), -1);
            alarm(0);
            EXPECT_THAT(log.Matching("open"), ElementsAre(MatchesRegex(prefix + "\\[" + c.source +
                                                                       "\\] error: " + c.error)));
        }
    }
    EXPECT_EQ(ReadFile("device"), std::string(3, '\xFF'));
    WriteFile("image", "abc");
    std::filesystem::create_symlink("device", "device-link");
    EXPECT_EQ(UPDTCopyFile("image", "device-link", 3, 16), 0);
    EXPECT_EQ(UPDTVerifyFile("image", "device-link", 3, 16), 0);
    EXPECT_EQ(ReadFile("device"), "abc");
}

TEST_F(CopyAndVerify, EveryByteWrittenAndReadBackMovesTheProgress) {
    const std::string image = Pattern(20000, 4);
    WriteFile("image", image);
    WriteFile("device", std::string(20000, '\xFF'));
    auto& progress = kivo::flash::CurrentWriteProgress();
    // The total is twice the size because a byte counts once when written and once when read back.
    // After the copy 20000 of 40000 are done, which gives 60 + 40 / 2 = 80; the verification
    // brings the other half and 100.
    progress = {2 * 20000, 0};
    ASSERT_EQ(UPDTCopyFile("image", "device", 20000, 16384), 0);
    EXPECT_EQ(progress.done, 20000u);
    EXPECT_EQ(ProgressRecord(), "P:80:");
    ASSERT_EQ(UPDTVerifyFile("image", "device", 20000, 8192), 0);
    EXPECT_EQ(progress.done, 40000u);
    EXPECT_EQ(ProgressRecord(), "P:100:");
}

// Each of the write phase's values reaches the progress file once, in order, however many blocks
// are written and read back.
TEST_F(CopyAndVerify, TheProgressFileIsRewrittenOnlyWhenItsValueChanges) {
    // The three extra bytes leave a short last block for either block size. The copy alone takes
    // 65 blocks of 16384 bytes, more than the 41 values from 60 to 100, so a record per block
    // would show up as repeated values.
    constexpr std::size_t kSize = (1u << 20) + 3;
    WriteFile("image", Pattern(kSize, 5));
    WriteFile("device", std::string(kSize, '\xFF'));
    kivo::flash::CurrentWriteProgress() = {2 * kSize, 0};
    // The vector outlives a single test, so records of earlier ones have to go before the sequence
    // is compared.
    gProgressRecords.clear();
    ASSERT_EQ(UPDTCopyFile("image", "device", kSize, 16384), 0);
    ASSERT_EQ(UPDTVerifyFile("image", "device", kSize, 8192), 0);
    std::vector<std::pair<char, int>> expected;
    for (int value = 60; value <= 100; ++value) expected.emplace_back(UPDT_STAGE_PATCH, value);
    EXPECT_EQ(gProgressRecords, expected);
    EXPECT_EQ(ProgressRecord(), "P:100:");
}

// The value is 60 plus the finished share of 40, rounded down: 1 of 3 gives 60 + 13 = 73. A total
// of 0 must yield 60 instead of dividing by zero, and a done count above the total stays at 100.
TEST(WriteProgress, ValueRunsFromSixtyToAHundred) {
    const struct {
        std::uint64_t total;
        std::uint64_t done;
        int value;
    } cases[] = {
        {0, 0, 60},
        {3, 1, 73},
        {3, 3, 100},
        {3, 7, 100},                                     // a source that grew since the planning
        {2ull * 0xFFFFFFFF * 6, 0xFFFFFFFFull * 6, 80},  // beyond 32 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::flash::WriteProgressValue({c.total, c.done}), c.value)
            << c.done << "/" << c.total;
    }
}

TEST(WriteProgress, TotalCountsEveryMarkedByteTwice) {
    // The rows are filled by position, and the last member is the update mark. Rows that are not
    // assigned stay zero and so add nothing.
    std::vector<PATCHINFO> table(kPatchTableSize, PATCHINFO{});
    table[0] = {"RedBoot", "RedBoot.msys", 0, 1000, 0, 0, 0, 0};
    table[1] = {"zImage", "zImage", 0, 3000, 0, 0, 0, 1};
    table[2] = {"rd.gz", "rd.bin", 0, 0xFFFFFFF0, 0, 0, 0, 1};
    table[3] = {"AllLib.tgz", "AllLib.tgz", 0, 7, 0, 0, 0, 0};
    EXPECT_EQ(kivo::flash::MarkedBytesBefore(table.data(), 0), 0u);
    // The second argument is the number of leading rows to count. Of rows 0 and 1 only zImage is
    // marked, hence 2 * 3000 = 6000.
    EXPECT_EQ(kivo::flash::MarkedBytesBefore(table.data(), 2), 6000u);
    // Twice the size of rd.gz does not fit in 32 bits, so the sum has to be kept in 64. The
    // unmarked AllLib.tgz adds nothing.
    EXPECT_EQ(kivo::flash::MarkedBytesBefore(table.data(), kPatchTableSize),
              6000u + 2ull * 0xFFFFFFF0);
}

// The eight partitions of a normal board as regular files in the private /dev.
class Backup : public ::testing::Test {
  protected:
    // One of the tests calls this again for each of its cases. contents_ then grows by eight more
    // entries, but Pattern gives the same bytes for the same size and seed, so indexes 0 to 7 stay
    // right.
    void SetUp() override {
        KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
        for (int i = 0; i < 8; ++i) {
            // Size and seed both depend on the index (20000 bytes for the first, 55000 for the
            // last), so a partition saved under another one's name shows up.
            contents_.push_back(
                Pattern(20000 + 5000 * static_cast<std::size_t>(i), static_cast<unsigned>(i)));
            WriteFile("/dev/mtd" + std::to_string(i), contents_.back());
        }
        unlink(kProgressPath);
        std::filesystem::remove("/tmp/canary");
    }
    void TearDown() override {
        std::filesystem::remove_all(package_);
        for (int i = 0; i < 8; ++i) std::filesystem::remove("/dev/mtd" + std::to_string(i));
    }

    // The backup and its removal take their directory from the global gszPackageDir, so this has
    // to come before either call. package_ remembers only the latest directory for TearDown.
    void UsePackageDirectory(const std::string& path) {
        package_ = path;
        std::filesystem::create_directories(package_);
        std::snprintf(gszPackageDir, sizeof gszPackageDir, "%s", package_.c_str());
    }

    std::vector<std::string> contents_;
    std::string package_;
    const std::vector<FisEntry> flash_ = {{"RedBoot", 0, 0, 0},        {"zImage", 0, 0, 0},
                                          {"rd.gz", 0, 0, 0},          {"AllLib.tgz", 0, 0, 0},
                                          {"vendor", 0, 0, 0},         {"kivocfg", 0, 0, 0},
                                          {"RedBoot config", 0, 0, 0}, {"fis directory", 0, 0, 0}};
};

TEST_F(Backup, CopiesEveryPartitionWhateverThePackageDirectoryIsCalled) {
    for (const std::string directory :
         {"/tmp/pkg", "/tmp/pkg dir;touch /tmp/canary", "/tmp/$(touch /tmp/canary)",
          "/tmp/it's \"quoted\" `touch /tmp/canary`"}) {
        SCOPED_TRACE(directory);
        UsePackageDirectory(directory);
        const std::string backup = directory + "/b@ckup";
        std::filesystem::create_directories(backup);
        WriteFile(backup + "/stale", "old");  // the directory is emptied first
        const auto records = kivo::test::MakeFisRecords(flash_);
        LogCapture log;
        ASSERT_EQ(UPDTBackupOldPartition(records.data(), 8), 0) << log.Dump();

        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(ReadFile(backup + "/mtd_" + flash_[i].name), contents_[i]) << flash_[i].name;
        }
        EXPECT_FALSE(PathExists(backup + "/stale"));
        EXPECT_FALSE(PathExists("/tmp/canary"));
        EXPECT_EQ(ProgressRecord(), "P:56:");
        EXPECT_THAT(log.Matching("szCmd"), ElementsAre("szCmd=[/bin/rm -rf " + backup +
                                                       "; /bin/mkdir -p " + backup + "]"));
        const auto commands = log.Matching("command=");
        ASSERT_EQ(commands.size(), 8u);
        EXPECT_THAT(commands[6],
                    MatchesRegex("UPDTBackupOldPartition\\([0-9]+\\): command=\\[/bin/dd "
                                 "if=\"/dev/mtd6\" of=\".*/b@ckup/mtd_RedBoot config\" "
                                 "bs=16384\\]"));
        std::filesystem::remove_all(directory);
    }
}

TEST_F(Backup, UnknownPartitionNameStopsTheBackupWithoutRunningIt) {
    UsePackageDirectory("/tmp/pkg");
    auto flash = flash_;
    flash[2].name = "x;touch /tmp/ca";  // a name read from flash, not in the device table
    const auto records = kivo::test::MakeFisRecords(flash);
    LogCapture log;
    EXPECT_EQ(UPDTBackupOldPartition(records.data(), 8), -1);
    EXPECT_THAT(log.Matching("device path"),
                ElementsAre(MatchesRegex("UPDTBackupOldPartition\\([0-9]+\\): fail to get device "
                                         "path")));
    EXPECT_EQ(ReadFile("/tmp/pkg/b@ckup/mtd_zImage"), contents_[1]);
    EXPECT_FALSE(PathExists("/tmp/ca"));
    EXPECT_EQ(ProgressRecord(), "P:33:");
}

// The backup reports 30 and then 5 more after each partition, but never reaches the 60 at which
// the writing starts: the normal board's 8 partitions get smaller steps.
TEST_F(Backup, ProgressRisesAfterEveryPartitionAndStaysBelowTheWriting) {
    const struct {
        const char* board;
        int partitions;
        std::vector<int> values;
    } cases[] = {
        {"normal", 8, {30, 33, 37, 41, 45, 48, 52, 56}},
        {"junior", 6, {30, 35, 40, 45, 50, 55}},
    };
    UsePackageDirectory("/tmp/pkg");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.board);
        auto flash = flash_;
        if (c.partitions == 6) {
            KIVOFlashSelectBoard(KIVO_BOARD_JUNIOR);
            flash = {{"RedBoot", 0, 0, 0}, {"zImage", 0, 0, 0},         {"rd.gz", 0, 0, 0},
                     {"vendor", 0, 0, 0},  {"RedBoot Config", 0, 0, 0}, {"FIS Directory", 0, 0, 0}};
        }
        const auto records = kivo::test::MakeFisRecords(flash);
        gProgressRecords.clear();
        ASSERT_EQ(UPDTBackupOldPartition(records.data(), c.partitions), 0);
        std::vector<std::pair<char, int>> expected;
        for (const int value : c.values) expected.emplace_back('P', value);
        EXPECT_EQ(gProgressRecords, expected);
    }
}

// The failure lines of the backup's commands read as the shell lines of the log: dd with its
// quoted paths, the removal and creation of the directory as one combined line that only the
// creation can fail (a removal that fails by itself adds no line, as in "rm; mkdir").
TEST_F(Backup, FailedCommandsAreLoggedInTheirShellForm) {
    const struct {
        const char* name;
        const char* packageDirectory;
        // A plain function pointer is enough because the lambdas capture nothing; what they need
        // comes in as the backup path.
        void (*arrange)(const std::string& backup);
        int result;
        std::vector<std::string> failures;  // the failure lines' "cmd=[...], ret = n" parts
    } cases[] = {
        {"a partition that cannot be read", "/tmp/pkg",
         [](const std::string&) { std::filesystem::remove("/dev/mtd4"); }, -1,
         {"cmd=[/bin/dd if=\"/dev/mtd4\" of=\"/tmp/pkg/b@ckup/mtd_vendor\" bs=16384], ret = 1"}},
        {"the removal fails, the directory is there", "/tmp/pkg",
         [](const std::string& backup) {
             // A mount point: rm empties it but cannot remove it; mkdir -p finds it.
             std::filesystem::create_directories(backup);
             ASSERT_EQ(mount("backup", backup.c_str(), "tmpfs", 0, nullptr), 0);
             // Written after the mount, so the file is on the tmpfs. Its absence later proves that
             // the removal emptied the directory although it could not delete it.
             WriteFile(backup + "/stale", "old");
         },
         0, {}},
        {"the directory cannot be made", "/tmp/pkg-file/inside",
         [](const std::string&) {
             // A regular file takes the place of the parent directory, so mkdir -p cannot create
             // anything below it.
             std::filesystem::remove_all("/tmp/pkg-file");
             WriteFile("/tmp/pkg-file", "a file, no directory");
         },
         -1,
         {"cmd=[/bin/rm -rf /tmp/pkg-file/inside/b@ckup; /bin/mkdir -p "
          "/tmp/pkg-file/inside/b@ckup], ret = 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Brings back /dev/mtd4, which the first case deletes, and removes the previous case's
        // progress file.
        SetUp();
        const std::string backup = std::string(c.packageDirectory) + "/b@ckup";
        std::snprintf(gszPackageDir, sizeof gszPackageDir, "%s", c.packageDirectory);
        // Only /tmp/pkg is created in advance. The directory that cannot be made is just named in
        // the global, since creating it here would defeat the case.
        if (std::string(c.packageDirectory) == "/tmp/pkg") UsePackageDirectory("/tmp/pkg");
        c.arrange(backup);
        const auto records = kivo::test::MakeFisRecords(flash_);
        LogCapture log;
        EXPECT_EQ(UPDTBackupOldPartition(records.data(), 8), c.result) << log.Dump();
        std::vector<std::string> failures;
        for (const auto& line : log.Matching("failed to execute")) {
            // Drops everything ahead of "cmd=", so the expected texts do not depend on the start
            // of the log line.
            failures.push_back(line.substr(line.find("cmd=")));
        }
        EXPECT_EQ(failures, c.failures) << log.Dump();
        if (c.result == 0) {
            EXPECT_FALSE(PathExists(backup + "/stale"));
            EXPECT_EQ(ReadFile(backup + "/mtd_zImage"), contents_[1]);
        }
        // The unmount has to come first, since a mount point cannot be removed and remove_all
        // would throw. In the cases without a mount the call fails, and its result is ignored.
        umount2(backup.c_str(), MNT_DETACH);
        std::filesystem::remove_all("/tmp/pkg");
        std::filesystem::remove_all("/tmp/pkg-file");
    }
}

TEST_F(Backup, BadArguments) {
    const auto records = kivo::test::MakeFisRecords(flash_);
    LogCapture log;
    EXPECT_EQ(UPDTBackupOldPartition(nullptr, 8), -1);
    EXPECT_EQ(UPDTBackupOldPartition(records.data(), 0), -1);
    EXPECT_THAT(log.Matching("parameter error"),
                ElementsAre(MatchesRegex("UPDTBackupOldPartition\\([0-9]+\\): parameter error "),
                            MatchesRegex("UPDTBackupOldPartition\\([0-9]+\\): parameter error ")));
}

TEST_F(Backup, RemovalTakesTheBackupDirectoryOnly) {
    for (const std::string directory : {"/tmp/pkg", "/tmp/a b;touch /tmp/canary"}) {
        SCOPED_TRACE(directory);
        UsePackageDirectory(directory);
        const auto records = kivo::test::MakeFisRecords(flash_);
        ASSERT_EQ(UPDTBackupOldPartition(records.data(), 8), 0);
        // A neighbour of the backup directory, there to show that the removal does not take the
        // rest of the package with it.
        WriteFile(directory + "/zImage", "image");
        LogCapture log;
        UPDTRemoveBackup();
        EXPECT_TRUE(log.Lines().empty()) << log.Dump();
        EXPECT_FALSE(PathExists(directory + "/b@ckup"));
        EXPECT_EQ(ReadFile(directory + "/zImage"), "image");
        EXPECT_FALSE(PathExists("/tmp/canary"));
        std::filesystem::remove_all(directory);
    }
}

TEST(WriteAndRollBack, NothingMarkedMeansNothingTouched) {
    KIVOFlashSelectBoard(KIVO_BOARD_JUNIOR);
    // The directory lists RedBoot alone although the board has six rows. An unmarked row is
    // skipped before its partition is looked up, so the missing entries cause no error; each run
    // logs six lines, twelve together.
    const auto records = kivo::test::MakeFisRecords({{"RedBoot", 0, 0, 0}});
    LogCapture log;
    EXPECT_EQ(UPDTDoPatch(records.data(), 1), 0);
    EXPECT_EQ(UPDTRollBack(records.data(), 1), 0);
    EXPECT_THAT(
        log.Matching("skip updating"),
        ElementsAre("UPDTDoPatch: skip updating [RedBoot]", "UPDTDoPatch: skip updating [zImage]",
                    "UPDTDoPatch: skip updating [rd.gz]", "UPDTDoPatch: skip updating [vendor]",
                    "UPDTDoPatch: skip updating [RedBoot Config]",
                    "UPDTDoPatch: skip updating [FIS Directory]"));
    EXPECT_EQ(log.Matching("UPDTRollBack: skip recoverying [").size(), 6u);
    EXPECT_EQ(log.Lines().size(), 12u) << log.Dump();
}

TEST(WriteAndRollBack, BadArgumentsAndPartitionsMissingFromTheDirectory) {
    KIVOFlashSelectBoard(KIVO_BOARD_NORMAL);
    const auto records = kivo::test::MakeFisRecords({{"RedBoot", 0, 0, 0}});
    {
        LogCapture log;
        EXPECT_EQ(UPDTDoPatch(nullptr, 1), -1);
        EXPECT_EQ(UPDTRollBack(records.data(), 0), -1);
        EXPECT_THAT(log.Matching("parameter"),
                    ElementsAre(MatchesRegex("UPDTDoPatch\\([0-9]+\\): parameter error "),
                                MatchesRegex("UPDTRollBack\\([0-9]+\\): parameter error ")));
    }
    gPatchInfo[2].fneedupdate = 1;  // rd.gz, which the directory does not list
    LogCapture log;
    EXPECT_EQ(UPDTRollBack(records.data(), 1), -1);
    // Its window cannot be put back, so neither can its content; the rows after it are still
    // gone through.
    ASSERT_EQ(log.Lines().size(), 10u) << log.Dump();
    EXPECT_THAT(log.Lines()[0].text,
                MatchesRegex("GetIdxByName\\([0-9]+\\): unknown partition name \\[rd.gz\\]"));
    EXPECT_THAT(log.Lines()[1].text,
                MatchesRegex("UPDTRollBack\\([0-9]+\\): get idx of partition 2 \\[rd.gz\\] fail"));
    EXPECT_EQ(log.Lines()[3].text, "UPDTRollBack: skip recoverying [zImage]");
    EXPECT_THAT(log.Lines()[4].text,
                MatchesRegex("UPDTRollBack\\([0-9]+\\): partition \\[rd.gz\\] is not restored"));
    EXPECT_EQ(log.Lines()[9].text, "UPDTRollBack: skip recoverying [FIS Directory]");
    gPatchInfo[2].fneedupdate = 0;
}

// The driver buffer call as the updater meets it: on another kernel (no hardware version entry)
// the call is never issued, whatever that kernel's call of the same number would do; on the
// appliance's kernel the driver grants it, lacks it or refuses it. The kernel's answers come from
// a seccomp filter (a granting one also refuses a call whose other arguments are not all 0);
// each case runs in a child with a private /proc/sys/kernel, since filters cannot be removed.
enum class Answer { kKillIfIssued, kGrant, kMissing, kRefuse };

struct BufferCase {
    const char* name;
    bool applianceKernel;
    Answer answer;
    int result;          // of the reservation and of the release
    int loggedErrno;     // of both failure lines, 0 for none
    bool askedToReboot;  // the message file
};

// The child's report: both results, then the buffer lines of the log.
std::string RunBufferCalls(const BufferCase& c) {
    int report[2];
    if (pipe(report) != 0) return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(90);
        }
        // Also "another kernel" gets a directory of its own: the test may run on the
        // appliance's kernel, whose real entry would make it the appliance's.
        if (mount("kernel", "/proc/sys/kernel", "tmpfs", 0, "mode=0755") != 0) _exit(91);
        if (c.applianceKernel) WriteFile(kKernelHardwareVersion, "kivo-ppc-1\n");
        kivo::sim::CallAnswer answer;
        answer.number = kKivoMtdBufferSyscall;
        answer.everyArchitecture = true;
        answer.action = c.answer == Answer::kKillIfIssued ? SECCOMP_RET_KILL_PROCESS
                        : c.answer == Answer::kGrant      ? SECCOMP_RET_ERRNO | 0
                        : c.answer == Answer::kMissing    ? SECCOMP_RET_ERRNO | ENOSYS
                                                          : SECCOMP_RET_ERRNO | EPERM;
        answer.strictArguments = c.answer == Answer::kGrant;
        if (kivo::sim::LoadCallFilter(answer) != 0) _exit(92);
        LogCapture log;
        std::string text = std::to_string(UPDTReserveMtdBuffer()) + " " +
                           std::to_string(UPDTReleaseMtdBuffer()) + "\n";
        for (const auto& line : log.Matching("mtd driver buffer")) text += line + "\n";
        (void)!write(report[1], text.data(), text.size());
        _exit(0);
    }
    close(report[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "child set-up failed: " + std::to_string(WEXITSTATUS(status));
    return text;
}

TEST(MtdBuffer, IssuedOnlyOnTheAppliancesKernelWhereOnlyARefusalStopsTheUpdate) {
    if (const std::string reason = kivo::test::SeccompSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const BufferCase cases[] = {
        {"another kernel: nothing issued, the call counts as missing", false,
         Answer::kKillIfIssued, 0, ENOSYS, false},
        {"the appliance's kernel grants it", true, Answer::kGrant, 0, 0, false},
        {"the appliance's kernel lacks it", true, Answer::kMissing, 0, ENOSYS, false},
        {"the appliance's driver refuses it", true, Answer::kRefuse, -1, EPERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The child has its own mount namespace but still shares the underlying file systems, so a
        // message it writes is visible here. One left from an earlier case would be mistaken for
        // its own.
        unlink(kMessagePath);
        std::string expected = std::to_string(c.result) + " " + std::to_string(c.result) + "\n";
        if (c.loggedErrno != 0) {
            const std::string line = std::string("fail to malloc mtd driver buffer, error = ") +
                                     std::to_string(c.loggedErrno) + ", " +
                                     std::strerror(c.loggedErrno) + "\n";
            // The reservation and the release log the same text, so the line is expected twice.
            // ENOSYS is logged as well although both results are 0; a refusal gives "-1 -1"
            // followed by two lines with error 1.
            expected += "flash_writer:LINE " + line + "flash_writer:LINE " + line;
        }
        std::string report = RunBufferCalls(c);
        // The two calls may log from different source lines, so the numbers are replaced by a
        // fixed word before the comparison.
        report = std::regex_replace(report, std::regex("flash_writer:[0-9]+ "), "flash_writer:LINE ");
        EXPECT_EQ(report, expected);
        EXPECT_EQ(PathExists(kMessagePath), c.askedToReboot);
        if (c.askedToReboot) {
            EXPECT_EQ(ReadFile(kMessagePath),
                      "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
        }
    }
}

// On the appliance's own kernel (the emulated board's, with the flash driver extensions) the
// buffer call is the driver's: the updater's reservation and release are granted without a
// word in the log, and the call refuses a request it does not know instead of taking it for one
// of its own.
TEST(MtdBuffer, TheAppliancesKernelGrantsTheReservationAndTheRelease) {
    if (KIVOIsApplianceKernel() == 0) {
        GTEST_SKIP() << "not the appliance's kernel (no " << kKernelHardwareVersion << ")";
    }
    LogCapture log;
    EXPECT_EQ(UPDTReserveMtdBuffer(), 0);
    EXPECT_EQ(UPDTReleaseMtdBuffer(), 0);
    EXPECT_THAT(log.Matching("mtd driver buffer"), ::testing::IsEmpty());
    errno = 0;
    EXPECT_EQ(KIVOMtdBufferCall(kKivoMtdBufferReserve + 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// A build for a development machine uses a number that is no system call of its kernel, so
// that a call reaching the kernel (outside the simulated appliance) does nothing but fail. A build
// for the appliance uses its kernel's number, which other kernels give another call (405 is
// clock_adjtime64 on 32-bit kernels since 5.1): there only the kernel check keeps it from them.
TEST(MtdBuffer, TheNumberOfADevelopmentBuildIsNoSystemCallOfThisKernel) {
#if defined(__powerpc__) && !defined(__powerpc64__)
    GTEST_SKIP() << "a build for the appliance uses its kernel's number (" << kKivoMtdBufferSyscall
                 << ")";
#endif
    errno = 0;
    EXPECT_EQ(syscall(kKivoMtdBufferSyscall, kKivoMtdBufferRelease, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(errno, ENOSYS) << "call " << kKivoMtdBufferSyscall << " exists on this kernel";
}

}  // namespace
