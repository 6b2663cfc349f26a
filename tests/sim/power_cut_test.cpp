// The power cord of the simulated appliance: what a cut at a chosen system call leaves on the
// disk's ext4 file systems (strict mount: nothing but a program's own syncs saves a file), that
// the cut falls exactly there, that the journal is replayed at the reboot, that the same cut
// leaves the same disk on a busy machine, and that a cut appliance leaves nothing behind.
#include "sim/power_cut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <mtd/mtd-user.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "appliance_traces.h"
#include "sim/old_release.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::CrashTarget;
using kivo::sim::CutPoint;
using kivo::sim::CutResult;
using kivo::sim::DiskState;
using kivo::sim::Tree;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kFileops[] = "/.sim/bin/fileops";
constexpr char kFolder[] = "/volume1/t";
// The last call of every traced run: the cut falls at its entry, after everything before it.
constexpr char kMarker[] = "/volume1/cut-here";

#define SKIP_WITHOUT_REAL_ROOT() \
    if (!kivo::sim::HaveRealRoot()) GTEST_SKIP() << "needs real root: the disk's loop device"

// /volume1 is ext4 on partition 3 of the disk, mounted strictly.
ApplianceOptions DiskOptions(bool withFlash = false) {
    ApplianceOptions options;
    options.disk = kivo::sim::StandardDisk();
    options.disk->mountOptions = kivo::sim::kStrictMountOptions;
    options.volumes = {kivo::sim::VolumeSpec{"/volume1", 0, 0755, false, 3}};
    if (withFlash) options.flash = kivo::sim::StandardFlash(kivo::sim::Board::Normal);
    return options;
}

CrashTarget Fileops(std::vector<std::string> operations) {
    operations.insert(operations.begin(), kFileops);
    return {operations, false, {}};
}

// Runs file operations to their end (no tracing): the state a test starts from.
void Prepare(Appliance& appliance, const std::vector<std::string>& operations) {
    std::vector<std::string> argv = {kFileops};
    argv.insert(argv.end(), operations.begin(), operations.end());
    const auto result = appliance.Run(argv);
    ASSERT_EQ(result.status, 0) << result.Describe();
}

// The operations, then the marker; the power is cut at the marker.
CutResult CutAfter(Appliance& appliance, std::vector<std::string> operations) {
    operations.insert(operations.end(), {"mkdir", kMarker});
    return kivo::sim::CutPowerAt(appliance, Fileops(operations),
                                 CutPoint::Match(std::string("^mkdir ") + kMarker + "$"));
}

// The files of the test folder, by name relative to it.
Tree FolderTree(const Appliance& appliance) {
    Tree relative;
    for (const auto& [path, content] : kivo::sim::ReadTree(appliance, {kFolder})) {
        relative[path.substr(std::string(kFolder).size() + 1)] = content;
    }
    return relative;
}

std::string F(const std::string& name) {
    return std::string(kFolder) + "/" + name;
}

// A durable start: the test folder, and "old" holding "v1", each synced with its folder.
const std::vector<std::string> kDurableStart = {
    "mkdir",  kFolder, "fsync", kFolder,  "fsync", "/volume1", "write",
    F("old"), "v1",    "fsync", F("old"), "fsync", kFolder,
};

