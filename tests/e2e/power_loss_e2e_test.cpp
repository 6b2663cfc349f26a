// What a power cut leaves on the appliance's disk: the plug pulled at a moment of an update or of
// the boot migration that matters, the appliance booted again from what its disk and flash kept,
// and what the next boot finds. The disk is a real ext4 file system on the simulated disk,
// mounted so that only what a program syncs survives (sim/power_cut.h): a page cache that
// showed complete files proves nothing here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "power_loss_scenarios.h"
#include "sim/old_release.h"

namespace {

using kivo::sim::Board;
using kivo::sim::Bytes;
using kivo::sim::CutPoint;
using kivo::sim::CutResult;
using kivo::sim::FlashOutcome;
using kivo::test::CutAndReboot;
using kivo::test::MigrationOnDisk;
using kivo::test::UpdateOnDisk;
using ::testing::IsEmpty;

// Past the last call of any run: the power goes after the program has ended (and reported).
const CutPoint kAfterTheEnd = CutPoint::At(1L << 40);

// Cut at the first erase of the flash, and later in the write stage, with half a kernel written:
// every partition's backup is on the disk, whole, so the flash can be written back.
TEST(PowerLoss, TheBackupIsOnTheDiskBeforeTheFirstErase) {
    const struct {
        const char* name;
        CutPoint point;
        FlashOutcome flash;
    } cases[] = {
        {"at the first erase", CutPoint::Match("^ioctl \\S+ MEMERASE"), FlashOutcome::kOld},
        {"half-way through writing the kernel", CutPoint::Match("^write /dev/\\.flash/mtd1 ", 64),
         FlashOutcome::kRestorable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateOnDisk update(Board::Normal, false);
        CutResult cut;
        const auto rebooted =
            CutAndReboot(update.Start(), update.Target(), c.point, update.Options(), cut);
        ASSERT_TRUE(cut.cut) << cut.description;
        const auto backups = update.Backups(*rebooted);
        EXPECT_EQ(backups.size(), 8u);
        const kivo::sim::FlashVerdict verdict = kivo::sim::JudgeFlash(
            update.FlashBefore(), {}, rebooted->Flash().Image(), update.ChipBase(), backups);
        EXPECT_EQ(verdict.outcome, c.flash) << verdict.detail;
    }
}

// An update that reported success: its package on another volume, every staged file copied to
// the data volume and the package's own removed. Cut once it has ended: every staged file is
// whole on the disk, none is lost.
TEST(PowerLoss, WhatWasStagedAcrossVolumesIsOnTheDiskOnceSuccessIsReported) {
    const UpdateOnDisk update(Board::Normal, true);
    CutResult cut;
    const auto appliance = update.Start();
    const auto rebooted =
        CutAndReboot(appliance, update.Target(), kAfterTheEnd, update.Options(), cut);
    ASSERT_EQ(cut.status, 0);
    EXPECT_EQ(appliance->ReadFile("/tmp/update.progress").substr(0, 4), "R:0:");
    const Bytes after = appliance->Flash().Image();
    EXPECT_THAT(update.Judge(*rebooted, after, true), IsEmpty());
    EXPECT_EQ(rebooted->Flash().Image(), after);
    EXPECT_FALSE(rebooted->Exists(update.PackageDir() + "/hda1.tgz"));
}

// The package and the staged names on one volume: the moves are renames, and on the disk once
// success is reported.
TEST(PowerLoss, ARenameOnOneVolumeIsOnTheDiskOnceSuccessIsReported) {
    const UpdateOnDisk update(Board::Normal, false);
    CutResult cut;
    const auto appliance = update.Start();
    const auto rebooted =
        CutAndReboot(appliance, update.Target(), kAfterTheEnd, update.Options(), cut);
    ASSERT_EQ(cut.status, 0);
    EXPECT_THAT(update.Judge(*rebooted, appliance->Flash().Image(), true), IsEmpty());
    EXPECT_EQ(rebooted->ReadFile("/volume1/KivoUpgrade.tar.gz"), *update.Staged().archive);
    EXPECT_FALSE(rebooted->Exists("/volume1/upd@te/hda1.tgz"));
}

// The ramdisk cannot be written and the rollback stops on it: the update ends with 20, its
// backup kept with the mark that asks for the hand restore. After the cut the disk holds the
// backups and the mark, and following the mark's hint gives the flash exactly as it was.
TEST(PowerLoss, AFailedRollbackKeepsItsBackupAndMarkOnTheDisk) {
    const UpdateOnDisk update(Board::Normal, false);
    const auto appliance = update.Start();
    appliance->Flash().Fail("mtd2", "write", 1, true);
    CutResult cut;
    const auto rebooted =
        CutAndReboot(appliance, update.Target(), kAfterTheEnd, update.Options(), cut);
    ASSERT_EQ(cut.status, 20);
    const auto backups = update.Backups(*rebooted);
    ASSERT_EQ(backups.size(), 9u);
    EXPECT_THAT(backups.at("RESTORE_BY_HAND"),
                ::testing::StartsWith("The flash could not be restored. Its backup is kept in " +
                                      update.PackageDir() + "/b@ckup"));
    const kivo::sim::FlashVerdict verdict = kivo::sim::JudgeFlash(
        update.FlashBefore(), {}, rebooted->Flash().Image(), update.ChipBase(), backups);
    EXPECT_EQ(verdict.outcome, FlashOutcome::kRestorable) << verdict.detail;
    // The hand restore: each partition unlocked, erased and written back from its file (named
    // by its FIS record, the board's devices by the engine's table: names compared without
    // regard to case).
    const auto names = kivo::sim::BoardPartitionNames(Board::Normal);
    for (std::size_t n = 0; n < names.size(); ++n) {
        const std::string device = "/dev/mtd" + std::to_string(n);
        const auto backup = std::find_if(backups.begin(), backups.end(), [&](const auto& entry) {
            return strcasecmp(entry.first.c_str(), ("mtd_" + names[n]).c_str()) == 0;
        });
        ASSERT_NE(backup, backups.end()) << names[n];
        const std::string file = update.PackageDir() + "/b@ckup/" + backup->first;
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"/.sim/bin/simtool", "mtd", "unlock", device},
              std::vector<std::string>{"/.sim/bin/simtool", "mtd", "erase", device},
              std::vector<std::string>{"/bin/dd", "if=" + file, "of=" + device, "bs=131072"}}) {
            const auto done = rebooted->Run(step);
            ASSERT_EQ(done.status, 0) << done.Describe();
        }
    }
    EXPECT_EQ(rebooted->Flash().Image(), update.FlashBefore());
}

