// The configuration migration of the old release (build 2173) broken at every system call of its
// step with the most file writes, MigrateBackupSchedToTask (each backup set: a task saved into
// both store files and the crontab, its crontab line removed, its set's schedule id written):
// killed there from outside (/.sim/bin/crashpoint), every file of the tree is at one of the
// versions the uninterrupted step gives it, no temporary file is left but the one a rewrite
// names right before its rename, and a rerun of the step reaches the tree of the uninterrupted
// step. The same check over the whole migration, at every Nth call, is the benchmark-style
// program bench/migration/migration_crash_sweep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "sim/crash_points.h"
#include "sim/old_release.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::CrashTarget;
using kivo::sim::Tree;

constexpr char kDriver[] = "/usr/bin/migration_step_driver";

// The rows a migration from build 2173 runs before MigrateBackupSchedToTask, in table order.
const std::vector<std::string> kRowsBefore = {
    "UpdateUnlinkManUtil",
    "UpdateUnlinkOldPHPConf",
    "UpdateCrondConf",
    "UpdateZoneInfo",
    "UpdateBkpConf",
    "UpdateApacheAltPortConf",
    "UpdateEventPassCrypt",
    "UpdateSmbPasswd",
    "UpdateRemovePkgRcScripts",
    "UpdateEventPassReEncrypt",
    "UpdateSmsPassReEncrypt",
    "UpdateNtpToNtpd",
    "UpdateSnmpdCommunity",
    "UpdateRecycleBinConf",
    "UpdateBackupMailConf",
    "UpdateNtpdToNtpClient",
    "UpdateDomainDNS",
    "UpdateDDNSConf",
    "UpdateNtpConf",
    "UpdateSmartTasks",
    "UpdateGuestNetDhcp",
    "UpdateNsswitchConf",
    "UpdatePoweroffTasks",
    "UpdateTftpFirewallService",
    "UpdateSmbMaxProtocol",
};

std::string Serialized(const Tree& tree) {
    std::string text;
    for (const auto& [path, content] : tree) {
        text += path + '\0' + std::to_string(content.size()) + '\0' + content;
    }
    return text;
}

TEST(MigrationCrash, KilledAtEveryCallOfTheBackupConversionTheTreeIsWholeAndARerunFinishesIt) {
    ApplianceOptions options;
    options.programs[kDriver] = KIVO_STEP_DRIVER;
    kivo::sim::AddFiles(options, kivo::sim::OldReleaseFiles());
    Appliance appliance(options);
    std::vector<std::string> prefix = {"/.sim/bin/seccomp-errno",        "--errno", "EPERM", "--nr",
                                       std::to_string(SYS_settimeofday), "--",      kDriver};
    prefix.insert(prefix.end(), kRowsBefore.begin(), kRowsBefore.end());
    const auto prepared = appliance.Run(prefix);
    ASSERT_EQ(prepared.status, 0) << prepared.Describe();

    const CrashTarget step = {{kDriver, "--window", "MigrateBackupSchedToTask"}, true, {}};
    const Tree before = kivo::sim::MigrationTree(appliance);
    kivo::sim::RestoreTree(appliance, before);
    const kivo::sim::TracedRun traced = kivo::sim::TraceVersions(appliance, step);
    ASSERT_EQ(traced.status, 0);
    ASSERT_GT(traced.calls, 100);
    // The uninterrupted step is the one of the whole migration (old_release_e2e_test checks its
    // files against the expected tree); here it must convert every set with a crontab line.
    ASSERT_NE(traced.after.at("/etc/crontab"), before.at("/etc/crontab"));

    std::set<std::string> rerunFrom;
    int leftovers = 0;
    for (long n = 1; n <= traced.calls; ++n) {
        SCOPED_TRACE("killed at call " + std::to_string(n) + " of " + std::to_string(traced.calls));
        kivo::sim::RestoreTree(appliance, before);
        const kivo::sim::KillVerdict killed = kivo::sim::KillAt(appliance, step, n, traced);
        ASSERT_EQ(killed.status, 137);
        EXPECT_THAT(killed.problems, ::testing::IsEmpty());
        EXPECT_LE(killed.leftovers.size(), 1u);
        leftovers += killed.leftovers.empty() ? 0 : 1;
        // Kills that leave the same tree need one rerun between them.
        if (!rerunFrom.insert(Serialized(killed.tree)).second) continue;
        const auto rerun = appliance.Run({kDriver, "MigrateBackupSchedToTask"});
        EXPECT_EQ(rerun.status, 0) << rerun.Describe();
        EXPECT_EQ(kivo::sim::TreeDifference(traced.after, kivo::sim::MigrationTree(appliance)), "");
    }
    std::printf("kill points %ld, distinct trees left %zu, a temporary file left %d times\n",
                traced.calls, rerunFrom.size(), leftovers);
}

}  // namespace
