/*
 * Tests the step runner at three levels: a single row through UPDTRunStep, whole tables through
 * RunStepTables, and UPDTUpdateConfig with a version file on disk. The first two use fake steps
 * that append their name to gRan and fail on demand through gFailing, so a test sees which rows
 * ran and in which order. The real step tables are compared as data, without running their steps.
 * gRan and gFailing are shared by the whole process, so they are reset before each test, and loops
 * over cases clear gRan again.
 */
#include "migration/config_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "private_mounts.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> gRan;
// With 0 no step fails, since the steps are numbered from 1.
int gFailing = 0;  // the step numbered so fails

// Steps that record that they ran; step n is "sn".
template <int N>
int Step() {
    // Recorded before the result is chosen, so a failing step shows in gRan as well.
    gRan.push_back("s" + std::to_string(N));
    return N == gFailing ? -1 : 0;
}

class ConfigRunner : public ::testing::Test {
  protected:
    void SetUp() override {
        gRan.clear();
        gFailing = 0;
    }
    kivo::test::LogCapture log_;
};

TEST_F(ConfigRunner, RunStepAppliesTheBuildAndEventRules) {
    // A row runs when both its event and its build fit. The event must equal the row's, or be 5
    // for all. Build 0 fits any previous build; otherwise the previous build must not be above the
    // row's, so a 2205 row runs for 2173 and 2205 but not for 2206. The cast turns -5 into
    // 4294967291, which is above 3202, so that row is not due.
    const struct {
        const char* name;
        UPDT_CONFIG_STEP record;
        std::uint32_t previous;
        int event;
        bool runs;
    } cases[] = {
        {"every-build step, its event", {0, Step<1>, 4}, 5000, 4, true},
        {"every-build step, another event", {0, Step<1>, 4}, 5000, 1, false},
        {"every-build step, all", {0, Step<1>, 2}, 5000, 5, true},
        {"older previous build", {2205, Step<1>, 4}, 2173, 4, true},
        {"the row's own build", {2205, Step<1>, 4}, 2205, 4, true},
        {"newer previous build", {2205, Step<1>, 4}, 2206, 4, false},
        {"older build, other event", {2205, Step<1>, 4}, 2173, 1, false},
        {"negative build read as unsigned",
         {3202, Step<1>, 4},
         static_cast<std::uint32_t>(-5),
         5,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gRan.clear();
        // The result is 0 for a row that is not due as well, so only gRan tells a skipped row from
        // one that ran.
        EXPECT_EQ(UPDTRunStep(&c.record, c.previous, c.event), 0);
        EXPECT_EQ(gRan.size(), c.runs ? 1u : 0u);
    }
    EXPECT_EQ(UPDTRunStep(nullptr, 1, 4), -1);
}

TEST_F(ConfigRunner, FailureLinesNameThePreviousOrTheRowsBuild) {
    gFailing = 1;
    // A failing row with build 0 has no build of its own to name, so its line gives the previous
    // build, 2173. The row keyed to 2205 names itself, and its line has no word of failure: there
    // only the result -1 tells.
    const UPDT_CONFIG_STEP everyBuild = {0, Step<1>, 4};
    EXPECT_EQ(UPDTRunStep(&everyBuild, 2173, 4), -1);
    const UPDT_CONFIG_STEP keyed = {2205, Step<1>, 4};
    EXPECT_EQ(UPDTRunStep(&keyed, 2173, 4), -1);
    std::vector<std::string> texts;
    // Cuts off the text before the first blank but keeps the blank, which is why the expected
    // texts start with one.
    for (const auto& line : log_.Lines()) texts.push_back(line.text.substr(line.text.find(' ')));
    EXPECT_THAT(texts, ElementsAre(" failed to update config for version: 2173",
                                   " update config for version: 2205"));
}

TEST_F(ConfigRunner, WalkRunsInStoredOrderAndAFailureNeverStopsIt) {
    // The builds are not in ascending order, so a walk that sorted the rows would give other
    // lists. For previous build 3200 and event 4, s1 runs for every build and s2 because 3202 is
    // not below 3200; s3 and s5 are keyed to older builds and s4 belongs to another event. The
    // second table then adds s7. A null step ends each table.
    const UPDT_CONFIG_STEP first[] = {
        {0, Step<1>, 4}, {3202, Step<2>, 4}, {2170, Step<3>, 4},
        {0, Step<4>, 1}, {3199, Step<5>, 4}, {0, nullptr, 0},
    };
    const UPDT_CONFIG_STEP second[] = {
        {0, Step<6>, 2},
        {0, Step<7>, 4},
        {0, Step<8>, 1},
        {0, nullptr, 0},
    };
    const struct {
        const char* name;
        // Null means that only the first table is walked.
        const UPDT_CONFIG_STEP* secondTable;
        std::uint32_t previous;
        int event;
        int failing;
        int result;
        std::vector<std::string> ran;
    } cases[] = {
        {"service start, both tables", second, 3200, 4, 0, 0, {"s1", "s2", "s7"}},
        {"network start: only its own steps", second, 3200, 1, 0, 0, {"s4", "s8"}},
        {"scemd start: nothing", second, 2000, 3, 0, 0, {}},
        {"all, first table only", nullptr, 2000, 5, 0, 0, {"s1", "s2", "s3", "s4", "s5"}},
        {"failing step, walk goes on", second, 2000, 4, 2, -1, {"s1", "s2", "s3", "s5", "s7"}},
        {"two failures, both tables",
         second,
         2000,
         5,
         3,
         -1,
         {"s1", "s2", "s3", "s4", "s5", "s6", "s7", "s8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gRan.clear();
        gFailing = c.failing;
        // One failing step makes the whole result -1, yet the rows after it still have to appear
        // in gRan.
        EXPECT_EQ(kivo::RunStepTables(first, c.secondTable, c.previous, c.event), c.result);
        EXPECT_THAT(gRan, ElementsAreArray(c.ran));
    }
}

// Holds the step's name instead of its function pointer, so a mismatch can be read in the test
// output.
struct TableRow {
    std::uint32_t build;
    std::string step;
    int event;
    bool operator==(const TableRow&) const = default;
};

// GoogleTest finds this function through the namespace of TableRow and uses it to print rows in
// failure messages.
void PrintTo(const TableRow& row, std::ostream* out) {
    *out << "{" << row.build << ", " << row.step << ", " << row.event << "}";
}

// Reads up to the first record with a null step, so the table passed in must have such a
// terminator.
std::vector<TableRow> RowsOf(const UPDT_CONFIG_STEP* table) {
    std::vector<TableRow> rows;
    for (const UPDT_CONFIG_STEP* record = table; record->step != nullptr; ++record) {
        const char* name = kivo::StepName(record);
        // A step without a name becomes "(unnamed)", which fails the comparison; a std::string
        // must not be built from a null pointer.
        rows.push_back({record->build, name != nullptr ? name : "(unnamed)", record->event});
    }
    return rows;
}

// The two tables row by row, in stored order, as the release defines them.
TEST(StepTables, HoldExactlyTheirRowsInStoredOrder) {
    // The order counts, and it is not the order of the builds: the 3199 row stands before the one
    // for 3134.
    const std::vector<TableRow> update = {
        {0, "UpdateUnlinkManUtil", 4},
        {0, "UpdateUnlinkOldPHPConf", 4},
        {0, "UpdateCrondConf", 4},
        {0, "UpdateZoneInfo", 4},
        {2170, "UpdateApacheInterCert", 4},
        {2173, "UpdateBkpConf", 4},
        {2177, "UpdateApacheAltPortConf", 4},
        {2178, "UpdateEventPassCrypt", 4},
        {2198, "UpdateSmbPasswd", 4},
        {2201, "UpdateRemovePkgRcScripts", 4},
        {2205, "UpdateEventPassReEncrypt", 4},
        {2205, "UpdateSmsPassReEncrypt", 4},
        {2520, "UpdateNtpToNtpd", 4},
        {2532, "UpdateSnmpdCommunity", 4},
        {2534, "UpdateRecycleBinConf", 4},
        {2558, "UpdateBackupMailConf", 4},
        {2615, "UpdateNtpdToNtpClient", 4},
        {2615, "UpdateDomainDNS", 4},
        {2636, "UpdateDDNSConf", 4},
        {3199, "UpdateNtpConf", 4},
        {3134, "UpdateSmartTasks", 4},
        {3142, "UpdateGuestNetDhcp", 4},
        {3157, "UpdateNsswitchConf", 4},
        {3174, "UpdatePoweroffTasks", 4},
        {3174, "UpdateTftpFirewallService", 4},
        {3186, "UpdateSmbMaxProtocol", 4},
        {3187, "MigrateBackupSchedToTask", 4},
        {3202, "UpdateBackupSchedSettings", 4},
    };
    const std::vector<TableRow> migrate = {
        {0, "MigrateSetConfigureToNo", 2},    {0, "MigrateReserved", 4},
        {0, "MigrateCheckInfoMaxLanPort", 1}, {0, "MigrateCheckDomainConf", 2},
        {0, "MigrateCheckWirelessConf", 1},   {0, "MigrateCheckDeepSleepConf", 4},
        {0, "UpdateSmbMaxProtocol", 4},
    };
    EXPECT_THAT(RowsOf(UpdateStepTable), ElementsAreArray(update));
    EXPECT_THAT(RowsOf(MigrateStepTable), ElementsAreArray(migrate));
    // The terminators close the tables: a record with no step and nothing else.
    using Table = std::pair<const UPDT_CONFIG_STEP*, size_t>;
    // The size is the number of expected rows, so table[size] is the record right behind the last
    // of them.
    for (const auto& [table, size] :
         {Table{UpdateStepTable, update.size()}, Table{MigrateStepTable, migrate.size()}}) {
        EXPECT_EQ(table[size].build, 0u);
        EXPECT_EQ(table[size].event, 0);
        EXPECT_EQ(kivo::StepName(&table[size]), nullptr);
    }
    // The same step in both tables is the same operation.
    EXPECT_EQ(UpdateStepTable[25].step, MigrateStepTable[6].step);
}

class UpdateConfig : public ConfigRunner {
  protected:
    void SetUp() override {
        // This override replaces the base version, so the shared step state is reset only because
        // of this call.
        ConfigRunner::SetUp();
        // mkdtemp writes the final name into this array, so it cannot be a pointer to a string
        // literal.
        char pattern[] = "/tmp/kivo-runner-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        versionFile_ = dir_ + "/VERSION";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
    std::string versionFile_;
};

TEST_F(UpdateConfig, RefusesBadArgumentsAndUnusableVersionFiles) {
    const struct {
        const char* name;
        const char* versionContent;  // none: no file
        bool passPath;
        const char* event;
        const char* logLine;
    } cases[] = {
        {"no path", "buildnumber=\"3200\"\n", false, "all", " bad parameters"},
        {"no event", "buildnumber=\"3200\"\n", true, nullptr, " bad parameters"},
        {"capital keyword", "buildnumber=\"3200\"\n", true, "All", " bad parameters: All"},
        {"trailing blank", "buildnumber=\"3200\"\n", true, "before_service_start ",
         " bad parameters: before_service_start "},
        {"missing file", nullptr, true, "all", " failed to get buildnumber from "},
        {"no buildnumber key", "majorversion=\"4\"\n", true, "all",
         " failed to get buildnumber from "},
        {"letters", "buildnumber=\"abc\"\n", true, "all",
         " bad original version number: abc, event: all"},
        {"zero", "buildnumber=\"0\"\n", true, "before_service_start",
         " bad original version number: 0, event: before_service_start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the "missing file" case would find the file written by the case before it.
        std::filesystem::remove(versionFile_);
        if (c.versionContent != nullptr) kivo::test::WriteFile(versionFile_, c.versionContent);
        // The refusals share their wording, so a line left from an earlier case could satisfy the
        // check below.
        log_.Clear();
        EXPECT_EQ(UPDTUpdateConfig(c.passPath ? versionFile_.c_str() : nullptr, c.event, 1), -1);
        EXPECT_TRUE(log_.Contains(c.logLine)) << log_.Dump();
    }
    EXPECT_EQ(UPDTUpdateConfig("", "all", 1), -1);
}

// The build is read as a number with an optional blank or sign before it and other text behind it,
// so each of these values counts as 3100. The log line repeats the text as it stands in the file.
TEST_F(UpdateConfig, ReadsTheLeadingNumberOfTheBuild) {
    for (const char* value : {"3100xyz", " 3100", "+3100"}) {
        SCOPED_TRACE(value);
        kivo::test::WriteFile(versionFile_, std::string("buildnumber=\"") + value + "\"\n");
        log_.Clear();
        // Neither step table has a row for this event, so the call can succeed without a real step
        // working on the machine that runs the test.
        EXPECT_EQ(UPDTUpdateConfig(versionFile_.c_str(), "before_scemd_start", 1), 0);
        EXPECT_TRUE(log_.Contains(std::string(" Original version number before upgrade: ") + value +
                                  ", event: before_scemd_start"))
            << log_.Dump();
    }
}

}  // namespace
