// The updater's compatibility gate, room checks, disk checks, staging, image backup and MTU
// reset, run inside the simulated appliance on real mounts, a real partition table and a real
// eth0. The Update tests run the shipped updater through the whole update on the simulated
// flash. The other runs that go past the analysis use the stage runner: the updater's sequence
// and stages with stand-ins for the flash stages, which record what the run looked like at their
// moment (eth0's MTU, the progress record) and need no flash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/appliance.h"
#include "sim/memory_cgroup.h"
#include "sim/package_builder.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::DiskSpec;
using kivo::sim::LinkKind;
using kivo::sim::PartitionSpec;
using kivo::sim::RunResult;
using kivo::sim::VolumeSpec;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using Keys = std::vector<std::pair<std::string, std::string>>;

// Lies on the internal volume that most tests mount. Tests that stage across volumes keep their
// package under /volumeUSB1 instead.
constexpr char kPackageDir[] = "/volume1/upd@te";

// This is a macro because GTEST_SKIP returns from the function it stands in, so it must expand in
// the test body itself. It goes first in a test, before an Appliance is built. The semicolon comes
// from the caller.
#define SKIP_WITHOUT_REAL_ROOT()    \
    if (!kivo::sim::HaveRealRoot()) \
    GTEST_SKIP() << "needs real root: loop devices for the disk and /dev/md0"

// Changes a key that is already there and keeps its place in the file. A key that is absent is not
// added and nothing reports it, so a misspelt key would leave the package as it was.
Keys Set(Keys keys, const std::string& key, const std::string& value) {
    for (auto& entry : keys) {
        if (entry.first == key) entry.second = value;
    }
    return keys;
}

// Removes every entry with this key, so the written VERSION lacks the line altogether; this is a
// different case from Set with an empty value, which keeps the line.
Keys Drop(Keys keys, const std::string& key) {
    std::erase_if(keys, [&](const auto& entry) { return entry.first == key; });
    return keys;
}

// The package VERSION of build 1001 for the fixtures' model.
Keys PackageKeys() {
    return kivo::sim::VersionKeys(1001);
}

// Installed system files.
std::string InstalledVersion(const std::string& major, const std::string& minor,
                             const std::string& build) {
    // The build phase is fixed at 0, so major "4", minor "0" and build "1000" appear in the update
    // log as 4.0.0.1000.
    return "majorversion=\"" + major + "\"\nminorversion=\"" + minor +
           "\"\nbuildphase=\"0\"\nbuildnumber=\"" + build + "\"\n";
}
// The raid flag decides where the updater finds the size of the system partition: "yes" means
// /dev/md0, "no" means the disk's partition table.
std::string InstalledInfo(const std::string& unique, bool raid = false) {
    return "unique=\"" + unique + "\"\nsupportraid=\"" + (raid ? "yes" : "no") +
           "\"\nsupportMTU=\"yes\"\n";
}

// The progress record is padded with blanks, so "A:0:      " becomes "A:0:" and can be compared as
// a whole.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

