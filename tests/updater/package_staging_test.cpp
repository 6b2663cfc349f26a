// Staging of the package's archives on a volume directory and the removal after a failed
// staging, with the host's shell tools in the test's private root.
#include "updater/package_staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

namespace fs = std::filesystem;

// Every test builds its package and volume under /tmp, and the staging writes its progress to the
// fixed path /tmp/update.progress. The directory is therefore emptied before and after each test,
// so that a file found there comes from the running test alone.
class Staging : public ::testing::Test {
  protected:
    void SetUp() override { Clean(); }
    // One test changes the working directory to /tmp. Going back to / keeps later tests in the
    // same process from resolving relative paths there.
    void TearDown() override {
        Clean();
        if (chdir("/") != 0) ADD_FAILURE() << "chdir /";
    }
    static void Clean() { kivo::test::ClearPrivateDirectory("/tmp"); }
    // A package directory with the archives asked for.
    static void MakePackage(const std::string& dir, bool system, bool packages, bool indexdb) {
        kivo::test::MakeDirectories(dir);
        WriteFile(dir + "/VERSION", "buildnumber=\"2100\"\n");
        if (system) WriteFile(dir + "/hda1.tgz", "system archive");
        if (packages) {
            kivo::test::MakeDirectories(dir + "/packages");
            WriteFile(dir + "/packages/app.spk", "application");
        }
        if (indexdb) WriteFile(dir + "/indexdb.tgz", "index");
    }
    static int Move(const std::string& dir, const std::string& volume) {
        // A zeroed info is enough for staging to succeed. This helper cannot pass a null one, so
        // the missing argument test calls UPDTMoveUpgradeFiles itself.
        UPDT_PATCH_INFO info{};
        return UPDTMoveUpgradeFiles(dir.c_str(), volume.c_str(), &info);
    }
    kivo::test::LogCapture log_;
};

