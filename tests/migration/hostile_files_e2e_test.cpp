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
#include <utility>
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

// What the untouched tree's run leaves in a file, with each (from, to) replacement made in turn.
std::string ExpectedAfter(const char* run, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& replacements) {
    const auto changes = kivo::sim::ExpectedOldReleaseRun(run).changes;
    const auto changed = changes.find(path);
    std::string content = changed != changes.end() && changed->second
                              ? *changed->second
                              : kivo::sim::OldReleaseFiles().at(path);
    for (const auto& [from, to] : replacements) {
        const size_t at = content.find(from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << from << " in what the run leaves in " << path;
            continue;
        }
        content.replace(at, from.size(), to);
    }
    return content;
}

// The old tree's file with each (from, to) replacement made in turn, planted.
void PlantVariant(Appliance& appliance, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& replacements) {
    std::string content = kivo::sim::OldReleaseFiles().at(path);
    for (const auto& [from, to] : replacements) {
        const size_t at = content.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << path;
        content.replace(at, from.size(), to);
    }
    appliance.WriteFile(path, content);
}

// A case that plants a variant of one old file and expects what the untouched tree's run leaves
// in it, with the variant's differences (the run's own changes made to the rest).
HostileCase FileVariantCase(const char* name, const char* event, const char* run,
                            const std::string& path,
                            std::vector<std::pair<std::string, std::string>> planted,
                            std::vector<std::pair<std::string, std::string>> expected,
                            std::function<void(Appliance&)> more = {}) {
    return {name,
            [=](Appliance& appliance) { PlantVariant(appliance, path, planted); },
            [=](Appliance& appliance, const RunResult& result) {
                EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
                EXPECT_THAT(appliance.LogMatching("failed to update config"), ::testing::IsEmpty())
                    << Dump(appliance);
                EXPECT_EQ(appliance.ReadFile(path), ExpectedAfter(run, path, expected))
                    << Dump(appliance);
                if (more) more(appliance);
            },
            event};
}

constexpr char kTaskStore[] = "/usr/kivo/etc/scheduled_tasks";
constexpr char kSmartTasks[] = "/usr/kivo/etc/smarttasks.info";
constexpr char kCrontab[] = "/etc/crontab";

// A stored task whose run minute makes no crontab line, with an id above the ones the run gives.
const std::string kTaskWithoutCronLine =
    "[10]\nid=10\nrun hour=2\nrun min=75\nname=broken\napp=KIVO.KDS.Test\napp name=#test:app#\n"
    "action=#test:action#\ncmd=L2Jpbi90cnVl\nstate=enabled\ntype=daily\n";

// The task store made unusable by the planting command: no save can succeed, so the SMART
// schedule list must stay, with the smartctl lines that run it; the planted files stay as they
// are.
HostileCase UnusableTaskStoreCase(const char* name, const char* plant, const char* logged) {
    return {name, [=](Appliance& appliance) { Plant(appliance, plant); },
            [=](Appliance& appliance, const RunResult& result) {
                EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
                EXPECT_THAT(appliance.LogMatching(logged), ::testing::Not(::testing::IsEmpty()))
                    << Dump(appliance);
                EXPECT_THAT(appliance.LogMatching("Failed to move smarttasks.info"),
                            ::testing::SizeIs(1))
                    << Dump(appliance);
                const auto old = kivo::sim::OldReleaseFiles();
                EXPECT_EQ(appliance.ReadFile(kSmartTasks), old.at(kSmartTasks));
                EXPECT_THAT(appliance.ReadFile(kCrontab),
                            ::testing::HasSubstr("/usr/kivo/bin/smartctl -t short /dev/hda\n"));
                EXPECT_EQ(appliance.ReadFile("/root/store"), old.at(kTaskStore));
            }};
}

constexpr char kDdnsConf[] = "/etc/ddns.conf";
constexpr char kSmbConfFile[] = "/usr/kivo/etc/smb.conf";
constexpr char kDefaultSmbConfFile[] = "/usr/kivo/etc.defaults/smb.conf";
constexpr char kLocalBackupConf[] = "/etc/kivolocalbkp.conf";
constexpr char kServiceStart[] = "before_service_start";