// What one run left behind.
struct Outcome {
    RunResult result;
    std::string progress;          // the final progress record, without padding
    std::string message;           // the message file, "" when there is none
    std::vector<std::string> log;  // system log lines of this run
    std::string updateLog;         // the update log after the run
    // The fragment must lie within a single log line. As the log holds this run's lines only, a
    // match cannot come from an earlier run on the same appliance.
    [[nodiscard]] bool Logged(const std::string& fragment) const {
        for (const auto& line : log) {
            if (line.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    // Text for failure messages: the program's result followed by everything else the run left,
    // except the update log.
    [[nodiscard]] std::string Describe() const {
        std::string text =
            result.Describe() + "\nprogress: " + progress + "\nmessage: " + message + "\nlog:\n";
        for (const auto& line : log) text += "  " + line + "\n";
        return text;
    }
};

// Runs a program in the appliance and collects its traces. The message and progress files are
// removed first, so whatever is found afterwards was written by this run. The update log is not
// removed: on an appliance used for several runs a caller that needs this run's entries alone must
// remove it beforehand.
Outcome RunUpdater(Appliance& appliance, const std::vector<std::string>& argv) {
    appliance.Remove("/tmp/update.message");
    appliance.Remove("/tmp/update.progress");
    // The system log is not cleared between runs, so its length before the start marks where this
    // run's lines begin.
    const std::size_t mark = appliance.LogLines().size();
    Outcome outcome;
    kivo::sim::RunOptions options;
    // Leaves ample time for the runs that change the MTU twice and wait 5 seconds each time.
    options.timeout = 60s;
    outcome.result = appliance.Run(argv, options);
    const auto lines = appliance.LogLines();
    for (std::size_t i = mark; i < lines.size(); ++i) outcome.log.push_back(lines[i].text);
    // A file the run did not write leaves its field empty; testing for it first keeps an expected
    // absence from becoming a read error.
    if (appliance.Exists("/tmp/update.progress")) {
        outcome.progress = Trimmed(appliance.ReadFile("/tmp/update.progress"));
    }
    if (appliance.Exists("/tmp/update.message")) {
        outcome.message = appliance.ReadFile("/tmp/update.message");
    }
    if (appliance.Exists("/var/log/kivoupdate.log")) {
        outcome.updateLog = appliance.ReadFile("/var/log/kivoupdate.log");
    }
    return outcome;
}

// Gives the exact content of the message file, so comparing against it also shows that nothing
// else was written there.
std::string MessageFile(const std::string& text) {
    return "extramsg=\"" + text + "\"\n";
}

// Asks from inside the appliance, so the answer concerns its mounts and not those of the test
// process. The second field is compared whole: a mount at /tmpRoot/x does not count as /tmpRoot.
bool Mounted(Appliance& appliance, const std::string& path) {
    std::istringstream mounts(appliance.Run({"/bin/cat", "/proc/mounts"}).out);
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string source, dir;
        fields >> source >> dir;
        if (dir == path) return true;
    }
    return false;
}

// A package directory holding VERSION and a program as "updater".
void WritePackage(Appliance& appliance, const std::string& dir, const Keys& keys,
                  const std::string& program = kivo::sim::UpdaterProgram()) {
    // A repeated call rewrites VERSION but keeps a program that is already installed, so the
    // program argument matters only for the first call on a directory.
    appliance.MakeDirectories(dir);
    appliance.WriteFile(dir + "/VERSION", kivo::sim::VersionFileText(keys));
    if (!appliance.Exists(dir + "/updater")) appliance.InstallProgram(program, dir + "/updater");
}

// The hint for a system partition that is too small. It is one of the two texts that go with error
// 16; the other concerns the data volume and names the megabytes needed.
const char kSystemVolumeMessage[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";

// ---------------------------------------------------------------------------------------------
// The gate on a normally booted appliance with the usual disk (partition 1 of 530082 sectors
// that the next boot grows to 722862, i.e. 361431 KB).

TEST(Gate, EveryRefusalHasItsNumberAndEveryEdgeCaseItsAnswer) {
    // One appliance serves all the rows, so each row starts by restoring the files that another
    // may have changed.
    SKIP_WITHOUT_REAL_ROOT();
    ApplianceOptions options;
    options.disk = kivo::sim::StandardDisk();
    Appliance appliance(options);
    // The installed files are saved before any row changes them; the loop below writes them back
    // each time.
    const std::string fixtureVersion = appliance.ReadFile("/etc.defaults/VERSION");
    const std::string fixtureInfo = appliance.ReadFile("/etc.defaults/kivoinfo.conf");
    const std::string versionPath = std::string(kPackageDir) + "/VERSION";
    WritePackage(appliance, kPackageDir, PackageKeys());

    struct Case {
        const char* name;
        // Called after the fixture files have been restored and just before the updater runs, so
        // it only has to make the one change its row is about.
        std::function<void(Appliance&)> prepare;
        int status;                // the update error number; 0: the analysis passes
        std::string line;          // a system log fragment of this run
        std::string message = "";  // the message file's hint
    };
    // The returned function is stored in the table and called later, so it needs its own copy of
    // the keys. The path may be captured by reference, since it lives as long as the test.
    const auto package = [&](const Keys& keys) {
        return
            [&, keys](Appliance& a) { a.WriteFile(versionPath, kivo::sim::VersionFileText(keys)); };
    };
    // An empty string for either file means leaving the restored fixture in place, so a row can
    // spoil the version or the model information alone.
    const auto installed = [&](const std::string& version, const std::string& info) {
        return [&, version, info](Appliance& a) {
            a.WriteFile(versionPath, kivo::sim::VersionFileText(PackageKeys()));
            if (!version.empty()) a.WriteFile("/etc.defaults/VERSION", version);
            if (!info.empty()) a.WriteFile("/etc.defaults/kivoinfo.conf", info);
        };
    };
    // The same overlong name is refused in both places, with 9 when it is the package's and 8 when
    // it is the installed system's.
    const std::string bigUnique(33, 'k');
    // The sizes come from 722862 sectors / 2 = 361431 KB. An exact fit passes: 351191 + 10240 =
    // 361431, and one KB more is refused. Packages of 40000 KB need 80000 KB where the volume has
    // 65536; 80000 / 1024 is 78.1, reported as 79.00. The KOS number is major times 100 plus
    // minor, so 3.99 gives 399.
    const Case cases[] = {
        // 7: the package's VERSION file.
        {"VERSION missing", [&](Appliance& a) { a.Remove(versionPath); }, 7,
         "the file [" + versionPath + "]"},
        {"VERSION empty", [&](Appliance& a) { a.WriteFile(versionPath, ""); }, 7,
         "the file [" + versionPath + "]"},
        {"VERSION a directory",
         [&](Appliance& a) {
             // The file has to go first, since a directory cannot be created under a name that is
             // taken.
             a.Remove(versionPath);
             a.MakeDirectories(versionPath);
         },
         7, "the file [" + versionPath + "]"},
        {"VERSION not readable by its owner",
         [&](Appliance& a) {
             // Removed first so that the file is created anew with mode 0044: group and others may
             // read it, its owner may not.
             a.Remove(versionPath);
             a.WriteFile(versionPath, kivo::sim::VersionFileText(PackageKeys()), 0044);
         },
         7, "the file [" + versionPath + "]"},
        {"empty buildnumber", package(Set(PackageKeys(), "buildnumber", "")), 7,
         "bad buildnumber or version of patch in [" + versionPath + "]: , 4, 0"},
        {"indexdbextractsize missing", package(Drop(PackageKeys(), "indexdbextractsize")), 7,
         "Fail to get indexdb size"},
        // 9: the package's model.
        {"unique missing", package(Drop(PackageKeys(), "unique")), 9, ""},
        {"unique of 33 characters", package(Set(PackageKeys(), "unique", bigUnique)), 9, ""},
        // 16: the system partition (extractsize + 10240 KB against 361431 KB).
        {"extractsize 300000 fits the grown partition",
         package(Set(PackageKeys(), "extractsize", "300000")), 0,
         "orgBuildNumber = 1000, newBuildNumber=1001"},
        {"extractsize 351191 is the most that fits",
         package(Set(PackageKeys(), "extractsize", "351191")), 0, "orgBuildNumber"},
        {"extractsize 351192 does not fit", package(Set(PackageKeys(), "extractsize", "351192")),
         16, "System Partition is not sufficient. (361431 < 361432)", kSystemVolumeMessage},
        // 16: the data volume (64 MiB /volume1).
        {"packages need twice their size",
         package(Set(PackageKeys(), "packageextractsize", "40000")), 16,
         "[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
         "Insufficient capacity for update. Please make sure the volume has at least 79.00 MB "
         "available."},
        // 6 and 8: the installed system.
        {"installed VERSION without majorversion",
         installed("minorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"1000\"\n", ""), 6,
         "fail to read major version in ///etc.defaults/VERSION"},
        {"installed build 0", installed(InstalledVersion("4", "0", "0"), ""), 6,
         "bad buildnumber or version of system in [/]: 0, 4, 0"},
        {"installed unique missing", installed("", "supportraid=\"no\"\n"), 8,
         "fail to read company in ///etc.defaults/kivoinfo.conf"},
        {"installed unique of 33 characters", installed("", InstalledInfo(bigUnique)), 8,
         "fail to read company in ///etc.defaults/kivoinfo.conf"},
        // 10, 12, 13, 20: the rules.
        {"same build", package(Set(PackageKeys(), "buildnumber", "1000")), 10,
         "orgBuildNumber = 1000, newBuildNumber=1000"},
        {"another model", package(Set(PackageKeys(), "unique", "kivo_ppc_nas4300")), 12,
         "Org Unique = [kivo_ppc_nas4200], New Unique=[kivo_ppc_nas4300]"},
        {"model differing in letter case only",
         package(Set(PackageKeys(), "unique", "KIVO_PPC_NAS4200")), 0, "orgBuildNumber"},
        {"package major version 1", package(Set(PackageKeys(), "majorversion", "1")), 13,
         "orgMajorVersion=4, patch version: 1"},
        {"installed KOS 2.0", installed(InstalledVersion("2", "0", "900"), ""), 20,
         "orgKOSVersion=200", "Please upgrade to KOS 2.2 first."},
        {"installed KOS 2.1", installed(InstalledVersion("2", "1", "900"), ""), 20,
         "orgKOSVersion=201", "Please upgrade to KOS 4.0 first."},
        {"installed KOS 3.99", installed(InstalledVersion("3", "99", "900"), ""), 20,
         "orgKOSVersion=399", "Please upgrade to KOS 4.0 first."},
        {"minor version 105", package(Set(PackageKeys(), "minorversion", "105")), 0,
         "orgBuildNumber"},
    };
    // The row with minor version 105 must stay last, because the check after the loop reads the
    // update log that the last run left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        appliance.WriteFile("/etc.defaults/VERSION", fixtureVersion);
        appliance.WriteFile("/etc.defaults/kivoinfo.conf", fixtureInfo);
        // An earlier row may have left a directory or an unreadable file here, so the path is
        // cleared before the normal VERSION is written.
        appliance.Remove(versionPath);
        appliance.WriteFile(versionPath, kivo::sim::VersionFileText(PackageKeys()));
        // Without this the version line expected of a passing row could come from a run before it.
        appliance.Remove("/var/log/kivoupdate.log");
        c.prepare(appliance);
        const Outcome outcome = RunUpdater(appliance, {std::string(kPackageDir) + "/updater"});
        // The rows for error 9 name no log line, so they are judged by their status and progress
        // record alone.
        if (!c.line.empty()) {
            EXPECT_TRUE(outcome.Logged(c.line)) << outcome.Describe();
        }
        // A row without a hint requires that no message was written at all, which catches a
        // refusal that shows the user a hint belonging to another error.
        EXPECT_EQ(outcome.message, c.message.empty() ? "" : MessageFile(c.message));
        // The same number must appear in three places: the exit status, the final record (16 gives
        // "A:-16:") and the system log.
        if (c.status != 0) {
            EXPECT_EQ(outcome.result.status, c.status) << outcome.Describe();
            EXPECT_EQ(outcome.progress, "A:-" + std::to_string(c.status) + ":");
            EXPECT_TRUE(outcome.Logged("fail to analyze, error = " + std::to_string(c.status)))
                << outcome.Describe();
        } else {
            // Past the analysis: the versions are in the update log, whatever comes later.
            EXPECT_FALSE(outcome.Logged("fail to analyze")) << outcome.Describe();
            EXPECT_THAT(outcome.updateLog, HasSubstr("\tUpgrade from version 4.0.0.1000 to "
                                                     "version 4."));
        }
        // Holds after refusals as well as passes: in normal mode the analysis must not leave the
        // disk's system mounted.
        EXPECT_FALSE(Mounted(appliance, "/tmpRoot"));
    }
    // The minor version is read as written; only the version number drops the hundreds.
    EXPECT_THAT(appliance.ReadFile("/var/log/kivoupdate.log"),
                HasSubstr("Upgrade from version 4.0.0.1000 to version 4.105.0.1001"));

    // -d on a normally booted appliance is refused without mounting anything.
    const Outcome disk =
        RunUpdater(appliance, {std::string(kPackageDir) + "/updater", "-d", kPackageDir});
    // The refusal comes from the parameters and not from a stage, so there is no stage number; 255
    // is -1 as an exit status.
    EXPECT_EQ(disk.result.status, 255) << disk.Describe();
    EXPECT_TRUE(disk.Logged("Bad parameters: is network install: 0")) << disk.Describe();
    EXPECT_FALSE(appliance.Exists("/tmpRoot"));
}

// The same package refused when partition 3 starts at sector 1333331: partition 1 keeps its
// 530082 sectors (265041 KB).
TEST(Capacity, SystemPartitionThatCannotGrowCountsWithItsOwnSize) {
    // Partition 1 stays at 530082 / 2 = 265041 KB here. The package needs 300000 + 10240 = 310240
    // KB and is refused, although the same extractsize passes in the Gate test, where the
    // partition can grow to 361431 KB.
    SKIP_WITHOUT_REAL_ROOT();
    ApplianceOptions options;
    DiskSpec disk = kivo::sim::StandardDisk();
    // The index is the position in the list of partitions, not the partition's number: the second
    // entry of the standard disk is partition 3.
    disk.partitions[1].startSector = 1333331;
    options.disk = disk;
    Appliance appliance(options);
    WritePackage(appliance, kPackageDir, Set(PackageKeys(), "extractsize", "300000"));
    const Outcome outcome = RunUpdater(appliance, {std::string(kPackageDir) + "/updater"});
    EXPECT_EQ(outcome.result.status, 16) << outcome.Describe();
    EXPECT_TRUE(outcome.Logged("System Partition is not resizeable. (1333331)"))
        << outcome.Describe();
    EXPECT_TRUE(outcome.Logged("System Partition is not sufficient. (265041 < 310240)"))
        << outcome.Describe();
    EXPECT_EQ(outcome.message, MessageFile(kSystemVolumeMessage));
}

// A RAID model: the system partition is /dev/md0 (300 MiB = 307200 KB), and the partition tool
// is never run (a recording stand-in takes its place).
ApplianceOptions RaidModel(std::vector<VolumeSpec> volumes = {VolumeSpec{"/volume1"}}) {
    // Also serves tests that are not about RAID: with the system partition's size taken from
    // /dev/md0 they pass the room check without needing a partitioned disk.
    ApplianceOptions options;
    options.volumes = std::move(volumes);
    // 300 MiB is 314572800 bytes, the 307200 KB that the expected log lines name.
    options.raidDeviceBytes = 300ull << 20;
    options.files["/etc.defaults/kivoinfo.conf"] = InstalledInfo("kivo_ppc_nas4200", true);
    // Each call would add its arguments to a file, so a single call during any run is enough to
    // leave evidence.
    options.files["/sbin/sfdisk"] = "#!/bin/sh\necho \"$@\" >> /tmp/sfdisk.calls\nexit 1\n";
    return options;
}

TEST(Capacity, RaidModelReadsTheSizeOfMd0AndNeverRunsThePartitionTool) {
    SKIP_WITHOUT_REAL_ROOT();
    Appliance appliance(RaidModel());
    // The script has to be executable for the last check to mean something: if it could not start,
    // a call would leave no file and go unnoticed.
    appliance.Run({"/bin/chmod", "755", "/sbin/sfdisk"});
    WritePackage(appliance, kPackageDir, PackageKeys());
    // Again the fit is inclusive: 296960 + 10240 = 307200 KB is exactly the size of the device,
    // and one KB more makes 307201 and error 16.
    const struct {
        const char* extractSize;
        int status;
        const char* line;
    } cases[] = {
        {"296960", 0, "orgBuildNumber = 1000, newBuildNumber=1001"},
        {"296961", 16, "System Partition is not sufficient. (307200 < 307201)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extractSize);
        appliance.WriteFile(
            std::string(kPackageDir) + "/VERSION",
            kivo::sim::VersionFileText(Set(PackageKeys(), "extractsize", c.extractSize)));
        const Outcome outcome = RunUpdater(appliance, {std::string(kPackageDir) + "/updater"});
        EXPECT_TRUE(outcome.Logged(c.line)) << outcome.Describe();
        // Status 0 in the table means that the analysis passes. What the later stages return is
        // not checked, so such a row only requires that no analysis failure was logged.
        if (c.status != 0) {
            EXPECT_EQ(outcome.result.status, c.status) << outcome.Describe();
        } else {
            EXPECT_FALSE(outcome.Logged("fail to analyze")) << outcome.Describe();
        }
    }
    // Checked once after both rows, since the recording file would survive from either run.
    EXPECT_FALSE(appliance.Exists("/tmp/sfdisk.calls"));
}

TEST(Capacity, OnlyReadWriteInternalVolumesCountForThePackages) {
    SKIP_WITHOUT_REAL_ROOT();
    // In the second row 1000 KB of packages need 2000 KB. The read-only /volume1 would have had 64
    // MiB, but only /volume2 with 1024 KB counts, so the package is refused and 2000 / 1024 is
    // rounded up to 2.00 MB. In the third row 3072 KB are enough. In the first row even an
    // enormous package passes, as there is no internal volume to measure.
    const struct {
        const char* name;
        std::vector<VolumeSpec> volumes;
        const char* packageSize;
        int status;
        std::string message;
        const char* line;
    } cases[] = {
        {"no internal volume at all",
         {VolumeSpec{"/volumeUSB1"}, VolumeSpec{"/volumeSATA1"}},
         "100000000",
         0,
         "",
         "CheckPackageSize, err=0"},
        {"read-only /volume1 is not considered",
         {VolumeSpec{"/volumeUSB1"}, VolumeSpec{"/volume1", 64ull << 20, 0755, true},
          VolumeSpec{"/volume2", 1ull << 20}},
         "1000",
         16,
         "Insufficient capacity for update. Please make sure the volume has at least 2.00 MB "
         "available.",
         "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"},
        {"a writable volume with room",
         {VolumeSpec{"/volumeUSB1"}, VolumeSpec{"/volume2", 3ull << 20}},
         "1000",
         0,
         "",
         "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The volumes are fixed when the appliance is built, so each row needs one of its own.
        Appliance appliance(RaidModel(c.volumes));
        // The package sits on the USB volume, which never counts.
        const std::string dir = "/volumeUSB1/upd@te";
        WritePackage(appliance, dir, Set(PackageKeys(), "packageextractsize", c.packageSize));
        const Outcome outcome = RunUpdater(appliance, {dir + "/updater", "-v", "/volumeUSB1"});
        EXPECT_TRUE(outcome.Logged(c.line)) << outcome.Describe();
        EXPECT_EQ(outcome.message, c.message.empty() ? "" : MessageFile(c.message));
        if (c.status != 0) {
            EXPECT_EQ(outcome.result.status, c.status) << outcome.Describe();
        } else {
            EXPECT_FALSE(outcome.Logged("fail to analyze")) << outcome.Describe();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Network-install mode: the disk's system is mounted at /tmpRoot and compared.

// Puts the files on the disk's system partition (or, with none, empties it).
void SetDiskSystem(Appliance& appliance, const std::optional<std::string>& version) {
    // The script stops at its first failing step. It removes the old system files in every case,
    // so a row never sees what the row before it put on the disk.
    std::string script =
        "set -e; /bin/mkdir -p /mnt/disk; /bin/mount /dev/hda1 /mnt/disk; "
        "/bin/rm -rf /mnt/disk/etc.defaults; ";
    // The files are first written inside the appliance and then copied by the script, since the
    // partition is mounted only while the script runs. Without a version the partition stays a
    // valid file system with no installed system on it.
    if (version) {
        appliance.WriteFile("/tmp/disk-version", *version);
        appliance.WriteFile("/tmp/disk-info", InstalledInfo("kivo_ppc_nas4200"));
        script +=
            "/bin/mkdir -p /mnt/disk/etc.defaults; "
            "/bin/cp /tmp/disk-version /mnt/disk/etc.defaults/VERSION; "
            "/bin/cp /tmp/disk-info /mnt/disk/etc.defaults/kivoinfo.conf; ";
    }
    // The partition must be free again before the updater runs, because the updater mounts it
    // itself and the tests check what it does then.
    script += "/bin/umount /mnt/disk";
    const RunResult result = appliance.Shell(script);
    // A failure here ends this helper and not the test that called it; it is still reported as a
    // failure of that test.
    ASSERT_EQ(result.status, 0) << result.Describe();
}

TEST(NetworkInstall, TheDisksSystemMayBeReplacedByTheSameBuildButNotByAnOlderOne) {
    // The disk's build may equal the package's: 1001 against 1001 passes here, while a normally
    // booted system refuses the same build with 10. A newer build on the disk is still refused,
    // and a disk without a system passes, although the unreadable model is logged.
    SKIP_WITHOUT_REAL_ROOT();
    ApplianceOptions options;
    options.networkInstall = true;
    options.disk = kivo::sim::StandardDisk();
    Appliance appliance(options);
    WritePackage(appliance, kPackageDir, PackageKeys());
    const std::string updater = std::string(kPackageDir) + "/updater";
    // A status of -1 marks an update that passes the analysis and whose exit status is then not
    // checked. With -d the run ends after the checks, so those rows state the exact exit status.
    const struct {
        const char* name;
        std::optional<std::string> diskVersion;
        std::vector<std::string> argv;
        int status;
        const char* line;
    } cases[] = {
        {"update, same build on the disk",
         InstalledVersion("4", "0", "1001"),
         {updater},
         -1,
         "orgBuildNumber = 1001, newBuildNumber=1001"},
        {"update, newer build on the disk",
         InstalledVersion("4", "0", "1002"),
         {updater},
         10,
         "orgBuildNumber = 1002, newBuildNumber=1001"},
        {"update, blank disk",
         std::nullopt,
         {updater},
         -1,
         "fail to read company in /tmpRoot//etc.defaults/kivoinfo.conf"},
        // A network install replaces a disk system older than KOS 4.0 without complaint.
        {"update, KOS 2.0 on the disk",
         InstalledVersion("2", "0", "900"),
         {updater},
         -1,
         "orgBuildNumber = 900, newBuildNumber=1001"},
        {"-d, same build",
         InstalledVersion("4", "0", "1001"),
         {updater, "-d", kPackageDir},
         0,
         "orgBuildNumber = 1001, newBuildNumber=1001"},
        {"-d, newer build",
         InstalledVersion("4", "0", "1002"),
         {updater, "-d", kPackageDir},
         10,
         "orgBuildNumber = 1002, newBuildNumber=1001"},
        {"-d, blank disk",
         std::nullopt,
         {updater, "-d", kPackageDir},
         0,
         "fail to read company in /tmpRoot//etc.defaults/kivoinfo.conf"},
        {"-d, package without VERSION",
         InstalledVersion("4", "0", "1000"),
         {updater, "-d", "/volume1"},
         7,
         "the file [/volume1/VERSION]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the disk for each row; the package directory stays the same throughout.
        SetDiskSystem(appliance, c.diskVersion);
        const Outcome outcome = RunUpdater(appliance, c.argv);
        EXPECT_TRUE(outcome.Logged(c.line)) << outcome.Describe();
        if (c.status >= 0) {
            EXPECT_EQ(outcome.result.status, c.status) << outcome.Describe();
        } else {
            EXPECT_FALSE(outcome.Logged("fail to analyze")) << outcome.Describe();
        }
        // The mount must be gone after each outcome, refusals included, or the next row could not
        // start from an unmounted disk.
        EXPECT_FALSE(Mounted(appliance, "/tmpRoot")) << c.name;
    }

    // Mounted already: not mounted again, and still unmounted at the end.
    SetDiskSystem(appliance, InstalledVersion("4", "0", "1000"));
    ASSERT_EQ(appliance.Shell("/bin/mount /dev/hda1 /tmpRoot").status, 0);
    // The partition was mounted by the test this time, and the updater has to accept that mount
    // and carry on with its comparison instead of failing.
    const Outcome again = RunUpdater(appliance, {updater, "-d", kPackageDir});
    EXPECT_EQ(again.result.status, 0) << again.Describe();
    EXPECT_TRUE(again.Logged("already mounted. dev=/dev/hda1, path=/tmpRoot")) << again.Describe();
    EXPECT_FALSE(Mounted(appliance, "/tmpRoot"));

    // A system partition that cannot be mounted: 5 in both modes.
    ASSERT_EQ(appliance.Shell("/bin/dd if=/dev/zero of=/dev/hda1 bs=4096 count=16").status, 0);
    // The 16 blocks of 4096 zeros written above cover the first 64 KiB of the partition and with
    // them the start of its file system, so mounting fails from here on. This destroys the disk
    // for this appliance; a check that needs its system has to come earlier.
    for (const auto& argv : {std::vector<std::string>{updater},
                             std::vector<std::string>{updater, "-d", kPackageDir}}) {
        const Outcome outcome = RunUpdater(appliance, argv);
        EXPECT_EQ(outcome.result.status, 5) << outcome.Describe();
        EXPECT_TRUE(
            outcome.Logged("mount root partition failed. devPath=/dev/hda1, "
                           "path=/tmpRoot"))
            << outcome.Describe();
        EXPECT_TRUE(outcome.Logged("fail to mount root partition at /tmpRoot"))
            << outcome.Describe();
        EXPECT_FALSE(Mounted(appliance, "/tmpRoot"));
    }
}

// ---------------------------------------------------------------------------------------------
// Staging and image backup, through the real sequence with stand-ins for the flash stages.

std::vector<std::string> TraceLines(Appliance& appliance) {
    // Returns what the stage runner recorded, in the order in which the stages ran. With no trace
    // file the list is empty, so a test that expects certain stages fails on its own comparison.
    std::vector<std::string> lines;
    if (!appliance.Exists("/tmp/stage-runner.trace")) return lines;
    std::istringstream trace(appliance.ReadFile("/tmp/stage-runner.trace"));
    for (std::string line; std::getline(trace, line);) lines.push_back(line);
    return lines;
}

// A small package with recognisable contents. It leaves the updater out because BuildStagedPackage
// puts the stage runner in that place.
kivo::sim::PackageSpec StagedPackage() {
    kivo::sim::PackageSpec spec;
    spec.withUpdater = false;
    // The two sizes differ so that the listing of the image folder shows which image is which;
    // they return there as "zImage 300000" and "rd.bin 200000".
    spec.images = {{"zImage", std::vector<std::uint8_t>(300000, 0x5A)},
                   {"rd.bin", std::vector<std::uint8_t>(200000, 0xA5)}};
    spec.hda1 = "system archive of build 1001\n";
    spec.packages = {{"app.spk", "application package\n"}};
    spec.indexdb = "index database\n";
    return spec;
}

void BuildStagedPackage(Appliance& appliance, const std::string& dir,
                        const kivo::sim::PackageSpec& spec) {
    // The stage runner goes in under the name "updater" after the package has been built, so the
    // tests start it just as they would the shipped program.
    kivo::sim::BuildPackage(appliance, dir, spec);
    appliance.InstallProgram(KIVO_STAGE_RUNNER, dir + "/updater");
}

// The files of the image folder on the disk's system partition, as "name size" lines.
std::string ImageFolder(Appliance& appliance) {
    // The unmount follows a semicolon and not "&&", so it is tried even when the listing fails.
    // The status checked below is therefore that of the unmount; a folder that cannot be listed
    // shows up as empty or short output. The shell expands "*" in sorted order, capitals first,
    // which fixes the order of the lines.
    const RunResult listing = appliance.Shell(
        "/bin/mkdir -p /mnt/disk && /bin/mount /dev/hda1 /mnt/disk && "
        "(cd /mnt/disk/.kivo/patch && /bin/stat -c '%n %s' *); /bin/umount /mnt/disk");
    EXPECT_EQ(listing.status, 0) << listing.Describe();
    return listing.out;
}

TEST(Staging, ArchivesGoToTheVolumeAndBootFilesToTheDisk) {
    SKIP_WITHOUT_REAL_ROOT();
    ApplianceOptions options;
    options.disk = kivo::sim::StandardDisk();
    Appliance appliance(options);
    BuildStagedPackage(appliance, kPackageDir, StagedPackage());
    // Reads a size as stat prints it, with the newline at the end, which is why the expected
    // listing below adds none after these two values.
    const auto sizeOf = [&](const char* name) {
        return appliance.Run({"/bin/stat", "-c", "%s", std::string(kPackageDir) + "/" + name}).out;
    };
    // Both sizes must be taken before the update. They depend on the built program and the
    // generated VERSION, so they cannot be written as constants.
    const std::string updaterSize = sizeOf("updater");
    const std::string versionSize = sizeOf("VERSION");

    const Outcome outcome = RunUpdater(appliance, {std::string(kPackageDir) + "/updater"});
    ASSERT_EQ(outcome.result.status, 0) << outcome.Describe();
    EXPECT_EQ(outcome.progress, "R:0:");
    // Without -x the archive is only renamed, not unpacked, so the content must arrive unchanged.
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgrade.tar.gz"), "system archive of build 1001\n");
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgradePackages/app.spk"), "application package\n");
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgradeIndexdb.tgz"), "index database\n");
    // The package gives its archives up: they are moved and not copied, so the volume does not
    // have to hold them twice.
    for (const char* moved : {"hda1.tgz", "packages", "indexdb.tgz"}) {
        EXPECT_FALSE(appliance.Exists(std::string(kPackageDir) + "/" + moved)) << moved;
    }
    EXPECT_TRUE(outcome.Logged("Move hda1.tgz to KivoUpgrade.tar.gz"));
    // Staging wrote C, 70 before the image backup started; the backup directory is gone.
    EXPECT_THAT(TraceLines(appliance),
                ::testing::ElementsAre("backup", HasSubstr("patch "), "image progress=C:70:"));
    EXPECT_FALSE(appliance.Exists(std::string(kPackageDir) + "/b@ckup"));

    EXPECT_TRUE(
        outcome.Logged("successfully backup image for System Migration in path "
                       "(/tmpRoot/.kivo/patch)."))
        << outcome.Describe();
    EXPECT_FALSE(Mounted(appliance, "/tmpRoot"));
    // The complete listing is compared, so the check also fails on any further file in the folder.
    // The archives that went to the data volume do not belong here.
    EXPECT_EQ(ImageFolder(appliance), "VERSION " + versionSize + "rd.bin 200000\nupdater " +
                                          updaterSize + "zImage 300000\n");
}

// A package set that cannot be copied to the data volume (a FIFO among the packages, the package
// on another volume) is logged and leaves nothing on the data volume; the update succeeds.
TEST(Staging, FailedPackagesMoveStillSucceeds) {
    SKIP_WITHOUT_REAL_ROOT();
    // The two volumes are separate file systems, so moving the packages means copying them; within
    // one volume a rename would succeed in spite of the FIFO.
    Appliance appliance(RaidModel({VolumeSpec{"/volume1"}, VolumeSpec{"/volumeUSB1"}}));
    const std::string dir = "/volumeUSB1/upd@te";
    BuildStagedPackage(appliance, dir, StagedPackage());
    // Added after the package has been built, next to app.spk, so that the copy meets something it
    // cannot carry over.
    ASSERT_EQ(appliance.Run({"/bin/mkfifo", dir + "/packages/pipe"}).status, 0);
    const Outcome outcome = RunUpdater(appliance, {dir + "/updater", "-v", "/volume1"});
    EXPECT_EQ(outcome.result.status, 0) << outcome.Describe();
    EXPECT_EQ(outcome.progress, "R:0:");
    EXPECT_TRUE(outcome.Logged("mv packages to /volume1/KivoUpgradePackages fail."))
        << outcome.Describe();
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgrade.tar.gz"), "system archive of build 1001\n");
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgradeIndexdb.tgz"), "index database\n");
    // Lists hidden names too, so a temporary directory left by the broken copy would be seen. The
    // other two archives are staged all the same.
    EXPECT_EQ(appliance.Shell("/bin/ls -a /volume1").out,
              ".\n..\nKivoUpgrade.tar.gz\nKivoUpgradeIndexdb.tgz\n");
    // The source must survive a move that failed; otherwise the application package would be lost
    // in both places.
    EXPECT_EQ(appliance.ReadFile(dir + "/packages/app.spk"), "application package\n");
    EXPECT_THAT(TraceLines(appliance), ::testing::Not(::testing::Contains("rollback")));
}

TEST(Staging, FailedSystemArchiveMoveRollsBackAndRemovesWhatWasStaged) {
    SKIP_WITHOUT_REAL_ROOT();
    // The archive does not fit the 1 MiB volume it is staged on; the package is elsewhere.
    Appliance appliance(RaidModel({VolumeSpec{"/volume1", 1ull << 20}, VolumeSpec{"/volumeUSB1"}}));
    // The archive has 3 MiB against a volume of 1 MiB. A declared package size of 0 lets the room
    // check pass, so the run fails while staging, which is the stage under test, and not with 16
    // in the analysis.
    kivo::sim::PackageSpec spec = StagedPackage();
    spec.hda1 = std::string(3u << 20, 'h');
    spec.version = Set(PackageKeys(), "packageextractsize", "0");
    const std::string dir = "/volumeUSB1/upd@te";
    BuildStagedPackage(appliance, dir, spec);
    // Remains of an earlier update. They must be gone as well in the end, so that the volume does
    // not offer an old archive after a failed update.
    appliance.WriteFile("/volume1/KivoUpgrade.tar", "stale unpacked archive\n");
    appliance.MakeDirectories("/volume1/KivoUpgradePackages/old.spk");

    const Outcome outcome = RunUpdater(appliance, {dir + "/updater", "-v", "/volume1"});
    EXPECT_EQ(outcome.result.status, 26) << outcome.Describe();
    // The letter is that of the stage that failed, C for staging, where a refusal by the analysis
    // would show A.
    EXPECT_EQ(outcome.progress, "C:-26:");
    EXPECT_TRUE(
        outcome.Logged("UPDTExecute(/bin/mv -f '/volumeUSB1/upd@te/hda1.tgz' "
                       "'/volume1/KivoUpgrade.tar.gz') fail."))
        << outcome.Describe();
    for (const char* staged : {"KivoUpgrade.tar", "KivoUpgrade.tar.gz", "KivoUpgradePackages"}) {
        EXPECT_FALSE(appliance.Exists(std::string("/volume1/") + staged)) << staged;
    }
    // The flash stages ran before staging and are undone by the rollback; no "image" entry means
    // that the image backup was not reached.
    EXPECT_THAT(TraceLines(appliance),
                ::testing::ElementsAre("backup", HasSubstr("patch "), "rollback"));
    EXPECT_FALSE(appliance.Exists(dir + "/b@ckup"));
    // The archive could not be moved, so it is still in the package.
    EXPECT_TRUE(appliance.Exists(dir + "/hda1.tgz"));
    EXPECT_FALSE(outcome.Logged("backup image")) << outcome.Describe();
    EXPECT_THAT(outcome.updateLog, HasSubstr("Failed to accomplish the update! (errno = 26)"));
}

TEST(Staging, ImageBackupWithoutRoomLeavesTheImageFolderAsItWas) {
    SKIP_WITHOUT_REAL_ROOT();
    // RAID model (system room from /dev/md0) with a small ext4 system partition on the disk.
    ApplianceOptions options = RaidModel();
    DiskSpec disk;
    PartitionSpec system;
    // 8192 sectors of 512 bytes are 4 MiB, too little for the 6 MiB kernel set below. The existing
    // file stands for an earlier backup.
    system.sectors = 8192;  // 4 MiB
    system.ext4Files = std::map<std::string, std::string>{{"/.kivo/patch/zImage", "old kernel\n"}};
    disk.partitions = {system};
    options.disk = disk;
    Appliance appliance(options);
    kivo::sim::PackageSpec spec = StagedPackage();
    spec.images["zImage"] = std::vector<std::uint8_t>(6u << 20, 0x11);
    BuildStagedPackage(appliance, kPackageDir, spec);

    const Outcome outcome = RunUpdater(appliance, {std::string(kPackageDir) + "/updater"});
    EXPECT_EQ(outcome.result.status, 0) << outcome.Describe();  // the backup's result is ignored
    // The two lines are kept in the order of logging, because the order is part of the
    // expectation: first the bare statement, then the one that names the image backup.
    std::vector<std::string> order;
    for (const auto& line : outcome.log) {
        if (line.find("not enough space") != std::string::npos) order.push_back(line);
    }
    ASSERT_EQ(order.size(), 2u) << outcome.Describe();
    EXPECT_THAT(order[0], ::testing::EndsWith(" not enough space."));
    EXPECT_THAT(order[1], ::testing::EndsWith(" not enough space for backup kivo image."));
    EXPECT_FALSE(Mounted(appliance, "/tmpRoot"));
    // The old file is still there with its 11 bytes ("old kernel" and a newline) and nothing was
    // added beside it, so the room is checked before anything in the folder is replaced.
    EXPECT_EQ(ImageFolder(appliance), "zImage 11\n");
}

// ---------------------------------------------------------------------------------------------
// A whole update in the default mode with the shipped updater: checks, flash, staging, image.

struct FullUpdate {
    // Sets up an appliance that runs build 1000, with its flash and disk, and the matching package
    // of build 1001, so that an update is due. The package is only described here: each test
    // adapts it and then writes it to the volume of its choice.
    Appliance appliance;
    kivo::sim::PackageSpec spec;
    // Static because it is called while the members are still being initialised, when there is no
    // complete object to use yet.
    static ApplianceOptions Options(std::vector<VolumeSpec> volumes,
                                    const std::string& memoryCgroup) {
        ApplianceOptions options;
        options.volumes = std::move(volumes);
        options.memoryCgroup = memoryCgroup;
        kivo::sim::Install(options, kivo::sim::StandardRelease(kivo::sim::Board::Normal, 1000));
        options.disk = kivo::sim::StandardDisk();
        return options;
    }
    explicit FullUpdate(std::vector<VolumeSpec> volumes = {VolumeSpec{"/volume1"}},
                        const std::string& memoryCgroup = "")
        : appliance(Options(std::move(volumes), memoryCgroup)),
          spec(kivo::sim::PackageOf(kivo::sim::StandardRelease(kivo::sim::Board::Normal, 1001))) {
        spec.packages = {{"app.spk", "application package\n"}};
        spec.indexdb = "index database\n";
    }
    // The reference points into the table passed in, so with a temporary table it may be used only
    // within the same expression. A name that is not found throws, which fails the test there
    // instead of comparing against an empty record.
    [[nodiscard]] const kivo::sim::FisEntry& Record(const std::vector<kivo::sim::FisEntry>& table,
                                                    const std::string& name) const {
        for (const auto& entry : table) {
            if (entry.name == name) return entry;
        }
        throw std::runtime_error("no FIS record " + name);
    }
};

TEST(Update, DefaultModeChecksWritesTheFlashStagesAndBacksUpTheImage) {
    SKIP_WITHOUT_REAL_ROOT();
    FullUpdate update;
    Appliance& appliance = update.appliance;
    kivo::sim::BuildPackage(appliance, kPackageDir, update.spec);
    const auto& zImage = update.spec.images.at("zImage");
    // zImage is mtd1 on the normal board.
    const auto holdsNewKernel = [&] {
        // The flash partition may be larger than the image, so only its beginning is compared. The
        // size test comes first because std::equal reads as many bytes from the partition as the
        // image has.
        const auto contents = appliance.Flash().Contents("mtd1");
        return contents.size() >= zImage.size() &&
               std::equal(zImage.begin(), zImage.end(), contents.begin());
    };
    // If the old kernel already matched the new one, the same check after the update would prove
    // nothing.
    ASSERT_FALSE(holdsNewKernel());

    const Outcome outcome = RunUpdater(appliance, {std::string(kPackageDir) + "/updater"});
    ASSERT_EQ(outcome.result.status, 0) << outcome.Describe();
    EXPECT_EQ(outcome.progress, "R:0:");
    EXPECT_THAT(outcome.updateLog,
                HasSubstr("\tUpgrade from version 4.0.0.1000 to version 4.0.0.1001\n"));
    EXPECT_THAT(outcome.updateLog, HasSubstr("Congratulation!! The update has been completed!!"));
    // The directory record must carry the new length too; the kernel's bytes alone would not show
    // that the record was updated.
    EXPECT_EQ(update.Record(appliance.Flash().FisTable(), "zImage").dataLength, zImage.size());
    EXPECT_TRUE(holdsNewKernel());
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgrade.tar.gz"), *update.spec.hda1);
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgradePackages/app.spk"), "application package\n");
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgradeIndexdb.tgz"), "index database\n");
    EXPECT_FALSE(appliance.Exists(std::string(kPackageDir) + "/b@ckup"));
    EXPECT_FALSE(Mounted(appliance, "/tmpRoot"));
    const std::string folder = ImageFolder(appliance);
    // The folder is checked line by line and not as a whole, with the sizes taken from the
    // package, because the release decides what the images contain.
    EXPECT_THAT(folder, HasSubstr("zImage " + std::to_string(zImage.size()) + "\n"));
    EXPECT_THAT(folder, HasSubstr("rd.bin " +
                                  std::to_string(update.spec.images.at("rd.bin").size()) + "\n"));
    EXPECT_THAT(folder, HasSubstr("updater "));
    EXPECT_THAT(folder, HasSubstr("VERSION "));
}

// The whole update inside a memory cgroup of 64 MiB, as a small board gives the updater beside
// the services that are still up: the updater, everything it starts, the page cache of what they
// read and write and the backup on the memory volume count against the limit. The updater joins
// the cgroup as it starts; the rest of the appliance stays outside.
TEST(Update, CompletesInsideA64MiBMemoryCgroup) {
    SKIP_WITHOUT_REAL_ROOT();
    std::string why;
    const auto cgroup = kivo::sim::MemoryCgroup::Create(64ull << 20, why);
    // A host that cannot provide the cgroup skips the test and gives the reason; nothing about the
    // updater could be learned there.
    if (!cgroup) GTEST_SKIP() << why;
    // The cgroup object is declared before the appliance and so outlives it.
    FullUpdate update({VolumeSpec{"/volume1"}}, cgroup->Path());
    Appliance& appliance = update.appliance;
    kivo::sim::BuildPackage(appliance, kPackageDir, update.spec);

    // Writing 0 to cgroup.procs moves the writing process itself, here the shell. The exec then
    // keeps that process, so the updater is inside from its first instruction and its children are
    // born there.
    const Outcome outcome = RunUpdater(appliance, {"/bin/sh", "-c",
                                                   "echo 0 > /.sim/cgroup/cgroup.procs && exec " +
                                                       std::string(kPackageDir) + "/updater"});
    // Printed on success as well, so that the peak shows how much of the 64 MiB is left before the
    // limit is reached.
    std::printf(
        "update in a 64 MiB memory cgroup: exit status %d, final record %s, cgroup peak "
        "%.1f MiB, %llu killed for want of memory\n",
        outcome.result.status, outcome.progress.c_str(), cgroup->PeakBytes() / 1048576.0,
        static_cast<unsigned long long>(cgroup->OomKills()));
    ASSERT_EQ(outcome.result.status, 0) << outcome.Describe();
    EXPECT_EQ(outcome.progress, "R:0:");
    // Checked apart from the exit status, since the kernel may kill a child whose failure the
    // updater does not pass on.
    EXPECT_EQ(cgroup->OomKills(), 0u);
    EXPECT_GT(cgroup->PeakBytes(), 0u);  // it ran inside
    EXPECT_THAT(outcome.updateLog, HasSubstr("Congratulation!! The update has been completed!!"));
    EXPECT_EQ(appliance.ReadFile("/volume1/KivoUpgrade.tar.gz"), *update.spec.hda1);
    EXPECT_FALSE(appliance.Exists(std::string(kPackageDir) + "/b@ckup"));
}

TEST(Update, FailedStagingRollsTheFlashBack) {
    SKIP_WITHOUT_REAL_ROOT();
    // The system archive does not fit the 1 MiB volume it is staged on.
    FullUpdate update({VolumeSpec{"/volume1", 1ull << 20}, VolumeSpec{"/volumeUSB1"}});
    Appliance& appliance = update.appliance;
    // As in the staging test, 3 MiB cannot go onto the 1 MiB volume, and the declared size of 0
    // gets the package past the room check.
    update.spec.hda1 = std::string(3u << 20, 'h');
    update.spec.version = Set(update.spec.version, "packageextractsize", "0");
    const std::string dir = "/volumeUSB1/upd@te";
    kivo::sim::BuildPackage(appliance, dir, update.spec);
    // Taken after the package has been written and just before the run, so any difference
    // afterwards is the updater's doing.
    const std::vector<std::uint8_t> before = appliance.Flash().Image();

    const Outcome outcome = RunUpdater(appliance, {dir + "/updater", "-v", "/volume1"});
    EXPECT_EQ(outcome.result.status, 26) << outcome.Describe();
    EXPECT_EQ(outcome.progress, "C:-26:");
    EXPECT_TRUE(outcome.Logged("Fail to move/extract hda1 and packages!!")) << outcome.Describe();
    // The kernel had been written before staging failed.
    EXPECT_TRUE(outcome.Logged("Finish updating [zImage]")) << outcome.Describe();
    EXPECT_FALSE(appliance.Exists("/volume1/KivoUpgrade.tar.gz"));
    EXPECT_FALSE(appliance.Exists(dir + "/b@ckup"));
    // The whole flash is compared, so the rollback has to restore the directory records and every
    // other image as well as the kernel.
    EXPECT_TRUE(appliance.Flash().Image() == before) << "the flash was not rolled back";
}

// ---------------------------------------------------------------------------------------------
// MTU reset around the flash work.

struct MtuRun {
    Outcome outcome;
    // Covers the updater's run alone, without setting up the appliance, so that the 5-second waits
    // can be read from it.
    std::chrono::steady_clock::duration elapsed;
    std::string patchTrace;  // "patch mtu=<n> configured=<v>"
    int mtuAfter = 0;
    std::string configuredAfter;
};

// Returns -1 when the tool reports no MTU, as for an appliance without eth0. The number may be
// followed by more text, where the conversion stops.
int LinkMtu(Appliance& appliance) {
    const RunResult link = appliance.Run({"/.sim/bin/simtool", "link", "eth0"});
    const auto at = link.out.find("mtu=");
    return at == std::string::npos ? -1 : std::stoi(link.out.substr(at + 4));
}

// Builds an appliance with the given link and settings, runs one staged update and records the
// MTU, both of the link and in the settings, during and after it. An empty supportMtu leaves the
// key out of the factory file, which is not the same as "no".
MtuRun RunWithMtu(LinkKind kind, int mtu, const std::string& configured,
                  const std::string& supportMtu) {
    ApplianceOptions options = RaidModel();
    options.network = {kind, mtu};
    std::string factory = "unique=\"kivo_ppc_nas4200\"\nsupportraid=\"yes\"\n";
    if (!supportMtu.empty()) factory += "supportMTU=\"" + supportMtu + "\"\n";
    // Replaces the file that RaidModel put there, so it has to repeat the RAID setting to keep the
    // room check on /dev/md0.
    options.files["/etc.defaults/kivoinfo.conf"] = factory;
    options.files["/etc/kivoinfo.conf"] =
        "unique=\"kivo_ppc_nas4200\"\neth0_mtu=\"" + configured + "\"\nhostname=\"KivoNAS\"\n";
    Appliance appliance(options);
    BuildStagedPackage(appliance, kPackageDir, StagedPackage());
    MtuRun run;
    const auto started = std::chrono::steady_clock::now();
    run.outcome = RunUpdater(appliance, {std::string(kPackageDir) + "/updater"});
    run.elapsed = std::chrono::steady_clock::now() - started;
    for (const auto& line : TraceLines(appliance)) {
        // Looks for "patch " at the start of the line only. That stage stands for the flash work,
        // the time during which the MTU should be lowered.
        if (line.rfind("patch ", 0) == 0) run.patchTrace = line;
    }
    run.mtuAfter = LinkMtu(appliance);
    const std::string settings = appliance.ReadFile("/etc/kivoinfo.conf");
    const auto at = settings.find("eth0_mtu=\"");
    if (at != std::string::npos) {
        // The 10 skips the characters of eth0_mtu=" up to the value, which then runs to the next
        // quote. If the key is gone the field stays empty, just as for an empty value.
        run.configuredAfter = settings.substr(at + 10, settings.find('"', at + 10) - at - 10);
    }
    EXPECT_THAT(settings, HasSubstr("hostname=\"KivoNAS\"\n"));  // the rest of the file stays
    return run;
}

// The link runs at 1500 during the update and gets the 9000 it had back, also when the setting
// is empty: an empty setting says nothing about the MTU eth0 runs with, which is then what is
// given back (and recorded), never 1500.
TEST(Mtu, GigabitLinkRunsAt1500DuringTheUpdateAndGetsItsMtuBack) {
    SKIP_WITHOUT_REAL_ROOT();
    for (const char* configured : {"9000", ""}) {
        SCOPED_TRACE(std::string("eth0_mtu=\"") + configured + "\"");
        const MtuRun run = RunWithMtu(LinkKind::Veth, 9000, configured, "yes");
        ASSERT_EQ(run.outcome.result.status, 0) << run.outcome.Describe();
        // Both values are already 1500 while the flash stage runs, so the reset comes before the
        // flash work and not merely before the end of the update.
        EXPECT_EQ(run.patchTrace, "patch mtu=1500 configured=1500");
        EXPECT_EQ(run.mtuAfter, 9000);
        EXPECT_EQ(run.configuredAfter, "9000");
        EXPECT_TRUE(run.outcome.Logged("Change MTU Value of eth0 to 1500."))
            << run.outcome.Describe();
        EXPECT_TRUE(run.outcome.Logged("Change MTU Value of eth0 to 9000."))
            << run.outcome.Describe();
        // Each change waited 5 seconds for the link.
        EXPECT_GE(run.elapsed, 10s);
    }
}

// Only a link known to run at gigabit speed is changed. For the others the link keeps 9000 during
// the flash stage, while the stored setting still goes to 1500 and back.
TEST(Mtu, WithoutLinkSettingsOrGigabitOnlyTheConfiguredValueChanges) {
    SKIP_WITHOUT_REAL_ROOT();
    for (const LinkKind kind : {LinkKind::NoLinkSettings, LinkKind::Tap}) {
        SCOPED_TRACE(kind == LinkKind::Tap ? "100 Mbit/s tap" : "no link settings");
        const MtuRun run = RunWithMtu(kind, 9000, "9000", "");  // supportMTU absent: on
        ASSERT_EQ(run.outcome.result.status, 0) << run.outcome.Describe();
        EXPECT_EQ(run.patchTrace, "patch mtu=9000 configured=1500");
        EXPECT_EQ(run.mtuAfter, 9000);
        EXPECT_EQ(run.configuredAfter, "9000");
        // The message is logged for the stored value as well, so it does not show that the link
        // was touched; the MTU in the trace does.
        EXPECT_TRUE(run.outcome.Logged("Change MTU Value of eth0 to 9000."));
        EXPECT_LT(run.elapsed, 5s);  // no wait for a link that was not touched
    }
}

TEST(Mtu, NothingHappensWhenSwitchedOffOrAlreadyStandard) {
    SKIP_WITHOUT_REAL_ROOT();
    // The third row has no setting, so the decision rests on the MTU that eth0 really has: at 1500
    // there is nothing to lower, and the empty setting must stay empty.
    const struct {
        const char* name;
        int mtu;
        const char* configured;
        const char* supportMtu;
    } cases[] = {
        {"supportMTU=no", 9000, "9000", "no"},
        {"eth0_mtu 1500", 1500, "1500", "yes"},
        {"eth0_mtu empty, eth0 at 1500", 1500, "", "yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MtuRun run = RunWithMtu(LinkKind::Veth, c.mtu, c.configured, c.supportMtu);
        ASSERT_EQ(run.outcome.result.status, 0) << run.outcome.Describe();
        EXPECT_EQ(run.patchTrace,
                  "patch mtu=" + std::to_string(c.mtu) + " configured=" + c.configured);
        EXPECT_EQ(run.mtuAfter, c.mtu);
        EXPECT_EQ(run.configuredAfter, c.configured);
        // This fragment is part of the message for a change and of the one for a failed change, so
        // the check rules out an attempt as well as a success.
        EXPECT_FALSE(run.outcome.Logged("MTU Value")) << run.outcome.Describe();
    }
}

TEST(Mtu, AFailedResetKeepsTheConfiguredValue) {
    SKIP_WITHOUT_REAL_ROOT();
    // There is no eth0 in this appliance, so the 1500 passed here has no link to apply to, and the
    // trace shows -1 as the MTU. The setting of 9000 asks for a reset, which then fails.
    const MtuRun run = RunWithMtu(LinkKind::None, 1500, "9000", "yes");
    ASSERT_EQ(run.outcome.result.status, 0) << run.outcome.Describe();
    EXPECT_TRUE(run.outcome.Logged("Can not get EthInfo(")) << run.outcome.Describe();
    EXPECT_TRUE(run.outcome.Logged("Failed to ifconfig MTU Value(1500) of eth0. KIVO_ERR=[0x"))
        << run.outcome.Describe();
    // The setting is still 9000 during the flash stage: when the link cannot be changed, the
    // stored value is not lowered either, so there is nothing to restore afterwards. The update
    // itself goes on and succeeds.
    EXPECT_EQ(run.patchTrace, "patch mtu=-1 configured=9000");
    EXPECT_EQ(run.configuredAfter, "9000");
    EXPECT_FALSE(run.outcome.Logged("Change MTU Value")) << run.outcome.Describe();
}

}  // namespace