TEST(PowerCut, OnlyWhatWasSyncedSurvivesACutAndTheReboot) {
    SKIP_WITHOUT_REAL_ROOT();
    const struct {
        const char* name;
        std::vector<std::string> operations;  // after the durable start
        Tree expected;                        // the test folder after the reboot
        bool flushed;                         // the operations flushed the disk
    } cases[] = {
        {"a file written without any sync is gone",
         {"write", F("new"), "data"},
         {{"old", "v1"}},
         false},
        // Not promised by POSIX without an fsync of the folder. On ext4 the fsync of a new file
        // commits the journal transaction that holds its folder entry, so it is whole.
        {"a file fsync'ed whose folder was not: ext4 keeps it",
         {"write", F("new"), "data", "fsync", F("new")},
         {{"old", "v1"}, {"new", "data"}},
         true},
        {"a file and its folder fsync'ed: whole",
         {"write", F("new"), "data", "fsync", F("new"), "fsync", kFolder},
         {{"old", "v1"}, {"new", "data"}},
         true},
        {"fdatasync of a new file: ext4 commits its entry too",
         {"write", F("new"), "data", "fdatasync", F("new")},
         {{"old", "v1"}, {"new", "data"}},
         true},
        {"a rename not followed by a folder fsync: the old name",
         {"rename", F("old"), F("renamed")},
         {{"old", "v1"}},
         false},
        {"a rename followed by a folder fsync: the new name",
         {"rename", F("old"), F("renamed"), "fsync", kFolder},
         {{"renamed", "v1"}},
         true},
        {"a file replaced by a rename, nothing synced: the old content (no rename heuristic)",
         {"write", F("old.tmp"), "v2", "rename", F("old.tmp"), F("old")},
         {{"old", "v1"}},
         false},
        {"a removal not followed by a folder fsync: the file is back",
         {"unlink", F("old")},
         {{"old", "v1"}},
         false},
        {"syncfs: everything",
         {"write", F("a"), "A", "mkdir", F("d"), "write", F("d/b"), "B", "rename", F("old"),
          F("renamed"), "syncfs", "/volume1"},
         {{"a", "A"}, {"d/", ""}, {"d/b", "B"}, {"renamed", "v1"}},
         true},
        // The data reached the disk (written back, waited for) but no flush covered it.
        {"data the kernel wrote to the disk without a flush is lost",
         {"overwrite", F("old"), "v2", "writeback", F("old")},
         {{"old", "v1"}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(DiskOptions());
        Prepare(appliance, kDurableStart);
        const DiskState before = kivo::sim::ReadDiskState(appliance);
        const CutResult cut = CutAfter(appliance, c.operations);
        ASSERT_TRUE(cut.cut) << cut.description;
        EXPECT_EQ(cut.status, 137);
        const DiskState after = kivo::sim::ReadDiskState(appliance);
        EXPECT_FALSE(after.powered);
        EXPECT_EQ(after.flushes > before.flushes, c.flushed)
            << before.flushes << " flushes before, " << after.flushes << " after";
        const auto rebooted = kivo::sim::Reboot(appliance, DiskOptions());
        EXPECT_EQ(FolderTree(*rebooted), c.expected)
            << kivo::sim::TreeDifference(c.expected, FolderTree(*rebooted));
    }
}

TEST(PowerCut, DataWrittenBackWithoutAFlushReachedTheDiskBeforeTheCut) {
    SKIP_WITHOUT_REAL_ROOT();
    // The case above would pass on a disk that never received the data: here it did.
    Appliance appliance(DiskOptions());
    Prepare(appliance, kDurableStart);
    const DiskState before = kivo::sim::ReadDiskState(appliance);
    Prepare(appliance, {"overwrite", F("old"), "v2", "writeback", F("old")});
    const DiskState after = kivo::sim::ReadDiskState(appliance);
    EXPECT_GT(after.written, before.written);
    EXPECT_EQ(after.flushes, before.flushes);
    EXPECT_GT(after.pending, 0u);
    // A flush now makes it durable: the cut that follows keeps it.
    Prepare(appliance, {"fsync", F("old")});
    EXPECT_EQ(kivo::sim::ReadDiskState(appliance).pending, 0u);
    kivo::sim::CutPower(appliance);
    EXPECT_EQ(FolderTree(*kivo::sim::Reboot(appliance, DiskOptions())).at("old"), "v2");
}

TEST(PowerCut, FallsAtTheEntryOfTheChosenCallBeforeItDoesAnything) {
    SKIP_WITHOUT_REAL_ROOT();
    const std::vector<std::string> operations = {"mkdir", kFolder, "write", F("a"), "1", "write",
                                                 F("b"),  "2",     "write", F("c"), "3"};
    // The number of the call that opens b, from a whole run.
    long openB = 0;
    {
        Appliance appliance(DiskOptions());
        const auto calls = kivo::sim::TraceCalls(appliance, Fileops(operations));
        const auto opens = kivo::sim::CallsMatching(calls, "^openat /volume1/t/b$");
        ASSERT_EQ(opens.size(), 1u);
        openB = opens[0].number;
    }
    const struct {
        const char* name;
        CutPoint point;
    } cases[] = {
        {"by description", CutPoint::Match("^openat /volume1/t/b$")},
        {"by number", CutPoint::At(openB)},
        {"the second of several matches", CutPoint::Match("^openat /volume1/t/[abc]$", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(DiskOptions(true));
        const CutResult cut = kivo::sim::CutPowerAt(appliance, Fileops(operations), c.point);
        ASSERT_TRUE(cut.cut);
        EXPECT_EQ(cut.call, openB);
        EXPECT_EQ(cut.description, "openat /volume1/t/b");
        EXPECT_EQ(cut.status, 137);
        // The page cache of the cut appliance: what came before is there, the call and what
        // follows never ran.
        EXPECT_EQ(appliance.ReadFile(F("a")), "1");
        EXPECT_FALSE(appliance.Exists(F("b")));
        EXPECT_FALSE(appliance.Exists(F("c")));
        EXPECT_FALSE(kivo::sim::ReadDiskState(appliance).powered);
        EXPECT_FALSE(appliance.Flash().Status().powered);
        // Nothing was synced: the disk does not even have the folder.
        const auto rebooted = kivo::sim::Reboot(appliance, DiskOptions(true));
        EXPECT_FALSE(rebooted->Exists(kFolder));
        EXPECT_TRUE(rebooted->Flash().Status().powered);
    }
}

TEST(PowerCut, KillsEveryProcessTheProgramStarted) {
    SKIP_WITHOUT_REAL_ROOT();
    Appliance appliance(DiskOptions());
    // The shell starts a long sleep and becomes fileops (the same traced process).
    const CrashTarget target{
        {"/bin/sh", "-c",
         std::string("/bin/sleep 600 & exec ") + kFileops + " write " + F("x") + " 1"},
        false,
        {}};
    const CutResult cut =
        kivo::sim::CutPowerAt(appliance, target, CutPoint::Match("^openat /volume1/t/x$"));
    ASSERT_TRUE(cut.cut);
    EXPECT_EQ(cut.status, 137);
    // crashpoint waits for every process the program started: it returned, so the sleep is gone.
    EXPECT_THAT(appliance.Run({"/bin/ps", "-ww"}).out, Not(HasSubstr("sleep 600")));
}

TEST(PowerCut, TheListingNamesEachCallAndWhatItWorksOn) {
    SKIP_WITHOUT_REAL_ROOT();
    Appliance appliance(DiskOptions(true));
    const auto calls = kivo::sim::TraceCalls(
        appliance,
        Fileops({"mkdir", kFolder, "write", F("f"), "R:0:\nrest", "fsync", F("f"), "rename", F("f"),
                 F("g"), "fsync", kFolder, "syncfs", "/volume1", "unlink", F("g")}));
    char erase[64];
    std::snprintf(erase, sizeof erase, "^ioctl /dev/.flash/mtd3 MEMERASE 0x%lx$",
                  static_cast<unsigned long>(MEMERASE));
    const struct {
        const char* pattern;
        std::size_t count;
    } cases[] = {
        {"^mkdir /volume1/t$", 1},
        {"^openat /volume1/t/f$", 2},
        {R"(^write /volume1/t/f "R:0:\\nrest" 9$)", 1},
        {"^close /volume1/t/f$", 2},
        {"^fsync /volume1/t/f$", 1},
        {"^rename /volume1/t/f -> /volume1/t/g$", 1},
        {"^fsync /volume1/t$", 1},
        {"^syncfs /volume1$", 1},
        {"^unlink /volume1/t/g$", 1},
        {"^fsync ", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::sim::CallsMatching(calls, c.pattern).size(), c.count) << c.pattern;
    }
    // Numbered from 1 in order.
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].number, long(i + 1));
    // An ioctl is named by its request, a relative path made absolute and plain.
    const auto flash = kivo::sim::TraceCalls(
        appliance, {{"/.sim/bin/simtool", "mtd", "erase", "/dev/mtd3"}, false, {}});
    EXPECT_EQ(kivo::sim::CallsMatching(flash, erase).size(), 1u) << erase;
    CrashTarget relative = Fileops({"write", "../t/./h", "x"});
    relative.run.cwd = kFolder;
    EXPECT_EQ(kivo::sim::CallsMatching(kivo::sim::TraceCalls(appliance, relative),
                                       "^openat /volume1/t/h$")
                  .size(),
              1u);
}

// The output of a host command.
std::string HostOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
    return out;
}

// The superblock's incompatible feature "needs recovery": the journal holds what the file
// system has not written in place.
bool NeedsRecovery(const std::string& image, std::uint64_t partitionStart) {
    std::ifstream in(image, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(partitionStart * 512 + 1024 + 0x60));
    unsigned char incompat[4] = {};
    in.read(reinterpret_cast<char*>(incompat), sizeof incompat);
    return (incompat[0] & 0x04) != 0;
}

TEST(PowerCut, TheRebootReplaysTheJournal) {
    SKIP_WITHOUT_REAL_ROOT();
    Appliance appliance(DiskOptions());
    ASSERT_TRUE(CutAfter(appliance, {"mkdir", kFolder, "write", F("f"), "journal", "fsync", F("f"),
                                     "fsync", kFolder})
                    .cut);
    const kivo::sim::PowerCutImages images(appliance);
    const std::uint64_t start = kivo::sim::StandardDisk().partitions[1].startSector;
    EXPECT_TRUE(NeedsRecovery(images.DiskImage(), start));
    // Read without replaying the journal, the file system has no such folder: it is only in the
    // journal.
    const std::string unreplayed =
        HostOutput("PATH=/usr/sbin:/sbin:$PATH debugfs -R 'ls /t' '" + images.DiskImage() +
                   "?offset=" + std::to_string(start * 512) + "'");
    EXPECT_THAT(unreplayed, HasSubstr("File not found")) << unreplayed;
    Appliance rebooted(images.BootOptions(DiskOptions()));
    EXPECT_EQ(FolderTree(rebooted), (Tree{{"f", "journal"}}));
}

TEST(PowerCut, TheSameCutLeavesTheSameDiskOnABusyMachine) {
    SKIP_WITHOUT_REAL_ROOT();
    const std::vector<std::string> operations = {
        "write",       F("synced"), "s",         "fsync",   F("synced"), "write",
        F("unsynced"), "u",         "overwrite", F("old"),  "v2",        "writeback",
        F("old"),      "rename",    F("old"),    F("moved")};
    std::vector<Tree> trees;
    for (int run = 0; run < 3; ++run) {
        Appliance appliance(DiskOptions());
        Prepare(appliance, kDurableStart);
        // Busy: processors spinning and another folder of the same file system written all the
        // time, nothing of it synced.
        for (int i = 0; i < 2; ++i) appliance.Spawn({"/bin/sh", "-c", "while :; do :; done"});
        appliance.Spawn({"/bin/sh", "-c",
                         "mkdir -p /volume1/noise; i=0; while :; do i=$((i+1)); "
                         "echo $i > /volume1/noise/$((i % 50)); done"});
        ASSERT_TRUE(CutAfter(appliance, operations).cut);
        trees.push_back(FolderTree(*kivo::sim::Reboot(appliance, DiskOptions())));
    }
    const Tree expected = {{"old", "v1"}, {"synced", "s"}};
    for (const Tree& tree : trees) {
        EXPECT_EQ(tree, expected) << kivo::sim::TreeDifference(expected, tree);
    }
}

TEST(PowerCut, SystemFoldersOnTheDiskKeepWhatWasSyncedAcrossTheReboot) {
    SKIP_WITHOUT_REAL_ROOT();
    ApplianceOptions options = DiskOptions();
    options.disk->systemOnDisk = true;
    options.files["/etc/setting"] = "first";
    options.files["/tmp/scratch"] = "scratch";
    Appliance appliance(options);
    const std::string fixture = appliance.ReadFile("/etc.defaults/VERSION");
    EXPECT_EQ(appliance.ReadFile("/etc/setting"), "first");
    const auto mounts = appliance.Shell("/bin/grep -E ' /etc |  /var/packages ' /proc/mounts").out;
    EXPECT_THAT(mounts, HasSubstr("/dev/hda1 /etc ext4 "));
    Prepare(appliance, {"write", "/etc/setting", "second", "fsync", "/etc/setting", "fsync", "/etc",
                        "mkdir", "/usr/kivo/unsynced", "write", "/tmp/scratch", "changed"});
    kivo::sim::CutPower(appliance);

    // The same options: the disk keeps what it holds, /tmp starts anew.
    const auto rebooted = kivo::sim::Reboot(appliance, options);
    EXPECT_EQ(rebooted->ReadFile("/etc/setting"), "second");
    EXPECT_EQ(rebooted->ReadFile("/etc.defaults/VERSION"), fixture);
    EXPECT_FALSE(rebooted->Exists("/usr/kivo/unsynced"));
    EXPECT_EQ(rebooted->ReadFile("/tmp/scratch"), "scratch");
    // The updater mounts the system partition once more for its image backup.
    const auto again = rebooted->Shell(
        "/bin/mkdir -p /tmpRoot && /bin/mount /dev/hda1 /tmpRoot && /bin/cat /tmpRoot/etc/setting "
        "&& /bin/umount -f /tmpRoot");
    EXPECT_EQ(again.out, "second") << again.Describe();
}

TEST(PowerCut, ACutApplianceAndItsRebootLeaveNothingBehind) {
    SKIP_WITHOUT_REAL_ROOT();
    kivo::test::Traces cut;
    kivo::test::Traces rebooted;
    {
        Appliance appliance(DiskOptions(true));
        cut = kivo::test::Traces::Of(appliance);
        // Busy at the cut: a file system mounted twice, a file open on it, a process writing.
        appliance.Spawn({"/bin/sh", "-c", "exec 3>/volume1/open; while :; do echo x >&3; done"});
        ASSERT_EQ(appliance.Shell("/bin/mkdir -p /tmpRoot && /bin/mount /dev/hda3 /tmpRoot").status,
                  0);
        ASSERT_TRUE(CutAfter(appliance, {"write", "/volume1/f", "x"}).cut);
        auto next = kivo::sim::Reboot(appliance, DiskOptions(true));
        rebooted = kivo::test::Traces::Of(*next);
        EXPECT_EQ(cut.AttachedLoops(), 1);
        EXPECT_EQ(rebooted.AttachedLoops(), 1);
        if (cut.FuseCheckable()) {
            EXPECT_TRUE(cut.FuseAlive());
        }
    }
    for (const auto* traces : {&cut, &rebooted}) {
        EXPECT_TRUE(traces->AllGone())
            << "processes " << traces->Processes() << ", loops " << traces->AttachedLoops()
            << ", FUSE " << traces->FuseAlive();
    }
    EXPECT_EQ(kivo::test::ApplianceMountsOnTheHost(), 0);
}

// The disk simulator keeps mounts of its own and sees none of the file systems on its disk. Were
// it the last process of the appliance's mounts when the appliance ends, its exit would unmount
// them and wait for ever on their last writes, which only it can take (and so would every sync
// of the host after it).
TEST(PowerCut, TheDiskSimulatorHoldsNoneOfTheFileSystemsOnItsDisk) {
    SKIP_WITHOUT_REAL_ROOT();
    Appliance appliance(DiskOptions(true));
    const std::string proc = "/proc/" + std::to_string(appliance.InitPid());
    std::vector<std::string> daemons = appliance.HostProcesses("kivo-disksim");
    for (std::string& flash : appliance.HostProcesses("kivo-flashsim")) daemons.push_back(flash);
    ASSERT_EQ(daemons.size(), 2u);
    for (const std::string& daemon : daemons) {
        SCOPED_TRACE(daemon);
        EXPECT_NE(std::filesystem::read_symlink(daemon + "/ns/mnt"),
                  std::filesystem::read_symlink(proc + "/ns/mnt"));
        std::ifstream mounts(daemon + "/mounts");
        for (std::string line; std::getline(mounts, line);) {
            EXPECT_THAT(line, Not(HasSubstr("/dev/hda")));
        }
    }
    // The appliance itself has them.
    EXPECT_THAT(appliance.Shell("/bin/cat /proc/mounts").out,
                HasSubstr("/dev/hda3 /volume1 ext4 "));
}

}  // namespace
