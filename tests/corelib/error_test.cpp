/*
 * Checks the record of the last error, the table of error codes, the log macros that print the
 * record, and the functions that append to and clear a text log. The record is the state these
 * tests share: a failure overwrites its code, source name and line, and a success leaves them
 * alone. Tests that read it therefore set it or cause a failure first. The exception is the first
 * test, which needs a record nothing has written to, so it has to stay first. Log output is read
 * back through a capture, and the log-file tests work in a scratch directory.
 */
#include "corelib/error.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "corelib/log.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

TEST(ErrorRecord, StartsCleanAndKeepsTheLastFailureAcrossSuccesses) {
    // This suite's first test, so nothing has recorded anything yet.
    EXPECT_EQ(KVLIBCErrorCode(), ERR_SUCCESS);
    EXPECT_EQ(KVLIBCErrorFile(), nullptr);
    EXPECT_EQ(KVLIBCErrorLine(), 0);

    EXPECT_EQ(KVLIBCErrorSetAt(ERR_KEY_NOT_FOUND, "somewhere", 42), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(KVLIBCErrorLogSet("/dev/null", "a successful call"), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
    EXPECT_STREQ(KVLIBCErrorFile(), "somewhere");
    EXPECT_EQ(KVLIBCErrorLine(), 42);

    // Setting a code without a place also clears the old name and line, so "somewhere":42 can't be
    // taken for the origin of the new code.
    KVLIBCErrorSet(ERR_OP_FAILURE);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OP_FAILURE);
    EXPECT_EQ(KVLIBCErrorFile(), nullptr);
    EXPECT_EQ(KVLIBCErrorLine(), 0);
}

TEST(ErrorRecord, FailureSiteRecordsItsOwnModuleAndLine) {
    // The macro has to stay on the very next line, since the expected number is counted from here.
    // The recorded module is the file name without directory or extension.
    const int line = __LINE__ + 1;
    KIVO_ERROR(ERR_STAT_FAILED);
    EXPECT_STREQ(KVLIBCErrorFile(), "error_test");
    EXPECT_EQ(KVLIBCErrorLine(), line);
}

// The code table: ten runs, each name 0x100 above the one before it.
TEST(ErrorCodes, TableHasTheRunsAndTheDocumentedValues) {
    struct Run {
        int start;
        int count;
    };
    // A run of n codes ends at start + 0x100 * (n - 1): the first, with 62, ends at 0x3D00, and
    // the one from 0xB000, with 20, at 0xC300.
    const Run runs[] = {{0x0000, 62}, {0x4000, 1},  {0x5000, 7},  {0x6000, 14}, {0x7100, 11},
                        {0x8000, 5},  {0x9000, 11}, {0xA000, 10}, {0xB000, 20}, {0xD000, 15}};
    std::set<int> inRuns;
    int total = 0;
    for (const auto& run : runs) {
        for (int i = 0; i < run.count; ++i) inRuns.insert(run.start + 0x100 * i);
        total += run.count;
    }
    EXPECT_EQ(total, 156);
    int named = 0;
    // Tries all 256 multiples of 0x100, so a name outside the runs is found as surely as a gap
    // inside one.
    for (int code = 0; code <= 0xFF00; code += 0x100) {
        const bool isCode = KVLIBIErrorName(code) != nullptr;
        EXPECT_EQ(isCode, inRuns.count(code) == 1) << std::hex << code;
        named += isCode ? 1 : 0;
    }
    EXPECT_EQ(named, 156);
    // A value between two multiples has no name, even right beside a known code.
    EXPECT_EQ(KVLIBIErrorName(0x0D01), nullptr);

    const struct {
        int code;
        int value;
        const char* name;
    } known[] = {
        {ERR_BAD_PARAMETERS, 0x0D00, "ERR_BAD_PARAMETERS"},
        {ERR_OUT_OF_MEMORY, 0x0200, "ERR_OUT_OF_MEMORY"},
        {ERR_KEY_NOT_FOUND, 0x2000, "ERR_KEY_NOT_FOUND"},
        {ERR_SECTION_NOT_FOUND, 0x2200, "ERR_SECTION_NOT_FOUND"},
        {ERR_STAT_FAILED, 0x2700, "ERR_STAT_FAILED"},
        {ERR_RENAME_FAILED, 0x2800, "ERR_RENAME_FAILED"},
        {ERR_OP_FAILURE, 0x2A00, "ERR_OP_FAILURE"},
        {ERR_MMAP_FAILED, 0x3D00, "ERR_MMAP_FAILED"},
        {ERR_REMOVE_FAILED, 0x3900, "ERR_REMOVE_FAILED"},
        {ERR_FORMAT_ERROR, 0x4000, "ERR_FORMAT_ERROR"},
        {ERR_UDPD_INVALID_HANDLE, 0x7100, "ERR_UDPD_INVALID_HANDLE"},
        {ERR_SYS_UNKNOWN, 0x8100, "ERR_SYS_UNKNOWN"},
        {ERR_FORK_FAIL, 0x9700, "ERR_FORK_FAIL"},
        {ERR_NAME_TOO_LONG, 0xC300, "ERR_NAME_TOO_LONG"},
        {ERR_NOT_SUPPORT, 0xD900, "ERR_NOT_SUPPORT"},
        {ERR_AUTH_TYPE, 0xDE00, "ERR_AUTH_TYPE"},
    };
    for (const auto& entry : known) {
        // Ties the constant to its number, and the number to its name in the next check, so
        // neither can shift alone.
        EXPECT_EQ(entry.code, entry.value) << entry.name;
        EXPECT_STREQ(KVLIBIErrorName(entry.value), entry.name);
    }
}

TEST(Logging, ErrorRecordSuffixPrintsFourUpperCaseHexDigits) {
    kivo::test::LogCapture log;
    KVLIBCErrorSetAt(ERR_BAD_PARAMETERS, "keyvalue_file", 7);
    // Both expected line numbers are counted from here, so the three statements below must stay on
    // consecutive lines. The macro itself supplies the leading module and line.
    const int firstLine = __LINE__ + 1;
    KIVO_LOG_ERR("%s:%d KVLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", "k", KIVO_ERROR_RECORD);
    KVLIBCErrorSet(ERR_NAME_TOO_LONG);
    // The code was set without a place, so the null name prints as "(null)" and the line as 0.
    KIVO_LOG_DEBUG("%s:%d kivoerr=[0x%04X %s:%d]", KIVO_ERROR_RECORD);

    ASSERT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines()[0].text, "error_test:" + std::to_string(firstLine) +
                                       " KVLIBCFileGetKeyValue(k) failed [0x0D00 keyvalue_file:7]");
    EXPECT_EQ(log.Lines()[0].priority, LOG_ERR);
    EXPECT_EQ(log.Lines()[1].text,
              "error_test:" + std::to_string(firstLine + 2) + " kivoerr=[0xC300 (null):0]");
    EXPECT_EQ(log.Lines()[1].priority, LOG_DEBUG);
}