// Cases of broken or hostile text in the files the migration converts.
const std::vector<HostileCase> kBrokenTextCases = {
    // A backslash that ends a DDNS password is part of it: it neither takes in the next key
    // (which left the entry without enable_heartbeat, deleted as incomplete) nor the next
    // provider's section (whose hostname, user and password the entry then took).
    FileVariantCase("DdnsPasswordEndingInABackslashBeforeTheLastKey", kServiceStart,
                    "service_start_2173", kDdnsConf,
                    {{"\tpasswd=ddns-secret\n\tnet=LAN\n", "\tnet=LAN\n\tpasswd=ddns-secret\\\n"}},
                    {{"\tpasswd=ddns-secret\n", "\tpasswd=ddns-secret\\\n"}}),
    FileVariantCase("DdnsPasswordEndingInABackslashBeforeTheNextProvider", kServiceStart,
                    "service_start_2173", kDdnsConf,
                    {{"\tpasswd=ddns-secret\n\tnet=LAN\n\tenable_heartbeat=no\n",
                      "\tnet=LAN\n\tenable_heartbeat=no\n\tpasswd=ddns-secret\\\n"}},
                    {{"\tpasswd=ddns-secret\n", "\tpasswd=ddns-secret\\\n"}}),
    // A line that starts with '[' ends the section rewritten before it, header or not: the
    // shares after [global] survive the removal of the protocol ceiling and the domain leave.
    FileVariantCase("SmbConfShareHeadersWithACommentOrIndented", kServiceStart,
                    "service_start_2173", kSmbConfFile,
                    {{"[music]\n", "[music] ; the music share\n"}, {"[photo]\n", "  [photo]\n"}},
                    {{"[music]\n", "[music] ; the music share\n"}, {"[photo]\n", "  [photo]\n"}}),
    FileVariantCase("SmbConfShareHeadersWhenTheDomainIsLeft", "before_space_assemble",
                    "space_assemble", kSmbConfFile,
                    {{"[music]\n", "[music] ; the music share\n"}, {"[photo]\n", "\t[photo]\n"}},
                    {{"[music]\n", "[music] ; the music share\n"}, {"[photo]\n", "\t[photo]\n"}}),
    // The same for backup sets: a set whose header has a comment is no set the conversion
    // knows, and stays as it is; a second set of a name is not overwritten with the first's.
    FileVariantCase("BackupSetHeaderWithAComment", kServiceStart, "service_start_2173",
                    kLocalBackupConf, {{"[manual]\n", "[manual] ; kept by hand\n"}},
                    {{"[manual]\n\tdest_path=\"/volumeUSB1/usbshare\"\n\tbkp_type=\"mirror\"\n"
                      "\tbkp_folders=\"/docs\"\n\tschedule_id=\"-1\"\n",
                      "[manual] ; kept by hand\n\tbkp_shares=\"docs\"\n\tbkp_folders=\"/docs\"\n"
                      "\tdest_path=\"/volumeUSB1/usbshare\"\n\tbkp_type=\"mirror\"\n"}}),
    FileVariantCase(
        "BackupSetNameTwice", kServiceStart, "service_start_2173", kLocalBackupConf,
        {{"\tbkp_type=\"mirror\"\n",
          "\tbkp_type=\"mirror\"\n[daily]\n\tbkp_shares=\"old\"\n\tbkp_type=\"full\"\n"}},
        {{"\tschedule_id=\"-1\"\n",
          "\tschedule_id=\"-1\"\n[daily]\n\tbkp_shares=\"old\"\n\tbkp_type=\"full\"\n"}}),
    // The protocol-ceiling step runs at every boot: a [global] without keys has nothing to
    // remove, which is no failure.
    FileVariantCase("SmbConfDefaultsWithAnEmptyGlobalSection", kServiceStart, "service_start_2173",
                    kDefaultSmbConfFile,
                    {{"\tworkgroup=WORKGROUP\n\tserver string=KivoNAS\n\tsecurity=user\n"
                      "\tmax protocol=SMB2\n",
                      ""}},
                    {{"\tworkgroup=WORKGROUP\n\tserver string=KivoNAS\n\tsecurity=user\n", ""}}),
    // One stored task whose run time makes no crontab line stops no other task's save: it is
    // logged and left out of the crontab, every schedule is converted, the list goes.
    FileVariantCase("StoredTaskWithRunMinute75", kServiceStart, "service_start_2173", kTaskStore,
                    {{"type=weekly\n", "type=weekly\n" + kTaskWithoutCronLine}},
                    {{"[2]\n", kTaskWithoutCronLine + "[2]\n"}},
                    [](Appliance& appliance) {
                        EXPECT_EQ(appliance.ReadFile(kCrontab),
                                  ExpectedAfter("service_start_2173", kCrontab, {}));
                        EXPECT_THAT(
                            appliance.LogMatching("Failed to convert task [10] to cron line"),
                            ::testing::Not(::testing::IsEmpty()));
                        EXPECT_FALSE(appliance.Exists(kSmartTasks));
                    }),
    UnusableTaskStoreCase("TaskStoreIsALink",
                          "cp /usr/kivo/etc/scheduled_tasks /root/store && "
                          "ln -sf /root/store /usr/kivo/etc/scheduled_tasks",
                          "Cannot open [/usr/kivo/etc/scheduled_tasks]: it is a symbolic link"),
    UnusableTaskStoreCase("TaskWorkingCopyIsAFifoOfAnotherUser",
                          "cp /usr/kivo/etc/scheduled_tasks /root/store && "
                          "mkfifo /tmp/scheduled_tasks && chown 1000 /tmp/scheduled_tasks",
                          "Refused [/tmp/scheduled_tasks]: it is not a regular file"),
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