TEST_F(Staging, MovesEveryArchiveUnderItsStagedName) {
    const struct {
        const char* name;
        bool system, packages, indexdb;
    } cases[] = {
        {"all three", true, true, true},
        {"no system archive", false, true, true},
        {"system archive only", true, false, false},
        {"nothing to stage", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once per test, not once per row. Without this, the KivoUpgrade.tar.gz of the
        // first row would still be there when the second row expects none, and its log line would
        // be counted again without the Clear below.
        Clean();
        log_.Clear();
        MakePackage("/tmp/pkg", c.system, c.packages, c.indexdb);
        kivo::test::MakeDirectories("/tmp/vol");
        ASSERT_EQ(Move("/tmp/pkg", "/tmp/vol"), 0) << log_.Dump();
        // Progress C, 70 is written whether or not there was a system archive.
        EXPECT_EQ(ReadFile("/tmp/update.progress"), "C:70:      ");
        EXPECT_EQ(PathExists("/tmp/vol/KivoUpgrade.tar.gz"), c.system);
        if (c.system) {
            EXPECT_EQ(ReadFile("/tmp/vol/KivoUpgrade.tar.gz"), "system archive");
        }
        EXPECT_EQ(PathExists("/tmp/vol/KivoUpgradePackages/app.spk"), c.packages);
        EXPECT_EQ(PathExists("/tmp/vol/KivoUpgradeIndexdb.tgz"), c.indexdb);
        // These hold for every row: an archive was either moved away or never made.
        EXPECT_FALSE(PathExists("/tmp/pkg/hda1.tgz"));
        EXPECT_FALSE(fs::exists("/tmp/pkg/packages"));
        EXPECT_FALSE(PathExists("/tmp/pkg/indexdb.tgz"));
        EXPECT_EQ(log_.Matching("Move hda1.tgz to KivoUpgrade.tar.gz").size(), c.system ? 1u : 0u);
    }
}

// The staged names belong to the update: what an earlier run or anyone else left there (a file,
// a folder, a link to a folder or to a file) gives way, so the archives never nest in a leftover
// folder or go through a link. /tmp and /var/run are two file systems: both moves are tried.
TEST_F(Staging, WhatStandsAtAStagedNameGivesWay) {
    for (const char* volume : {"/tmp/vol", "/var/run/vol"}) {
        SCOPED_TRACE(volume);
        const std::string vol = volume;
        Clean();
        fs::remove_all(vol);
        MakePackage("/tmp/pkg", true, true, true);
        kivo::test::MakeDirectories(vol + "/KivoUpgrade.tar.gz/old");
        kivo::test::MakeDirectories(vol + "/KivoUpgradePackages/packages");
        WriteFile(vol + "/KivoUpgradePackages/stale.spk", "stale");
        kivo::test::MakeDirectories("/tmp/elsewhere");
        WriteFile("/tmp/victim", "precious");
        ASSERT_EQ(symlink("/tmp/victim", (vol + "/KivoUpgradeIndexdb.tgz").c_str()), 0);
        ASSERT_EQ(Move("/tmp/pkg", vol), 0) << log_.Dump();
        EXPECT_EQ(ReadFile(vol + "/KivoUpgrade.tar.gz"), "system archive");
        EXPECT_EQ(ReadFile(vol + "/KivoUpgradePackages/app.spk"), "application");
        EXPECT_FALSE(fs::exists(vol + "/KivoUpgradePackages/stale.spk"));
        EXPECT_FALSE(fs::exists(vol + "/KivoUpgradePackages/packages"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(vol + "/KivoUpgradeIndexdb.tgz")));
        EXPECT_EQ(ReadFile(vol + "/KivoUpgradeIndexdb.tgz"), "index");
        EXPECT_EQ(ReadFile("/tmp/victim"), "precious");
        EXPECT_TRUE(fs::is_empty("/tmp/elsewhere"));
        fs::remove_all(vol);
    }
}

// A package or index that cannot be copied (a FIFO in the packages, an index that is a FIFO)
// is logged, leaves nothing half-copied on the volume, and staging still succeeds.
TEST_F(Staging, FailedPackagesOrIndexMoveIsLoggedAndStagingStillSucceeds) {
    MakePackage("/tmp/pkg", true, true, false);
    ASSERT_EQ(mkfifo("/tmp/pkg/packages/pipe", 0600), 0);
    ASSERT_EQ(mkfifo("/tmp/pkg/indexdb.tgz", 0600), 0);
    kivo::test::MakeDirectories("/var/run/vol");
    EXPECT_EQ(Move("/tmp/pkg", "/var/run/vol"), 0);
    EXPECT_EQ(ReadFile("/var/run/vol/KivoUpgrade.tar.gz"), "system archive");
    EXPECT_EQ(log_.Matching("mv packages to /var/run/vol/KivoUpgradePackages fail.").size(), 1u)
        << log_.Dump();
    EXPECT_EQ(log_.Matching("mv indexdb.tgz to /var/run/vol/KivoUpgradeIndexdb.tgz fail.").size(),
              1u)
        << log_.Dump();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/var/run/vol")) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"KivoUpgrade.tar.gz"});
    EXPECT_TRUE(fs::exists("/tmp/pkg/packages/app.spk"));
    EXPECT_EQ(ReadFile("/tmp/update.progress"), "C:70:      ");
    fs::remove_all("/var/run/vol");
}

TEST_F(Staging, FailedSystemArchiveMoveRemovesWhatWasStaged) {
    MakePackage("/tmp/pkg", true, true, true);
    kivo::test::MakeDirectories("/tmp/vol/KivoUpgradePackages/old");
    WriteFile("/tmp/vol/KivoUpgrade.tar", "stale unpacked archive");
    WriteFile("/tmp/vol/KivoUpgradeIndexdb.tgz", "stale index");
    // The archive is a folder now: only a regular file is staged as the system archive.
    fs::remove("/tmp/pkg/hda1.tgz");
    kivo::test::MakeDirectories("/tmp/pkg/hda1.tgz");
    WriteFile("/tmp/vol/KivoUpgrade.tar.gz", "stale archive");

    EXPECT_EQ(Move("/tmp/pkg", "/tmp/vol"), -1);
    EXPECT_EQ(log_.Matching("UPDTExecute(/bin/mv -f '/tmp/pkg/hda1.tgz' "
                            "'/tmp/vol/KivoUpgrade.tar.gz') fail.")
                  .size(),
              1u)
        << log_.Dump();
    EXPECT_EQ(log_.Matching("it is not a regular file").size(), 1u) << log_.Dump();
    EXPECT_FALSE(PathExists("/tmp/vol/KivoUpgrade.tar"));
    EXPECT_FALSE(PathExists("/tmp/vol/KivoUpgrade.tar.gz"));
    EXPECT_FALSE(fs::exists("/tmp/vol/KivoUpgradePackages"));
    EXPECT_TRUE(PathExists("/tmp/vol/KivoUpgradeIndexdb.tgz"));  // never removed
    // Nothing else moved, and the progress never reached C, 70.
    EXPECT_TRUE(fs::exists("/tmp/pkg/packages/app.spk"));
    EXPECT_TRUE(PathExists("/tmp/pkg/indexdb.tgz"));
    EXPECT_FALSE(PathExists("/tmp/update.progress"));
}

TEST_F(Staging, AMissingArgumentRemovesTheStagedFilesOfTheLastVolume) {
    MakePackage("/tmp/pkg", true, false, false);
    kivo::test::MakeDirectories("/tmp/vol");
    ASSERT_EQ(Move("/tmp/pkg", "/tmp/vol"), 0);
    // Without a staged file here, the check after the failing call would pass even if nothing was
    // removed.
    ASSERT_TRUE(PathExists("/tmp/vol/KivoUpgrade.tar.gz"));
    EXPECT_EQ(UPDTMoveUpgradeFiles("/tmp/pkg", "/tmp/vol", nullptr), -1);
    EXPECT_FALSE(PathExists("/tmp/vol/KivoUpgrade.tar.gz"));
}

TEST_F(Staging, PathsNeverChangeWhatTheCommandsDo) {
    // The slashes make this a nested path: a directory "p k'g;touch " holding tmp/pwned1. If the
    // quote were not escaped, it would end the quoted string and the shell would run touch on the
    // real /tmp/pwned1.
    const std::string packageDir = "/tmp/p k'g;touch /tmp/pwned1";
    const std::string volume = "/tmp/v $(touch /tmp/pwned2) `touch /tmp/pwned3`";
    MakePackage(packageDir, true, true, true);
    kivo::test::MakeDirectories(volume);
    ASSERT_EQ(Move(packageDir, volume), 0) << log_.Dump();
    EXPECT_EQ(ReadFile(volume + "/KivoUpgrade.tar.gz"), "system archive");
    EXPECT_TRUE(PathExists(volume + "/KivoUpgradePackages/app.spk"));
    EXPECT_TRUE(PathExists(volume + "/KivoUpgradeIndexdb.tgz"));
    // The removal takes no path and works on the volume of the last staging, so its commands must
    // quote that name as well.
    UPDTRemoveUpgradeFiles();
    EXPECT_FALSE(PathExists(volume + "/KivoUpgrade.tar.gz"));
    EXPECT_FALSE(fs::exists(volume + "/KivoUpgradePackages"));
    // Checked after the removal, so the traces cover both the move and the remove commands.
    for (const char* trace : {"/tmp/pwned1", "/tmp/pwned2", "/tmp/pwned3"}) {
        EXPECT_FALSE(PathExists(trace)) << trace;
    }

    // A relative volume path that looks like an option is still a path.
    ASSERT_EQ(chdir("/tmp"), 0);
    MakePackage("/tmp/pkg", true, true, false);
    kivo::test::MakeDirectories("/tmp/-rf");
    ASSERT_EQ(Move("/tmp/pkg", "-rf"), 0) << log_.Dump();
    EXPECT_TRUE(PathExists("/tmp/-rf/KivoUpgrade.tar.gz"));
    // The volume is relative, so this must run while /tmp is still the working directory.
    UPDTRemoveUpgradeFiles();
    EXPECT_FALSE(PathExists("/tmp/-rf/KivoUpgrade.tar.gz"));
    EXPECT_FALSE(fs::exists("/tmp/-rf/KivoUpgradePackages"));
    // Only the staged names go; the volume directory itself stays.
    EXPECT_TRUE(fs::is_directory("/tmp/-rf"));
}

}  // namespace
