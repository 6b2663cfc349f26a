// The configuration migration of the old release (sim/fixtures/old_release) with one of its files
// replaced by something hostile or broken: a link planted by someone with a shell on the
// appliance, a FIFO or a device where a settings file should be, or text an earlier release left
// broken. Each case plants its files, runs the boot-time migration as the boot scripts do
// (`updater -c before_service_start -p <version file>`, previous build 2173), and checks what the
// run left: nothing written through a link, no hang, no entry lost or swapped.
//
// Every run goes through seccomp-errno, which makes settimeofday fail with EPERM: the kernel's
// time zone is host-wide state, not the sandbox's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "sim/old_release.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;

constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kPreviousVersion[] = "/root/previous.VERSION";
// A run that takes longer has blocked somewhere: the whole migration of the old tree takes well
// under a second.
constexpr std::chrono::milliseconds kHangTimeout{20000};

struct HostileCase {
    const char* name;
    // Plants the hostile files in an appliance that holds the old release's tree.
    std::function<void(Appliance&)> plant;
    // Checks what the run left (the run itself has already been checked not to hang).
    std::function<void(Appliance&, const RunResult&)> check;
    const char* event = "before_service_start";
};

std::string Dump(Appliance& appliance) {
    std::string text;
    for (const auto& line : appliance.LogLines()) text += line.text + "\n";
    return text;
}

// Runs a planting command inside the appliance (busybox ln, mkfifo ...); a failure is the
// test's own fault.
[[maybe_unused]] void Plant(Appliance& appliance, const std::string& command) {
    const RunResult result = appliance.Shell(command);
    ASSERT_EQ(result.status, 0) << command << ": " << result.Describe();
}

RunResult RunMigration(Appliance& appliance, const char* event) {
    kivo::sim::RunOptions options;
    options.timeout = kHangTimeout;
    return appliance.Run(
        {"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr", std::to_string(SYS_settimeofday),
         "--", kUpdater, "-c", event, "-p", kPreviousVersion},
        options);
}

// The old release's tree, untouched: the baseline every other case departs from.
const std::vector<HostileCase> kBaselineCases = {
    {"UntouchedTree", [](Appliance&) {},
     [](Appliance& appliance, const RunResult& result) {
         EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
         EXPECT_THAT(appliance.LogMatching("failed to update config"), ::testing::IsEmpty())
             << Dump(appliance);
     }},
};

// Cases of links, FIFOs and devices planted where the migration reads or writes.
const std::vector<HostileCase> kPlantedFileCases = {
};

// The old crontab with one line replaced: the first line containing `command` becomes
// `replacement`.
[[maybe_unused]] std::string CrontabWithLine(const std::string& crontab, const std::string& command,
                                             const std::string& replacement) {
    const size_t at = crontab.find(command);
    const size_t start = crontab.rfind('\n', at) + 1;
    const size_t end = crontab.find('\n', at);
    return crontab.substr(0, start) + replacement + crontab.substr(end);
}

// Cases of broken or hostile text in the files the migration converts.
const std::vector<HostileCase> kBrokenTextCases = {
    // An hours field of "*" runs the job every hour: the task and the rewritten crontab line run
    // it every hour too, never once a day at midnight.
    {"HourlyScheduleStaysHourly",
     [](Appliance& appliance) {
         std::string crontab = appliance.ReadFile("/etc/crontab");
         crontab = CrontabWithLine(crontab, "/usr/kivo/bin/kivolocalbkp -a \"daily\"",
                                   "0\t*\t*\t*\t*\troot\t/usr/kivo/bin/kivolocalbkp -a \"daily\"");
         crontab = CrontabWithLine(crontab, "30\t1\t*\t*\t0,6\troot\t/sbin/poweroff",
                                   "15\t*\t*\t*\t1\troot\t/sbin/poweroff");
         appliance.WriteFile("/etc/crontab", crontab);
     },
     [](Appliance& appliance, const RunResult& result) {
         EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
         const std::string crontab = appliance.ReadFile("/etc/crontab");
         EXPECT_THAT(crontab, ::testing::HasSubstr("\n15\t0-23/1\t*\t*\t1\troot\t"
                                                   "/usr/kivo/bin/kivo_poweroff_feasible_check\n"));
         EXPECT_THAT(crontab,
                     ::testing::HasSubstr(
                         "\n0\t0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,"
                         "22,23\t*\t*\t0,1,2,3,4,5,6\troot\t/tmp/kivoschedtask --run id="));
         EXPECT_THAT(crontab, ::testing::Not(::testing::HasSubstr("/sbin/poweroff")));
         EXPECT_THAT(crontab, ::testing::Not(::testing::HasSubstr("kivolocalbkp")));
         EXPECT_THAT(appliance.ReadFile("/usr/kivo/etc/scheduled_tasks"),
                     ::testing::HasSubstr("run hour=0\nrun min=0\nrepeat hour=1\n"
                                          "last work hour=23\nname=daily\n"));
     }},
};

std::vector<HostileCase> AllCases() {
    std::vector<HostileCase> cases = kBaselineCases;
    cases.insert(cases.end(), kPlantedFileCases.begin(), kPlantedFileCases.end());
    cases.insert(cases.end(), kBrokenTextCases.begin(), kBrokenTextCases.end());
    return cases;
}

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, TheMigrationNeitherWritesThroughNorHangsNorLosesAnEntry) {
    const HostileCase& c = GetParam();
    ApplianceOptions options;
    options.programs[kUpdater] = kivo::sim::UpdaterProgram();
    kivo::sim::AddFiles(options, kivo::sim::OldReleaseFiles());
    options.files[kPreviousVersion] = "buildnumber=\"2173\"\n";
    Appliance appliance(options);
    c.plant(appliance);
    if (HasFatalFailure()) return;
    const RunResult result = RunMigration(appliance, c.event);
    ASSERT_FALSE(result.timedOut) << "the migration blocked: " << result.Describe()
                                  << Dump(appliance);
    c.check(appliance, result);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFiles, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
