// The steps of mailupdater called in-process (so the sanitizer build sees them), in the test's
// private mount namespace with its own /var; and the program in a small memory cgroup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "child_report.h"
#include "emulation.h"
#include "log_capture.h"
#include "maillog_sql.h"
#include "mailupdater/command_line.h"
#include "mailupdater/mail_log_db.h"
#include "mailupdater/upgrade_list.h"
#include "private_mounts.h"
#include "private_var.h"
#include "sim/memory_cgroup.h"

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

constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(MailUpdaterMemory, ConversionCacheIsAQuarterOfTheUsableMemoryWithinItsBounds) {
    const struct {
        std::optional<std::uint64_t> usable;
        std::uint64_t defaultKiB;
        std::uint64_t cacheKiB;
    } cases[] = {
        {std::nullopt, 2000, 2000},    // nothing known: the library's default
        {0, 2000, 2000},               // never below the default
        {4 * kMiB, 2000, 2000},        // a quarter (1 MiB) would be below it
        {64 * kMiB, 2000, 16 * 1024},  // a 64 MiB cgroup
        {100 * kMiB, 2000, 25 * 1024},
        {256 * kMiB, 2000, 64 * 1024},
        {24ull << 30, 2000, 64 * 1024},     // never above 64 MiB
        {64 * kMiB, 32 * 1024, 32 * 1024},  // a library built with a larger default keeps it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ConversionCacheKiB(c.usable, c.defaultKiB), c.cacheKiB)
            << (c.usable ? std::to_string(*c.usable) : "unknown") << " bytes usable";
    }
}

// A directory of the host's disk over the new database directory, for the length of a test:
// there the database's file pages can be reclaimed, as on the appliance's volume, where on the
// test's tmpfs they would count as memory that can never be given back.
class DiskDirectory {
  public:
    explicit DiskDirectory(const char* over) : over_(over) {
        std::string pattern = kivo::test::HostPath(KIVO_TEST_SCRATCH_DIR) + "/maillog.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
        dir_ = pattern;
        kivo::test::MakeDirectories(over_);
        if (mount(dir_.c_str(), over_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            std::filesystem::remove_all(dir_);
            throw std::runtime_error("bind " + dir_ + " on " + over_);
        }
    }
    DiskDirectory(const DiskDirectory&) = delete;
    DiskDirectory& operator=(const DiskDirectory&) = delete;
    ~DiskDirectory() {
        umount2(over_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

  private:
    std::string over_;
    std::string dir_;
};

// mailupdater in a memory cgroup of 24 MiB, as a small board gives the program: a database of
// 200,000 rows, whose conversion would fill far more cache than that, converts completely with a
// cache fitted to the limit, where a fixed cache of 64 MiB got the process killed. The program
// itself runs (a forked copy of this test process would pay for every page of the test's heap
// it touches). SQLite's temporary copy for the compaction goes to the disk directory too: the
// test's /tmp is a memory file system.
TEST(MailUpdaterMemory, ConvertsInsideASmallMemoryCgroup) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under the address sanitizer the program's shadow memory and quarantine alone "
                    "outgrow a small board's memory";
#endif
    if (const std::string reason = kivo::test::MemorySkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    std::string why;
    const auto cgroup = kivo::sim::MemoryCgroup::Create(24 * kMiB, why);
    if (!cgroup) GTEST_SKIP() << why;
    PackageTree tree;
    DiskDirectory disk(kNewDir);
    kivo::test::CreateOldMailLog(kNewDb, 200000);
    const auto rows = kivo::test::MailLogRows(kNewDb);

    const auto child = kivo::test::RunInChild([&] {
        setenv("SQLITE_TMPDIR", kNewDir, 1);
        cgroup->Add(getpid());
        execl(KIVO_MAILUPDATER_BINARY, "mailupdater", "-M", "1", "-m", "0", "-v", "22", nullptr);
        return std::string("cannot run ") + KIVO_MAILUPDATER_BINARY;
    });
    ASSERT_EQ(child.Failure() + child.text, "")
        << cgroup->OomKills() << " killed for want of memory, peak " << (cgroup->PeakBytes() >> 20)
        << " MiB";
    EXPECT_EQ(cgroup->OomKills(), 0u);
    EXPECT_EQ(kivo::test::IntegrityCheck(kNewDb), "ok");
    EXPECT_EQ(kivo::test::SchemaOf(kNewDb), kivo::test::NewMailLogSchema());
    EXPECT_EQ(kivo::test::MailLogRows(kNewDb), rows);
}

}  // namespace
