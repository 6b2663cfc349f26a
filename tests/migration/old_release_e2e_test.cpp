// The configuration migration of an appliance that ran an old release (build 2173): the real
// updater in the simulated appliance, every file of the migrated tree against the tree written
// by hand for that run (sim/fixtures/old_release), and the rows that ran as the log shows them.
//
// Every run goes through seccomp-errno, which makes settimeofday fail with EPERM: the kernel's
// time zone is host-wide state, not the sandbox's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "corelib/base64.h"
#include "corelib/byte_cipher.h"
#include "sim/appliance.h"
#include "sim/old_release.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::ExpectedRun;
using kivo::sim::RunResult;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kPreviousVersion[] = "/root/previous.VERSION";

std::vector<std::string> WithoutKernelZone(std::vector<std::string> argv) {
    std::vector<std::string> wrapped = {
        "/.sim/bin/seccomp-errno",        "--errno", "EPERM", "--nr",
        std::to_string(SYS_settimeofday), "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// An appliance holding the files before a run of an expectation.
ApplianceOptions OldRelease(const ExpectedRun& expected, const std::string& previousBuild) {
    ApplianceOptions options;
    options.programs[kUpdater] = kivo::sim::UpdaterProgram();
    kivo::sim::AddFiles(options, expected.before);
    options.files[kPreviousVersion] = "buildnumber=\"" + previousBuild + "\"\n";
    return options;
}

RunResult RunEvent(Appliance& appliance, const std::string& event) {
    return appliance.Run(WithoutKernelZone({kUpdater, "-c", event, "-p", kPreviousVersion}));
}

std::string Dump(Appliance& appliance) {
    std::string text;
    for (const auto& line : appliance.LogLines()) text += line.text + "\n";
    return text;
}

// The rows that ran, as the log shows them: the runner's line before every build-keyed row
// (its build), and the lines of the steps registered for every build that say they ran (their
// names). Rows that log nothing when they succeed show in the tree only.
std::vector<std::string> StepTrail(Appliance& appliance) {
    static const std::vector<std::pair<std::string, std::string>> kStepLines = {
        {"UpdateUnlinkManUtil, err: ", "UpdateUnlinkManUtil"},
        {"UpdateUnlinkOldPHPConf, err: ", "UpdateUnlinkOldPHPConf"},
        {" UpdateCrondConf", "UpdateCrondConf"},
        {"update zoneinfo: ", "UpdateZoneInfo"},
        {"[MigrateSetConfigureToNo] ", "MigrateSetConfigureToNo"},
        {"[MigrateCheckInfoMaxLanPort] Success !", "MigrateCheckInfoMaxLanPort"},
        {"[MigrateCheckDomainConf] Success", "MigrateCheckDomainConf"},
    };
    const std::string keyed = " update config for version: ";
    std::vector<std::string> trail;
    for (const auto& line : appliance.LogLines()) {
        const auto at = line.text.find(keyed);
        if (at != std::string::npos) {
            trail.push_back(line.text.substr(at + keyed.size()));
            continue;
        }
        for (const auto& [fragment, marker] : kStepLines) {
            if (line.text.find(fragment) != std::string::npos) trail.push_back(marker);
        }
    }
    return trail;
}

const std::vector<std::string> kEveryBuildRows = {"UpdateUnlinkManUtil", "UpdateUnlinkOldPHPConf",
                                                  "UpdateCrondConf", "UpdateZoneInfo"};

std::vector<std::string> Trail(std::vector<std::string> keyedBuilds) {
    std::vector<std::string> trail = kEveryBuildRows;
    trail.insert(trail.end(), keyedBuilds.begin(), keyedBuilds.end());
    return trail;
}

// The boot scripts of the new release run the updater at each boot event with the version file
// of the release it replaced; each case is a fresh appliance of the old release.
TEST(OldReleaseMigration, EachBootEventRunsItsRowsAndLeavesTheTreeWrittenForIt) {
    const struct {
        const char* expectation;
        std::string build;
        std::vector<std::string> events;  // in the order the boot reaches them
        std::vector<std::string> trail;
    } cases[] = {
        {"service_start_2173",
         "2173",
         {"before_service_start"},
         Trail({"2173", "2177", "2178", "2198", "2201", "2205", "2205", "2520",
                "2532", "2534", "2558", "2615", "2615", "2636", "3199", "3134",
                "3142", "3157", "3174", "3174", "3186", "3187", "3202"})},
        {"service_start_3134",
         "3134",
         {"before_service_start"},
         Trail({"3199", "3134", "3142", "3157", "3174", "3174", "3186", "3187", "3202"})},
        {"service_start_3200", "3200", {"before_service_start"}, Trail({"3202"})},
        {"boot_2173",
         "2173",
         {"before_network_start", "before_space_assemble", "before_scemd_start",
          "before_service_start"},
         [] {
             std::vector<std::string> trail = {"MigrateCheckInfoMaxLanPort",
                                               "MigrateSetConfigureToNo", "MigrateCheckDomainConf"};
             for (const auto& row :
                  Trail({"2173", "2177", "2178", "2198", "2201", "2205", "2205", "2520",
                         "2532", "2534", "2558", "2615", "2615", "2636", "3199", "3134",
                         "3142", "3157", "3174", "3174", "3186", "3187", "3202"})) {
                 trail.push_back(row);
             }
             return trail;
         }()},
        {"network_start", "2173", {"before_network_start"}, {"MigrateCheckInfoMaxLanPort"}},
        {"network_start_without_wifi",
         "2173",
         {"before_network_start"},
         {"MigrateCheckInfoMaxLanPort"}},
        {"space_assemble",
         "2173",
         {"before_space_assemble"},
         {"MigrateSetConfigureToNo", "MigrateCheckDomainConf"}},
        {"scemd_start", "2173", {"before_scemd_start"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectation);
        const ExpectedRun expected = kivo::sim::ExpectedOldReleaseRun(c.expectation);
        Appliance appliance(OldRelease(expected, c.build));
        const auto before = kivo::sim::MigrationTree(appliance);
        for (const std::string& event : c.events) {
            const RunResult result = RunEvent(appliance, event);
            EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
            EXPECT_THAT(appliance.LogMatching("Original version number before upgrade: " + c.build +
                                              ", event: " + event),
                        ::testing::SizeIs(1));
        }
        EXPECT_THAT(StepTrail(appliance), ElementsAreArray(c.trail)) << Dump(appliance);
        EXPECT_THAT(appliance.LogMatching("failed to update config"), IsEmpty());
        EXPECT_EQ(
            kivo::sim::TreeDifference(expected.After(before), kivo::sim::MigrationTree(appliance)),
            "");
    }
}

// The end of a firmware update runs the first table for the event "all" with the installed
// release's version file: every row of the first table that the build selects, and none of the
// second table.
TEST(OldReleaseMigration, AFirmwareUpdateRunsTheFirstTableOnly) {
    const ExpectedRun expected = kivo::sim::ExpectedOldReleaseRun("all_2173");
    ApplianceOptions options = OldRelease(expected, "2173");
    Appliance appliance(options);
    appliance.MakeDirectories("/volume1/upd@te");
    appliance.InstallProgram(KIVO_SEQUENCE_DRIVER, "/volume1/upd@te/updater");
    const auto before = kivo::sim::MigrationTree(appliance);
    const RunResult result = appliance.Run(WithoutKernelZone({"/volume1/upd@te/updater"}));
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_THAT(appliance.LogMatching("Original version number before upgrade: 2173, event: all"),
                ::testing::SizeIs(1));
    EXPECT_THAT(
        StepTrail(appliance),
        ElementsAreArray(Trail({"2173", "2177", "2178", "2198", "2201", "2205", "2205", "2520",
                                "2532", "2534", "2558", "2615", "2615", "2636", "3199", "3134",
                                "3142", "3157", "3174", "3174", "3186", "3187", "3202"})))
        << Dump(appliance);
    EXPECT_EQ(
        kivo::sim::TreeDifference(expected.After(before), kivo::sim::MigrationTree(appliance)), "");
}

// A second run over the migrated tree finds nothing left to convert; where a step says a second
// run differs, the difference is listed with its reason.
TEST(OldReleaseMigration, ASecondRunChangesNothingButWhatItsStepsSayItChanges) {
    const ExpectedRun expected = kivo::sim::ExpectedOldReleaseRun("service_start_2173");
    Appliance appliance(OldRelease(expected, "2173"));
    ASSERT_EQ(RunEvent(appliance, "before_service_start").status, 0) << Dump(appliance);
    auto migrated = kivo::sim::MigrationTree(appliance);

    const RunResult again = RunEvent(appliance, "before_service_start");
    EXPECT_EQ(again.status, 0) << again.Describe() << Dump(appliance);
    // UpdateSnmpdCommunity appends the local community line to the settings of a running SNMP
    // daemon on every run: the file has no way to tell that the line is there already.
    migrated["/usr/kivo/etc/snmpd.conf"] += "\nrocommunity kivo_local localhost\n";
    // UpdateZoneInfo writes the clock file's UTC line from the zone in force before the call:
    // the first run still had the old release's zone (UTC, no daylight-saving time), the second
    // has the new one, which has daylight-saving time.
    migrated["/etc/sysconfig/clock"] = "ZONE=Timezone/Amsterdam\nUTC=true\nARC=false\n";
    EXPECT_EQ(kivo::sim::TreeDifference(migrated, kivo::sim::MigrationTree(appliance)), "");
}

// The stored passwords of the expected trees are the current form (Base64 of the byte cipher) of
// the passwords the old release held.
TEST(OldReleaseMigration, TheExpectedStoredPasswordsAreTheCurrentFormOfTheOldOnes) {
    const auto decipher = [](const std::string& stored) {
        const std::string bytes = kivo::Base64Decode(stored).value_or("");
        std::string plain(bytes.size(), '\0');
        EXPECT_GE(KIVOBufCrypt(bytes.data(), static_cast<int>(bytes.size()), plain.data(),
                               static_cast<int>(plain.size())),
                  0);
        return plain;
    };
    const ExpectedRun expected = kivo::sim::ExpectedOldReleaseRun("service_start_2173");
    const auto after = expected.After(expected.before);
    const auto value = [](const std::string& text, const std::string& key) {
        const std::string prefix = key + "=\"";
        const size_t at = text.find(prefix);
        if (at == std::string::npos) return std::string();
        const size_t start = at + prefix.size();
        return text.substr(start, text.find('"', start) - start);
    };
    EXPECT_THAT(expected.before.at("/etc/kivoinfo.conf"), HasSubstr("eventpass=\"Event-Pass-1\""));
    EXPECT_EQ(decipher(value(after.at("/etc/kivoinfo.conf"), "eventpasscrypted")), "Event-Pass-1");
    EXPECT_EQ(decipher(value(after.at("/usr/kivo/etc/kivosms.conf"), "passwd")), "sms-Secret-9");
}

}  // namespace