// The boot migration rewrites the alternate-port site files, which the stream editor wrote
// without a sync: on a file system without the rename heuristic they were empty after an
// uninterrupted run. Cut once the run has ended: both files hold what the run wrote, and so does
// every other file of the migration.
TEST(PowerLoss, TheBootMigrationsFilesAreOnTheDiskWhenItEnds) {
    const MigrationOnDisk migration;
    CutResult cut;
    const auto rebooted =
        CutAndReboot(migration.Start(), migration.Target(), kAfterTheEnd, migration.Options(), cut);
    ASSERT_EQ(cut.status, 0);
    for (const char* site : {"/usr/kivo/etc/sites-available/webstation.alt_port.conf",
                             "/usr/kivo/etc/sites-enabled/webstation.alt_port.conf"}) {
        SCOPED_TRACE(site);
        const std::string written = migration.Expected().at(site);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(rebooted->ReadFile(site), written);
    }
    const kivo::sim::Tree now = kivo::sim::MigrationTree(*rebooted);
    for (const auto& [path, content] : migration.Expected()) {
        const auto found = now.find(path);
        EXPECT_TRUE(found != now.end() && found->second == content) << path;
    }
}

// The boot migration removes the start script of a package that is gone; a cut later in the run
// must not bring it back (a removed package's script would run again at this boot).
TEST(PowerLoss, AStartScriptTheMigrationRemovedStaysRemoved) {
    const MigrationOnDisk migration;
    const std::string script = "/usr/local/etc/rc.d/mediaserver.sh";
    ASSERT_EQ(migration.Expected().count(script), 0u);
    const auto appliance = migration.Start();
    const auto calls = kivo::sim::CallsMatching(
        kivo::sim::TraceCalls(*appliance, migration.Target()), "^unlink\\S* " + script);
    ASSERT_EQ(calls.size(), 1u);
    // The first file the migration opens after the removal outside the script's folder: the
    // step is done, the next one at work.
    const auto fresh = migration.Start();
    const auto all = kivo::sim::TraceCalls(*fresh, migration.Target());
    long after = calls.front().number + 1;
    while (after <= all.back().number) {
        const std::string& next = all[static_cast<std::size_t>(after - 1)].description;
        if (next.starts_with("openat ") && next.find("/usr/local/etc/rc.d") == std::string::npos) {
            break;
        }
        ++after;
    }
    const auto cutOne = migration.Start();
    CutResult cut;
    const auto rebooted =
        CutAndReboot(cutOne, migration.Target(), CutPoint::At(after), migration.Options(), cut);
    ASSERT_TRUE(cut.cut);
    EXPECT_FALSE(rebooted->Exists(script));
}

}  // namespace