// Gives each test an empty directory, so a log in it exists only once the test or the call under
// test creates it.
class ErrorLogFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivo-errlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_F(ErrorLogFile, AppendsTextUnchangedWithANewlineAndCreatesTheFile) {
    const std::string path = dir_ + "/log";
    // The first call creates the file and the second adds to it. The percent signs show that the
    // text is not used as a format string.
    ASSERT_EQ(KVLIBCErrorLogSet(path.c_str(), "100% done"), 0);
    ASSERT_EQ(KVLIBCErrorLogSet(path.c_str(), "second %s %d"), 0);
    EXPECT_EQ(kivo::test::ReadFile(path), "100% done\nsecond %s %d\n");
}

TEST_F(ErrorLogFile, FailuresAreRecorded) {
    EXPECT_EQ(KVLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCErrorLogSet(dir_.c_str(), nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCErrorLogSet((dir_ + "/missing/log").c_str(), "x"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
    // /dev/full can be opened, but every write to it fails for lack of space. This reaches the
    // write error, which a bad path can't.
    EXPECT_EQ(KVLIBCErrorLogSet("/dev/full", "x"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_WRITE_FAILED);
}

TEST_F(ErrorLogFile, ClearEmptiesOrCreatesAndNeverRecords) {
    const std::string path = dir_ + "/log";
    kivo::test::WriteFile(path, "old content\n");
    // Cleared once ahead of all four calls. The last two are given null and a path in a missing
    // directory, and the record must still show success.
    KVLIBCErrorSet(ERR_SUCCESS);
    KVLIBCErrorLogClear(path.c_str());
    EXPECT_EQ(kivo::test::ReadFile(path), "");
    const std::string fresh = dir_ + "/fresh";
    KVLIBCErrorLogClear(fresh.c_str());
    EXPECT_TRUE(kivo::test::PathExists(fresh));
    KVLIBCErrorLogClear(nullptr);
    KVLIBCErrorLogClear((dir_ + "/missing/log").c_str());
    EXPECT_EQ(KVLIBCErrorCode(), ERR_SUCCESS);
}

}  // namespace
