// mailupdater as the mail package runs it: the real binary, the package tree under
// /var/packages, the system log. Databases are built and inspected with SQLite directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mail_appliance.h"
#include "maillog_sql.h"

namespace {

using kivo::test::IntegrityCheck;
using kivo::test::kNewDb;
using kivo::test::kNewDir;
using kivo::test::kOldDb;
using kivo::test::MailAppliance;
using kivo::test::MailLogRows;
using kivo::test::NewMailLogSchema;
using kivo::test::OldMailLogSchema;
using kivo::test::SchemaOf;
using kivo::test::SqlQuery;
using kivo::test::SqlRow;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::MatchesRegex;

constexpr char kUsage[] =
    "Mail Depot Updater\n"
    "options : \n\t      -M : major version\n\t      -m : minor version\n\t      -v : version\n";
constexpr char kNegative[] = "version can't smaller than 0\n";

const std::vector<std::string> kFromBefore = {"-M", "1", "-m", "0", "-v", "22"};

// The log lines of a failed conversion, in the order they are written.
std::string ExecFailure(const std::string& sqliteMessage) {
    return "mail_log_db:[0-9]+ sqlite3_exec fail, err = \\[[0-9]+\\], " + sqliteMessage;
}
constexpr char kNoConfigTable[] =
    "mail_log_db:[0-9]+ sqlite3_prepare_v2: \\[1\\] no such table: config_table";
constexpr char kConversionFailed[] = "upgrade_list:[0-9]+ Mail Log DB Update fail";
constexpr char kMoveFailed[] = "upgrade_list:[0-9]+ Move mail log db fail";

std::vector<Matcher<const std::string&>> Lines(const std::vector<std::string>& patterns) {
    std::vector<Matcher<const std::string&>> matchers;
    for (const auto& pattern : patterns) matchers.push_back(MatchesRegex(pattern));
    return matchers;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Converted by the program itself, the state a finished earlier run leaves.
void ConvertOnce(MailAppliance& appliance) {
    appliance.MakeDirectories(kNewDir);
    appliance.CreateOldMailLog(kNewDb);
    ASSERT_EQ(appliance.Run(kFromBefore).status, 0);
    ASSERT_EQ(SchemaOf(appliance.Fetch(kNewDb)), NewMailLogSchema());
    ASSERT_THAT(appliance.Syslog(), ElementsAre(MatchesRegex(kNoConfigTable)));
}

// Both steps ran: the database left the old place and arrived converted with its rows. The
// version query of an unconverted database fails, and says so in the log, on the way.
void ExpectMovedAndConverted(MailAppliance& appliance, const std::vector<SqlRow>& rows) {
    EXPECT_FALSE(appliance.Exists(kOldDb));
    const std::string converted = appliance.Fetch(kNewDb);
    EXPECT_EQ(SchemaOf(converted), NewMailLogSchema());
    EXPECT_EQ(MailLogRows(converted), rows);
    EXPECT_THAT(appliance.Syslog(), ElementsAre(MatchesRegex(kNoConfigTable)));
}

// No step ran: the old database is where and as it was, no new directory appeared, nothing
// was logged.
void ExpectUntouched(MailAppliance& appliance, const std::string& oldBytes) {
    EXPECT_EQ(appliance.ReadFile(kOldDb), oldBytes);
    EXPECT_FALSE(appliance.Exists(kNewDir));
    EXPECT_THAT(appliance.Syslog(), IsEmpty());
}

TEST(MailUpdaterCommandLine, OutputStatusAndWhetherTheStepsRun) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* output;
        int status;
        bool stepsRun;
    } cases[] = {
        {"no arguments at all", {}, kUsage, 255, false},
        {"an unknown option", {"-x"}, kUsage, 255, false},
        {"an unknown option after a full version", Concat(kFromBefore, {"-q"}), kUsage, 255, false},
        {"an option without its value", {"-M", "1", "-m", "0", "-v"}, kUsage, 255, false},
        {"-v left out", {"-M", "1", "-m", "0"}, kNegative, 255, false},
        {"-M left out", {"-m", "0", "-v", "22"}, kNegative, 255, false},
        {"a negative build", {"-M", "1", "-m", "0", "-v", "-1"}, kNegative, 255, false},
        {"a negative major", {"-M", "-1", "-m", "0", "-v", "0"}, kNegative, 255, false},
        {"an operand instead of options", {"1.0.22"}, kNegative, 255, false},
        {"leading digits count, the rest is ignored",
         {"-M", "1x", "-m", "0.9", "-v", "22abc"},
         "",
         0,
         true},
        {"text that is no number reads as 0", {"-M", "one", "-m", "", "-v", "zero"}, "", 0, true},
        {"the last of a repeated option counts",
         {"-M", "2", "-M", "1", "-m", "0", "-v", "22"},
         "",
         0,
         true},
        // Read as the appliance's 32-bit strtol reads it: held at the largest value, not
        // wrapped round to -1.
        {"a number beyond 32 bits", {"-M", "4294967295", "-m", "0", "-v", "0"}, "", 0, false},
        {"an already current version", {"-M", "1", "-m", "0", "-v", "23"}, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailAppliance appliance;
        appliance.CreateOldMailLog(kOldDb);
        const std::string oldBytes = appliance.ReadFile(kOldDb);
        const auto rows = MailLogRows(appliance.Fetch(kOldDb));

        const auto result = appliance.Run(c.args);
        EXPECT_EQ(result.out, c.output);
        EXPECT_EQ(result.status, c.status);
        if (c.stepsRun) {
            ExpectMovedAndConverted(appliance, rows);
        } else {
            ExpectUntouched(appliance, oldBytes);
        }
    }
}

TEST(MailUpdaterVersions, StepsRunOnlyForVersionsBeforeTheirOwn) {
    const struct {
        const char* major;
        const char* minor;
        const char* build;
        bool stepsRun;
    } cases[] = {
        {"1", "0", "22", true}, {"0", "9", "999", true}, {"0", "99", "0", true},
        {"0", "0", "0", true},  {"1", "0", "23", false}, {"1", "0", "24", false},
        {"1", "1", "0", false}, {"2", "0", "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.major) + "." + c.minor + "." + c.build);
        MailAppliance appliance;
        appliance.CreateOldMailLog(kOldDb);
        const std::string oldBytes = appliance.ReadFile(kOldDb);
        const auto rows = MailLogRows(appliance.Fetch(kOldDb));

        const auto result = appliance.Run({"-M", c.major, "-m", c.minor, "-v", c.build});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        if (c.stepsRun) {
            ExpectMovedAndConverted(appliance, rows);
        } else {
            ExpectUntouched(appliance, oldBytes);
        }
    }
}

class MailUpdater : public ::testing::Test {
protected:
    // A database that is already converted, so the move can be checked byte for byte.
    std::string ConvertedDatabaseAtOldPlace() {
        appliance_.CreateDatabase(kOldDb, kivo::test::OldMailLogSchemaSql() +
                                              kivo::test::SampleMailLogRowsSql(50) +
                                              "ALTER TABLE mail_log_table ADD COLUMN message_id "
                                              "TEXT;"
                                              "CREATE TABLE config_table(key TEXT, value TEXT);"
                                              "INSERT INTO config_table VALUES('version','1');");
        return appliance_.ReadFile(kOldDb);
    }

    MailAppliance appliance_;
};

TEST_F(MailUpdater, NoDatabaseAnywhereChangesNothing) {
    const auto result = appliance_.Run(kFromBefore);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(appliance_.Exists(kNewDir));
    EXPECT_FALSE(appliance_.Exists(kNewDb));
    EXPECT_THAT(appliance_.Syslog(), IsEmpty());
}

TEST_F(MailUpdater, OldPathThatIsNoRegularFileIsNotMoved) {
    appliance_.MakeDirectories(kOldDb);
    EXPECT_EQ(appliance_.Run(kFromBefore).status, 0);
    EXPECT_TRUE(appliance_.Exists(kOldDb));
    EXPECT_FALSE(appliance_.Exists(kNewDir));
    EXPECT_THAT(appliance_.Syslog(), IsEmpty());
}

TEST_F(MailUpdater, MovesIntoANewDirectoryWithMode0755) {
    const std::string bytes = ConvertedDatabaseAtOldPlace();
    EXPECT_EQ(appliance_.Run(kFromBefore).status, 0);
    EXPECT_FALSE(appliance_.Exists(kOldDb));
    EXPECT_EQ(appliance_.ReadFile(kNewDb), bytes);
    EXPECT_EQ(appliance_.ModeOf(kNewDir), "755");
    EXPECT_THAT(appliance_.Syslog(), IsEmpty());
}

TEST_F(MailUpdater, MovesIntoAnExistingDirectoryAndLeavesItsMode) {
    const std::string bytes = ConvertedDatabaseAtOldPlace();
    appliance_.MakeDirectories(kNewDir, 0700);
    ASSERT_EQ(appliance_.ModeOf(kNewDir), "700");
    EXPECT_EQ(appliance_.Run(kFromBefore).status, 0);
    EXPECT_FALSE(appliance_.Exists(kOldDb));
    EXPECT_EQ(appliance_.ReadFile(kNewDb), bytes);
    EXPECT_EQ(appliance_.ModeOf(kNewDir), "700");
    EXPECT_THAT(appliance_.Syslog(), IsEmpty());
}

// The package's target tree usually lives on a data volume, another file system than the
// package's settings: the move must copy, which a plain rename cannot.
TEST_F(MailUpdater, MovesAcrossFileSystems) {
    const std::string bytes = ConvertedDatabaseAtOldPlace();
    const auto mounted = appliance_.RunTool(
        {"/bin/mount", "-t", "tmpfs", "mail-volume", "/var/packages/MailDepot/target"});
    ASSERT_EQ(mounted.status, 0) << mounted.Describe();
    appliance_.MakeDirectories("/var/packages/MailDepot/target/etc");

    EXPECT_EQ(appliance_.Run(kFromBefore).status, 0);
    EXPECT_FALSE(appliance_.Exists(kOldDb));
    EXPECT_EQ(appliance_.ReadFile(kNewDb), bytes);
    EXPECT_THAT(appliance_.Syslog(), IsEmpty());
}

// The new directory cannot be made when its parent is missing; the move then fails, and the
// failure is reported instead of passing for a finished move. The conversion step still runs and
// finds nothing at the new place.
TEST_F(MailUpdater, AFailedMoveIsLoggedAndTheOtherStepStillRuns) {
    appliance_.CreateOldMailLog(kOldDb);
    const std::string bytes = appliance_.ReadFile(kOldDb);
    appliance_.Remove("/var/packages/MailDepot/target/etc");

    const auto result = appliance_.Run(kFromBefore);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(appliance_.ReadFile(kOldDb), bytes);
    EXPECT_FALSE(appliance_.Exists(kNewDb));
    EXPECT_THAT(
        appliance_.Syslog(),
        ElementsAreArray(Lines({"mail_log_db:[0-9]+ fail to move " + std::string(kOldDb) + " to " +
                                    kNewDb + ", errno = 2, No such file or directory",
                                kMoveFailed})));
}

// A database at the new path already is the one the package works with: it is never replaced
// by the old one, which stays where it is. Neither loses a row; the new one is converted as it
// would be without the old one.
TEST(MailUpdaterBothDatabases, NeitherIsLost) {
    const struct {
        const char* name;
        bool newConverted;
    } cases[] = {{"the new one converted", true}, {"the new one not converted yet", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailAppliance appliance;
        appliance.MakeDirectories(kNewDir);
        appliance.CreateOldMailLog(kNewDb, 2000);
        std::vector<std::string> log = {
            "mail_log_db:[0-9]+ " + std::string(kNewDb) + " exists already, " + kOldDb +
                " is left where it is",
            kMoveFailed};
        if (c.newConverted) {
            // Converted by an earlier run, before the old database turned up again.
            ASSERT_EQ(appliance.Run(kFromBefore).status, 0);
            ASSERT_EQ(SchemaOf(appliance.Fetch(kNewDb)), NewMailLogSchema());
            appliance.Syslog();
        } else {
            log.emplace_back(kNoConfigTable);
        }
        const auto newRows = MailLogRows(appliance.Fetch(kNewDb));
        const std::string newBytes = appliance.ReadFile(kNewDb);
        appliance.CreateOldMailLog(kOldDb, 200);
        const std::string oldBytes = appliance.ReadFile(kOldDb);

        EXPECT_EQ(appliance.Run(kFromBefore).status, 0);
        EXPECT_THAT(appliance.Syslog(), ElementsAreArray(Lines(log)));
        EXPECT_EQ(appliance.ReadFile(kOldDb), oldBytes);
        const std::string converted = appliance.Fetch(kNewDb);
        EXPECT_EQ(SchemaOf(converted), NewMailLogSchema());
        EXPECT_EQ(MailLogRows(converted), newRows);
        if (c.newConverted) {
            EXPECT_EQ(appliance.ReadFile(kNewDb), newBytes);
        }
    }
}

// The target tree on a volume that cannot hold the database: the move fails half-way through its
// copy. The new path stays as it was (no database, no truncated file for the conversion to open),
// the old database stays whole where it was, and the next run with room moves it.
TEST_F(MailUpdater, AMoveThatRunsOutOfSpaceLeavesBothPlacesAsTheyWere) {
    appliance_.CreateOldMailLog(kOldDb, 3000);
    const std::string bytes = appliance_.ReadFile(kOldDb);
    const auto rows = MailLogRows(appliance_.Fetch(kOldDb));
    ASSERT_GT(bytes.size(), 256u * 1024);
    const auto mounted =
        appliance_.RunTool({"/bin/mount", "-t", "tmpfs", "-o", "size=128k", "mail-volume",
                            "/var/packages/MailDepot/target"});
    ASSERT_EQ(mounted.status, 0) << mounted.Describe();
    appliance_.MakeDirectories("/var/packages/MailDepot/target/etc");

    const auto result = appliance_.Run(kFromBefore);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(
        appliance_.Syslog(),
        ElementsAreArray(Lines({"mail_log_db:[0-9]+ fail to move " + std::string(kOldDb) + " to " +
                                    kNewDb + ", errno = 28, No space left on device",
                                kMoveFailed})));
    EXPECT_EQ(appliance_.ReadFile(kOldDb), bytes);
    EXPECT_FALSE(appliance_.Exists(kNewDb));
    EXPECT_EQ(appliance_.RunTool({"/bin/ls", "-A", kNewDir}).out, "");

    // With room, the same run moves and converts it.
    ASSERT_EQ(appliance_.RunTool({"/bin/mount", "-o", "remount,size=64m",
                                  "/var/packages/MailDepot/target"})
                  .status,
              0);
    EXPECT_EQ(appliance_.Run(kFromBefore).status, 0);
    ExpectMovedAndConverted(appliance_, rows);
}

TEST_F(MailUpdater, ConvertsAnOldDatabaseKeepingEveryRow) {
    appliance_.CreateOldMailLog(kOldDb);
    const auto rows = MailLogRows(appliance_.Fetch(kOldDb));
    ASSERT_GT(rows.size(), 180u);

    const auto result = appliance_.Run(kFromBefore);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(appliance_.Syslog(), ElementsAre(MatchesRegex(kNoConfigTable)));

    EXPECT_FALSE(appliance_.Exists(kOldDb));
    EXPECT_FALSE(appliance_.Exists(std::string(kNewDb) + "-journal"));
    const std::string converted = appliance_.Fetch(kNewDb);
    EXPECT_EQ(SchemaOf(converted), NewMailLogSchema());
    EXPECT_EQ(MailLogRows(converted), rows);
    EXPECT_THAT(kivo::test::MessageIds(converted), ElementsAre(ElementsAre("NULL")));
    EXPECT_THAT(SqlQuery(converted, "SELECT key, value FROM config_table;"),
                ElementsAre(ElementsAre("text:version", "text:1")));
    EXPECT_EQ(IntegrityCheck(converted), "ok");
}

TEST_F(MailUpdater, ASecondRunIsHarmless) {
    appliance_.CreateOldMailLog(kOldDb);
    const auto rows = MailLogRows(appliance_.Fetch(kOldDb));
    ASSERT_EQ(appliance_.Run(kFromBefore).status, 0);
    ASSERT_THAT(appliance_.Syslog(), ElementsAre(MatchesRegex(kNoConfigTable)));
    const std::string converted = appliance_.ReadFile(kNewDb);

    const auto again = appliance_.Run(kFromBefore);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_THAT(appliance_.Syslog(), IsEmpty());
    EXPECT_EQ(appliance_.ReadFile(kNewDb), converted);
    EXPECT_EQ(MailLogRows(appliance_.Fetch(kNewDb)), rows);
    EXPECT_FALSE(appliance_.Exists(kOldDb));
}

// Whether a database counts as converted is read from config_table: any version above 0 does.
// An attempt on a database that already has config_table fails inside the script and is rolled
// back, which the log shows; the file stays as it was either way.
TEST_F(MailUpdater, StoredVersionDecidesWhetherToConvert) {
    const struct {
        const char* name;
        const char* config;
        bool attempted;
        const char* failure;
    } cases[] = {
        {"version 1", "UPDATE config_table SET value = '1';", false, ""},
        {"version 2", "UPDATE config_table SET value = '2';", false, ""},
        {"a version 1 among others", "INSERT INTO config_table VALUES('version', '0');", false, ""},
        {"version 0", "UPDATE config_table SET value = '0';", true,
         "index message_index already exists"},
        {"a version that is no number", "UPDATE config_table SET value = 'one';", true,
         "index message_index already exists"},
        {"no version row", "DELETE FROM config_table;", true, "index message_index already exists"},
        {"another key only", "UPDATE config_table SET key = 'schema';", true,
         "index message_index already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailAppliance appliance;
        ConvertOnce(appliance);
        const std::string converted = appliance.Fetch(kNewDb);
        kivo::test::SqlExec(converted, c.config);
        appliance.Put(kNewDb, converted);
        const std::string bytes = appliance.ReadFile(kNewDb);

        EXPECT_EQ(appliance.Run(kFromBefore).status, 0);
        if (c.attempted) {
            EXPECT_THAT(appliance.Syslog(),
                        ElementsAreArray(Lines({ExecFailure(c.failure), kConversionFailed})));
        } else {
            EXPECT_THAT(appliance.Syslog(), IsEmpty());
        }
        EXPECT_EQ(appliance.ReadFile(kNewDb), bytes);
        EXPECT_FALSE(appliance.Exists(std::string(kNewDb) + "-journal"));
    }
}

// A statement that fails anywhere in the script leaves the database byte for byte as it was:
// the open transaction is rolled back when the connection closes.
TEST_F(MailUpdater, AFailingStatementLeavesTheDatabaseAsItWas) {
    using kivo::test::OldMailLogSchemaSql;
    using kivo::test::SampleMailLogRowsSql;
    const std::string oldWithRows = OldMailLogSchemaSql() + SampleMailLogRowsSql(50);
    const struct {
        const char* name;
        std::string sql;
        std::vector<std::string> log;
    } cases[] = {
        {"an old index is missing (fails at the sixth DROP INDEX)",
         oldWithRows + "DROP INDEX status_index;",
         {kNoConfigTable, ExecFailure("no such index: status_index"), kConversionFailed}},
        {"config_table exists with version 0 (fails after every row is copied)",
         oldWithRows + "CREATE TABLE config_table(key TEXT, value TEXT);"
                       "INSERT INTO config_table VALUES('version','0');",
         {ExecFailure("table config_table already exists"), kConversionFailed}},
        {"the name message_index is taken by another table",
         oldWithRows + "CREATE TABLE notes(x TEXT); CREATE INDEX message_index ON notes(x);",
         {kNoConfigTable, ExecFailure("index message_index already exists"), kConversionFailed}},
        {"tmp_table exists already",
         oldWithRows + "CREATE TABLE tmp_table(x);",
         {kNoConfigTable,
          ExecFailure("there is already another table or index with this name: tmp_table"),
          kConversionFailed}},
        {"no mail_log_table",
         "CREATE TABLE other(x); INSERT INTO other VALUES(1);",
         {kNoConfigTable, ExecFailure("no such table: mail_log_table"), kConversionFailed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MailAppliance appliance;
        appliance.MakeDirectories(kNewDir);
        appliance.CreateDatabase(kNewDb, c.sql);
        const std::string bytes = appliance.ReadFile(kNewDb);

        const auto result = appliance.Run(kFromBefore);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(appliance.Syslog(), ElementsAreArray(Lines(c.log)));
        EXPECT_EQ(appliance.ReadFile(kNewDb), bytes);
        EXPECT_FALSE(appliance.Exists(std::string(kNewDb) + "-journal"));
        EXPECT_EQ(IntegrityCheck(appliance.Fetch(kNewDb)), "ok");
    }
}

TEST_F(MailUpdater, AFileThatIsNoDatabaseIsReportedAndLeftAlone) {
    appliance_.MakeDirectories(kNewDir);
    const std::string garbage(4096, 'x');
    appliance_.WriteFile(kNewDb, garbage);

    EXPECT_EQ(appliance_.Run(kFromBefore).status, 0);
    EXPECT_THAT(
        appliance_.Syslog(),
        ElementsAreArray(Lines({"mail_log_db:[0-9]+ sqlite3_prepare_v2: \\[26\\] file is "
                                "not a database",
                                ExecFailure("file is not a database"), kConversionFailed})));
    EXPECT_EQ(appliance_.ReadFile(kNewDb), garbage);
}

// The conversion is killed at each of its writes, syncs, truncations and unlinks in turn. Every
// time, the next reader (which rolls back a hot journal) finds either the old or the new schema
// with every row, and a later run finishes the conversion.
TEST_F(MailUpdater, KilledAnywhereTheDatabaseIsOldOrNew) {
    const std::string journal = std::string(kNewDb) + "-journal";
    appliance_.MakeDirectories(kNewDir);
    appliance_.CreateOldMailLog(kNewDb, 300);
    const std::string original = appliance_.ReadFile(kNewDb);
    const auto rows = MailLogRows(appliance_.Fetch(kNewDb));

    const char* const kPoints[] = {"pwrite64", "fdatasync", "fsync", "ftruncate", "unlink"};
    std::string traced = "trace=";
    for (const char* point : kPoints) traced += std::string(point) + ",";
    traced.pop_back();
    const auto counted = appliance_.RunTraced({"-o", "/tmp/trace.txt", "-e", traced}, kFromBefore);
    ASSERT_EQ(counted.status, 0) << counted.Describe();
    std::map<std::string, int> calls;
    std::istringstream trace(appliance_.ReadFile("/tmp/trace.txt"));
    for (std::string line; std::getline(trace, line);) ++calls[line.substr(0, line.find('('))];
    ASSERT_GT(calls["pwrite64"], 20);
    ASSERT_GT(calls["unlink"], 0);

    int endedOld = 0;
    int endedNew = 0;
    for (const char* point : kPoints) {
        for (int n = 1; n <= calls[point]; ++n) {
            SCOPED_TRACE(std::string(point) + " #" + std::to_string(n));
            if (appliance_.Exists(journal)) appliance_.Remove(journal);
            appliance_.WriteFile(kNewDb, original);
            const auto killed = appliance_.RunTraced(
                {"-o", "/dev/null", "-e",
                 std::string("inject=") + point + ":signal=SIGKILL:when=" + std::to_string(n)},
                kFromBefore);
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.Describe();

            // What the next reader finds, the hot journal rolled back.
            const std::string found = appliance_.Fetch(kNewDb);
            const auto schema = SchemaOf(found);
            if (schema == OldMailLogSchema()) {
                ++endedOld;
            } else {
                EXPECT_EQ(schema, NewMailLogSchema());
                ++endedNew;
            }
            EXPECT_EQ(IntegrityCheck(found), "ok");
            EXPECT_EQ(MailLogRows(found), rows);

            // The next run on the appliance itself recovers and finishes the conversion.
            EXPECT_EQ(appliance_.Run(kFromBefore).status, 0);
            const std::string finished = appliance_.Fetch(kNewDb);
            EXPECT_EQ(SchemaOf(finished), NewMailLogSchema());
            EXPECT_EQ(MailLogRows(finished), rows);
            EXPECT_EQ(IntegrityCheck(finished), "ok");
            appliance_.Syslog();
        }
    }
    // The kill points lie on both sides of the commit.
    EXPECT_GT(endedOld, 0);
    EXPECT_GT(endedNew, 0);
    std::printf("kill points: %d left the old schema, %d the new one\n", endedOld, endedNew);
}

}  // namespace

namespace {

// Neither database path is ever followed through a link to another file: a link at the new path
// would have the conversion change the database it names, one at the old path would move that
// database. The package's target folder itself may be a link (to the package's folder on a data
// volume, as installed packages have it): the move then crosses file systems.
TEST(MailUpdaterLinks, ALinkAtADatabasePathIsNeverFollowedAndATargetFolderLinkIs) {
    constexpr char kOther[] = "/var/packages/Other/other.db";
    struct Case {
        const char* name;
        const char* link;  // the database path that is a link to kOther
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"a link at the new path",
         kNewDb,
         {"mail_log_db:[0-9]+ " + std::string(kNewDb) + " exists already, " + kOldDb +
              " is left where it is",
          kMoveFailed, "mail_log_db:[0-9]+ Open log DB fail", "mail_log_db:[0-9]+ Open log DB fail",
          kConversionFailed}},
        {"a link at the old path",
         kOldDb,
         {"mail_log_db:[0-9]+ fail to move " + std::string(kOldDb) + " to " + kNewDb +
              ", errno = 40, Too many levels of symbolic links",
          kMoveFailed}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MailAppliance appliance;
        appliance.MakeDirectories("/var/packages/Other");
        appliance.CreateOldMailLog(kOther, 50);
        const std::string other = appliance.ReadFile(kOther);
        appliance.MakeDirectories(kNewDir);
        if (std::string(c.link) == kNewDb) appliance.CreateOldMailLog(kOldDb, 20);
        ASSERT_EQ(appliance.RunTool({"/bin/ln", "-s", kOther, c.link}).status, 0);
        EXPECT_EQ(appliance.Run(kFromBefore).status, 0);
        EXPECT_THAT(appliance.Syslog(), ElementsAreArray(Lines(c.log)));
        EXPECT_EQ(appliance.ReadFile(kOther), other);
        EXPECT_EQ(appliance.RunTool({"/bin/readlink", c.link}).out, std::string(kOther) + "\n");
    }

    MailAppliance appliance;
    appliance.CreateOldMailLog(kOldDb);
    const auto rows = MailLogRows(appliance.Fetch(kOldDb));
    appliance.Remove("/var/packages/MailDepot/target");
    appliance.MakeDirectories("/volume1/@appstore/MailDepot/etc");
    ASSERT_EQ(appliance
                  .RunTool({"/bin/ln", "-s", "/volume1/@appstore/MailDepot",
                            "/var/packages/MailDepot/target"})
                  .status,
              0);
    EXPECT_EQ(appliance.Run(kFromBefore).status, 0);
    ExpectMovedAndConverted(appliance, rows);
    EXPECT_TRUE(appliance.Exists("/volume1/@appstore/MailDepot/etc/maillog/maillog.db"));
}

}  // namespace
