// The steps of mailupdater called in-process (so the sanitizer build sees them), in the test's
// private mount namespace with its own /var.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <unistd.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "maillog_sql.h"
#include "mailupdater/command_line.h"
#include "mailupdater/mail_log_db.h"
#include "mailupdater/upgrade_list.h"
#include "private_mounts.h"
#include "private_var.h"

namespace {

using kivo::test::kNewDb;
using kivo::test::kNewDir;
using kivo::test::kOldDb;
using kivo::test::PackageTree;
using kivo::test::SqlExec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The first differing field decides, so 1.0.23 is greater than 0.99.0 although its minor number is
// smaller, and 1.1.0 is greater than 1.0.999. Equal versions must give false: a step tied to
// 1.0.23 must not run for a package already at 1.0.23.
TEST(MailUpdaterVersion, GreaterIsLexicographic) {
    const struct {
        Version a;
        Version b;
        bool greater;
    } cases[] = {
        {{1, 0, 23}, {1, 0, 22}, true},  {{1, 0, 23}, {1, 0, 23}, false},
        {{1, 0, 22}, {1, 0, 23}, false}, {{1, 0, 23}, {0, 9, 999}, true},
        {{1, 0, 23}, {0, 99, 0}, true},  {{1, 0, 23}, {1, 1, 0}, false},
        {{1, 0, 23}, {2, 0, 0}, false},  {{1, 1, 0}, {1, 0, 999}, true},
        {{0, 0, 0}, {-1, -1, -1}, true}, {{1, 0, 23}, {1, 0, INT32_MAX}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a > c.b, c.greater)
            << c.a.major_version << "." << c.a.minor_version << "." << c.a.build_number << " > "
            << c.b.major_version << "." << c.b.minor_version << "." << c.b.build_number;
    }
}

// Both the return value and g_Version are checked, because ParseArgv stores what it read even when
// it returns -1: without -v the result is {1, 0, -1}. Out-of-range numbers must be held at the
// 32-bit limits. Cut to its low 32 bits, -4294967296 would become 0 and pass as a valid minor
// number, while held at INT32_MIN it is rejected as negative.
TEST(MailUpdaterParseArgv, ReadsTheThreeNumbers) {
    const struct {
        std::vector<std::string> args;
        int result;
        Version version;
    } cases[] = {
        {{"-M", "1", "-m", "0", "-v", "22"}, 0, {1, 0, 22}},
        {{"-v", "7", "-m", "8", "-M", "9"}, 0, {9, 8, 7}},
        {{"-M", "12abc", "-m", " 3", "-v", "+4"}, 0, {12, 3, 4}},
        {{"-M", "x", "-m", "", "-v", "0"}, 0, {0, 0, 0}},
        {{"-M", "4294967295", "-m", "99999999999", "-v", "1"}, 0, {INT32_MAX, INT32_MAX, 1}},
        {{"-M", "1", "-m", "0"}, -1, {1, 0, -1}},
        {{"-M", "1", "-m", "-4294967296", "-v", "0"}, -1, {1, INT32_MIN, 0}},
    };
    for (const auto& c : cases) {
        // The pointers refer to the strings in c.args, which outlive the call. The closing nullptr
        // follows the argv convention and is left out of the count passed on: six arguments make
        // eight entries and a count of 7.
        std::vector<char*> argv = {const_cast<char*>("mailupdater")};
        for (const auto& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // getopt keeps its scan position in globals between calls, and with glibc a value of 0
        // makes it start afresh. Without this, a later case would resume where the previous one
        // stopped.
        optind = 0;
        // No case expects -5, so a field that ParseArgv leaves untouched shows up as a mismatch.
        // The -1 expected for a missing option therefore has to be set by ParseArgv itself.
        g_Version = {-5, -5, -5};
        // Only one stdout capture may be active at a time, so the matching GetCapturedStdout call
        // has to come before the next case. Its text is dropped here.
        testing::internal::CaptureStdout();
        EXPECT_EQ(ParseArgv(static_cast<int>(argv.size()) - 1, argv.data()), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_Version.major_version, c.version.major_version);
        EXPECT_EQ(g_Version.minor_version, c.version.minor_version);
        EXPECT_EQ(g_Version.build_number, c.version.build_number);
    }
}

// A result of 0 covers both a finished move and having nothing to move; -1 means the old file is
// still in place. Each block builds its own PackageTree, so its files don't carry over into the
// next scenario.
TEST(MailUpdaterSteps, MoveResults) {
    {
        SCOPED_TRACE("nothing to move");
        PackageTree tree;
        EXPECT_EQ(MoveMailLogDB(), 0);
        EXPECT_FALSE(kivo::test::PathExists(kNewDir));
    }
    {
        SCOPED_TRACE("a real move");
        PackageTree tree;
        kivo::test::WriteFile(kOldDb, "bytes");
        EXPECT_EQ(MoveMailLogDB(), 0);
        EXPECT_EQ(kivo::test::ReadFile(kNewDb), "bytes");
        EXPECT_FALSE(kivo::test::PathExists(kOldDb));
    }
    {
        SCOPED_TRACE("no parent for the new directory");
        PackageTree tree;
        kivo::test::WriteFile(kOldDb, "bytes");
        // rmdir succeeds only on an empty directory. With the parent gone, kNewDir cannot be
        // created, and the move has to give up before touching the old file.
        ASSERT_EQ(rmdir("/var/packages/MailDepot/target/etc"), 0);
        EXPECT_EQ(MoveMailLogDB(), -1);
        EXPECT_EQ(kivo::test::ReadFile(kOldDb), "bytes");
    }
    {
        SCOPED_TRACE("a database at the new path already: both stay");
        PackageTree tree;
        kivo::test::WriteFile(kOldDb, "old bytes");
        kivo::test::MakeDirectories(kNewDir);
        kivo::test::WriteFile(kNewDb, "new bytes");
        EXPECT_EQ(MoveMailLogDB(), -1);
        EXPECT_EQ(kivo::test::ReadFile(kOldDb), "old bytes");
        EXPECT_EQ(kivo::test::ReadFile(kNewDb), "new bytes");
        // A default-constructed directory_iterator is the end iterator, so the distance is the
        // number of entries. Exactly one means that kNewDb is alone and no partial copy was left
        // beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kNewDir),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// An answer of 1 means there is nothing to convert, which includes having no database; 0 means a
// conversion is due. A single version row above 0 is enough, so '0' followed by '1' gives 1, while
// -3 gives 0.
TEST(MailUpdaterSteps, CheckAnswersFromTheStoredVersion) {
    const std::string oldSchema = kivo::test::OldMailLogSchemaSql();
    const std::string config = "CREATE TABLE config_table(key TEXT, value TEXT);";
    const struct {
        const char* name;
        std::string sql;  // empty: no database at all
        int answer;
        const char* log;  // the one expected line, or none
    } cases[] = {
        {"no database", "", 1, nullptr},
        {"old schema", oldSchema, 0,
         "mail_log_db:[0-9]+ sqlite3_prepare_v2: \\[1\\] no such table: config_table\n"},
        {"version 1", config + "INSERT INTO config_table VALUES('version','1');", 1, nullptr},
        {"version 0", config + "INSERT INTO config_table VALUES('version','0');", 0, nullptr},
        {"version -3", config + "INSERT INTO config_table VALUES('version','-3');", 0, nullptr},
        {"version as an integer", config + "INSERT INTO config_table VALUES('version', 7);", 1,
         nullptr},
        {"empty config_table", config, 0, nullptr},
        {"later row decides too",
         config + "INSERT INTO config_table VALUES('version','0'),('version','1');", 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackageTree tree;
        // SqlExec would create the database file, so the case without one has to skip it. SQLite
        // does not create missing directories, hence kNewDir comes first.
        if (!c.sql.empty()) {
            kivo::test::MakeDirectories(kNewDir);
            SqlExec(kNewDb, c.sql);
        }
        kivo::test::LogCapture log;
        EXPECT_EQ(LogDBUpdateCheck(), c.answer);
        if (c.log != nullptr) {
            EXPECT_THAT(log.Lines(), ElementsAre(::testing::Field(&kivo::test::LogLine::text,
                                                                  MatchesRegex(c.log))));
        } else {
            EXPECT_THAT(log.Lines(), IsEmpty()) << log.Dump();
        }
    }
}

// A config_table whose last page is damaged: the rows before it are read, then the step fails.
// What the rows read so far said stands.
TEST(MailUpdaterSteps, CheckKeepsItsAnswerWhenAStepFails) {
    for (const char* value : {"1", "0"}) {
        SCOPED_TRACE(value);
        PackageTree tree;
        kivo::test::MakeDirectories(kNewDir);
        // All 2000 rows hold the same value, so the expected answer does not depend on how many
        // are read before the damaged page.
        SqlExec(kNewDb, std::string("CREATE TABLE config_table(key TEXT, value TEXT);"
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                    "FROM n WHERE i < 2000) INSERT INTO config_table SELECT "
                                    "'version', '") +
                            value + "' FROM n;");
        std::string bytes = kivo::test::ReadFile(kNewDb);
        ASSERT_GT(bytes.size(), 4 * 4096u);
        // Overwrites the start of the last page, where SQLite keeps the b-tree page header,
        // assuming pages of 4096 bytes. Replacing 64 bytes with 64 keeps the file size unchanged,
        // so the damage is met only when the scan reaches that page.
        bytes.replace(bytes.size() - 4096, 64, 64, '\xff');
        kivo::test::WriteFile(kNewDb, bytes);

        kivo::test::LogCapture log;
        EXPECT_EQ(LogDBUpdateCheck(), value == std::string("1") ? 1 : 0);
        EXPECT_THAT(log.Lines(),
                    ElementsAre(::testing::Field(
                        &kivo::test::LogLine::text,
                        MatchesRegex("mail_log_db:[0-9]+ sqlite3_step: \\[11\\] database disk "
                                     "image is malformed\n"))));
    }
}

TEST(MailUpdaterSteps, UpdateConvertsOnceAndReportsAFailedScript) {
    PackageTree tree;
    kivo::test::MakeDirectories(kNewDir);
    kivo::test::CreateOldMailLog(kNewDb, 20);
    // Taken before the conversion as the reference for the copied rows.
    const auto rows = kivo::test::MailLogRows(kNewDb);
    kivo::test::LogCapture log;

    EXPECT_EQ(LogDBUpdate(), 0);
    EXPECT_EQ(kivo::test::SchemaOf(kNewDb), kivo::test::NewMailLogSchema());
    EXPECT_EQ(kivo::test::MailLogRows(kNewDb), rows);
    EXPECT_EQ(LogDBUpdateCheck(), 1);
    // A second 0 shows that the script was skipped: run again on a converted database it would
    // fail, as the last part of this test shows.
    EXPECT_EQ(LogDBUpdate(), 0);

    // Marked unconverted again, the script fails on the existing config_table.
    SqlExec(kNewDb, "UPDATE config_table SET value = '0';");
    // Drops the lines logged by the calls above, so the match below can only come from the failing
    // run.
    log.Clear();
    EXPECT_EQ(LogDBUpdate(), -1);
    // The index left by the first conversion is the first name the script finds taken, so the
    // message names message_index.
    EXPECT_TRUE(log.Contains("sqlite3_exec fail, err = [1], index message_index already exists"))
        << log.Dump();
}

}  // namespace
