// Mount queries, mount and unmount of a mount point, and the image backup's helpers, in the
// test's private mount namespace with the host's mount, cp, rm and mkdir.
#include "updater/root_mount.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::PathExists;
using kivo::test::WriteFile;
using ::testing::IsEmpty;

// The ext4 rows show that the name is looked at before the magic number. 0xEF53 is shared by ext3
// and ext4, yet they give 2 and 3, and ext4 still gives 3 with magic 0x1234. A pair that matches
// nothing, such as proc, gives -1.
TEST(FileSystemKind, TypeNameThenMagicNumber) {
    const struct {
        const char* type;
        unsigned long magic;
        int kind;
    } cases[] = {
        {"ext4", 0xEF53, 3},     {"ext3", 0xEF53, 2},     {"tmpfs", 0x01021994, 2},
        {"nfs", 0x6969, 2},      {"vfat", 0x4D44, 1},     {"ufsd", 0x25521814, 0},
        {"ntfs", 0x5346544E, 4}, {"fuse", 0x65735546, 4}, {"cifs", 0xFF534D42, 5},
        {"hfsplus", 0x482B, 6},  {"iso9660", 0x9660, 7},  {"udf", 0x15013346, 8},
        {"proc", 0x9FA0, -1},    {"ext4", 0x1234, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::FileSystemKind(c.type, static_cast<long>(c.magic)), c.kind) << c.type;
    }
}

TEST(SystemQueries, DevicePathAndPatchFileNamesRespectTheBufferSize) {
    // "/dev/hda1" has nine characters, so with its terminator it fills these ten bytes exactly.
    // This is the smallest buffer that can succeed.
    char device[10];
    ASSERT_EQ(DiskSysDevicePathGet(device, sizeof device), 0);
    EXPECT_STREQ(device, "/dev/hda1");
    // One byte too short for the path. The buffer is filled beforehand so that a partial write
    // would show: a refusal must leave the caller's bytes as they were.
    char small[9] = "untouchd";
    EXPECT_EQ(DiskSysDevicePathGet(small, sizeof small), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(small, "untouchd");

    // The names go into one block of fixed-width slots, so the whole array is passed through its
    // first row and name i is read back at names[i].
    char names[kSystemPatchListSize / kSystemPatchNameSize][kSystemPatchNameSize];
    int count = 0;
    ASSERT_EQ(SystemPatchFileGet(names[0], sizeof names, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_STREQ(names[0], "zImage");
    EXPECT_STREQ(names[1], "rd.bin");
    EXPECT_STREQ(names[2], "updater");
    EXPECT_STREQ(names[3], "VERSION");
    // Room for the four names is not enough: a buffer even one byte smaller than the full list is
    // refused.
    EXPECT_EQ(SystemPatchFileGet(names[0], sizeof names - 1, &count), -1);

    // The capture starts here, after the earlier calls. A null buffer and a zero length each log
    // the same line, hence the count of two.
    kivo::test::LogCapture log;
    EXPECT_EQ(DiskSysDevicePathGet(nullptr, 10), -1);
    EXPECT_EQ(DiskSysDevicePathGet(device, 0), -1);
    EXPECT_EQ(
        log.Matching("out put szDevPath can not be NULL and path length can't be zero").size(), 2u);
    EXPECT_EQ(SystemPatchFileGet(nullptr, 1024, &count), -1);
    EXPECT_EQ(SystemPatchFileGet(names[0], 1024, nullptr), -1);
    EXPECT_EQ(log.Matching("parameter cannot be NULL").size(), 2u);
}

// Mount points under /tmp for one test; whatever is still mounted is detached afterwards.
class MountPoints : public ::testing::Test {
  protected:
    void TearDown() override {
        // Mounts stack on one path and umount2 takes off only the top one, so several rounds are
        // needed; errors for paths with nothing mounted are ignored. This must come before the
        // removals, which would otherwise meet live mount points.
        for (int round = 0; round < 3; ++round) {
            for (const char* path : {"/tmp/mp", "/tmp/mp/inner", "/tmp/small"}) {
                umount2(path, MNT_DETACH);
            }
        }
        std::filesystem::remove_all("/tmp/mp");
        std::filesystem::remove_all("/tmp/small");
        std::filesystem::remove_all("/tmp/pkg");
        std::filesystem::remove_all("/tmp/img");
        std::filesystem::remove_all("/tmp/a b;touch /tmp/pwned");
        // Some tests change into /tmp/pkg, which has just been deleted. The next test needs a
        // working directory that exists.
        if (chdir("/") != 0) ADD_FAILURE() << "chdir /";
    }
    // tmpfs accepts any text as its source, so tests use it to tell mounts apart or to imitate a
    // device. The ASSERT in here returns from this helper only; the calling test goes on after a
    // failure.
    static void MountTmpfs(const char* source, const char* path, unsigned long flags = 0,
                           const char* options = "size=1m") {
        kivo::test::MakeDirectories(path);
        ASSERT_EQ(mount(source, path, "tmpfs", flags, options), 0) << path;
    }
    kivo::test::LogCapture log_;
};

// The return value of FSInfoGet is the number of file systems mounted on the path, while the
// record describes the topmost. The test walks it through 0, 1 and 2.
TEST_F(MountPoints, InfoDescribesTheLastFileSystemMountedExactlyThere) {
    KIVO_FS_INFO info{};
    kivo::test::MakeDirectories("/tmp/mp");
    EXPECT_EQ(FSInfoGet("/tmp/mp", &info), 0);

    MountTmpfs("first", "/tmp/mp", 0, "size=2m");
    ASSERT_EQ(FSInfoGet("/tmp/mp", &info), 1);
    EXPECT_STREQ(info.szPath, "/tmp/mp");
    EXPECT_STREQ(info.szSource, "first");
    EXPECT_EQ(info.rw, KIVO_FS_READ_WRITE);
    // size=2m is 2 << 20 = 2097152 bytes, and an empty tmpfs has all of them available.
    EXPECT_EQ(info.totalBytes, 2u << 20);
    EXPECT_EQ(info.availBytes, 2u << 20);
    EXPECT_EQ(info.fsType, 2);
    // A mount below the mount point is not "exactly there".
    MountTmpfs("inner", "/tmp/mp/inner");
    EXPECT_EQ(FSInfoGet("/tmp/mp", &info), 1);
    // Detached now, because the next mount on /tmp/mp would cover this directory and the path
    // would no longer lead to the inner mount.
    umount2("/tmp/mp/inner", MNT_DETACH);

    MountTmpfs("second", "/tmp/mp", MS_RDONLY);
    ASSERT_EQ(FSInfoGet("/tmp/mp", &info), 2);
    EXPECT_STREQ(info.szSource, "second");
    EXPECT_EQ(info.rw, KIVO_FS_READ_ONLY);
    EXPECT_EQ(info.totalBytes, 1u << 20);

    MountTmpfs("small", "/tmp/small");
    kivo::SzListOwner points(KVLIBCSzListAlloc(0));
    ASSERT_GE(KVLIBCSzListPush(points.address(), "/tmp/small"), 0);
    ASSERT_GE(KVLIBCSzListPush(points.address(), "/tmp/mp"), 0);
    ASSERT_GE(KVLIBCSzListPush(points.address(), "/tmp/none"), 0);
    // There is one record for each path in the list, in list order, so two records for three paths
    // are refused. The result is the sum of the mounts found, 1 + 2 + 0 = 3, and the path without
    // a mount leaves an empty szPath.
    KIVO_FS_INFO infos[3]{};
    EXPECT_EQ(FSInfoGetAll(points.get(), infos, 2), -1);
    ASSERT_EQ(FSInfoGetAll(points.get(), infos, 3), 3);  // /tmp/small once, /tmp/mp twice
    EXPECT_STREQ(infos[0].szSource, "small");
    EXPECT_STREQ(infos[1].szSource, "second");
    EXPECT_STREQ(infos[2].szPath, "");
}

TEST_F(MountPoints, AlreadyMountedDeviceIsNotMountedAgainAndUnmountRemovesIt) {
    MountTmpfs("/dev/fake", "/tmp/mp");
    // /dev/fake is only the label of the tmpfs. Success together with the log line shows that the
    // mount table was consulted, and the count below stays at 1.
    EXPECT_EQ(UPDTMountRoot("/dev/fake", "/tmp/mp"), 0);
    EXPECT_EQ(log_.Matching("already mounted. dev=/dev/fake, path=/tmp/mp").size(), 1u)
        << log_.Dump();
    KIVO_FS_INFO info{};
    EXPECT_EQ(FSInfoGet("/tmp/mp", &info), 1);

    EXPECT_EQ(UPDTUmountRoot("/tmp/mp"), 0);
    EXPECT_EQ(FSInfoGet("/tmp/mp", &info), 0);
    // Nothing mounted: the unmount reports the tool's failure, which callers ignore.
    EXPECT_NE(UPDTUmountRoot("/tmp/mp"), 0);
}

TEST_F(MountPoints, FailuresGiveTheToolsExitStatus) {
    // Another device mounted there does not count: the mount is tried and fails.
    MountTmpfs("/dev/other", "/tmp/mp");
    EXPECT_NE(UPDTMountRoot("/dev/absent", "/tmp/mp"), 0);
    EXPECT_EQ(
        log_.Matching("mount root partition failed. devPath=/dev/absent, path=/tmp/mp").size(), 1u)
        << log_.Dump();
    // The path alone matches here and the source does not, so the short cut for a mounted device
    // must not be taken.
    EXPECT_THAT(log_.Matching("already mounted"), IsEmpty());

    // With a regular file as its parent the mount point cannot be created, so this failure comes
    // from making the directory.
    WriteFile("/tmp/pkg", "a file where a directory is needed");
    EXPECT_NE(UPDTMountRoot("/dev/absent", "/tmp/pkg/mp"), 0);
    EXPECT_EQ(log_.Matching("fail to make directory :/tmp/pkg/mp").size(), 1u) << log_.Dump();
}

TEST_F(MountPoints, AMountPointIsOneArgumentWhateverItHolds) {
    // A shell would split this at the blank and run what follows the semicolon. The directory
    // existing under the full string shows that it reached mkdir as one argument, and the missing
    // /tmp/pwned covers all three calls.
    const std::string hostile = "/tmp/a b;touch /tmp/pwned";
    EXPECT_NE(UPDTMountRoot("/dev/absent;touch /tmp/pwned", hostile.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(hostile));
    EXPECT_NE(UPDTUmountRoot("/tmp/x $(touch /tmp/pwned)"), 0);
    EXPECT_FALSE(PathExists("/tmp/pwned"));
}

// A package directory holding the four boot files with the given sizes (0: absent).
void MakePackage(const std::vector<std::size_t>& sizes) {
    // Files from an earlier package stay in place, so a caller that needs one to be absent has to
    // clear the directory first.
    kivo::test::MakeDirectories("/tmp/pkg");
    const char* names[] = {"zImage", "rd.bin", "updater", "VERSION"};
    for (std::size_t i = 0; i < 4; ++i) {
        if (sizes[i] == 0) continue;
        // Each file is filled with its own letter, 'a' for zImage and 'b' for rd.bin, so a copy
        // can be matched to its source.
        WriteFile(std::string("/tmp/pkg/") + names[i], std::string(sizes[i], 'a' + i));
    }
}

const char kNames[4][kSystemPatchNameSize] = {"zImage", "rd.bin", "updater", "VERSION"};

TEST_F(MountPoints, ImageSpaceCountsTheFilesAllocatedBlocks) {
    MountTmpfs("small", "/tmp/small", 0, "size=1m");
    // The target holds 1048576 bytes. The first row needs about 300 KB and fits; the second needs
    // 1200002 bytes and does not. In the third, updater has size 0 and is never created.
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
        int ok;
        const char* line;
    } cases[] = {
        {"fits", {100000, 100000, 100000, 100}, 1, ""},
        {"too big", {600000, 600000, 1, 1}, 0, "not enough space."},
        {"a file cannot be examined", {100, 100, 0, 100}, 0, "can't stat file updater"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("/tmp/pkg");
        MakePackage(c.sizes);
        // The names in kNames are relative, so the check looks for them in the working directory.
        // The previous row's directory was deleted above, which is why each row has to enter the
        // new one.
        ASSERT_EQ(chdir("/tmp/pkg"), 0);
        log_.Clear();
        const int result = UPDTCheckImageSpace(4, kNames, "/tmp/small");
        EXPECT_EQ(result == 0, c.ok == 1) << log_.Dump();
        if (*c.line != '\0') {
            EXPECT_EQ(log_.Matching(c.line).size(), 1u) << log_.Dump();
        }
    }
    log_.Clear();
    EXPECT_NE(UPDTCheckImageSpace(4, kNames, "/tmp/absent"), 0);
    EXPECT_EQ(log_.Matching("failed to statfs /tmp/absent").size(), 1u);
}

TEST_F(MountPoints, BootFolderIsRebuiltAndCopyingStopsAtTheFirstFailure) {
    const std::string folder = "/tmp/img/.kivo/patch";
    kivo::test::MakeDirectories(folder);
    // A leftover from an earlier backup, which shows that the folder is emptied and not merely
    // created if absent.
    WriteFile(folder + "/old-image", "old");
    ASSERT_EQ(UPDTPrepareBootFolder(folder.c_str()), 0);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    MakePackage({10, 20, 0, 40});  // the third file is missing
    ASSERT_EQ(chdir("/tmp/pkg"), 0);
    // Files are copied in table order. The first two arrive complete, the third fails, and VERSION
    // is not copied although it exists in the package.
    EXPECT_NE(UPDTCopyImageFiles(4, kNames, folder.c_str()), 0);
    EXPECT_EQ(kivo::test::ReadFile(folder + "/zImage"), std::string(10, 'a'));
    EXPECT_EQ(kivo::test::ReadFile(folder + "/rd.bin"), std::string(20, 'b'));
    EXPECT_FALSE(PathExists(folder + "/updater"));
    EXPECT_FALSE(PathExists(folder + "/VERSION"));
    EXPECT_EQ(log_.Matching("fail to backup image files. file(updater), to path(" + folder +
                            "), WEXITSTATUS()=1")
                  .size(),
              1u)
        << log_.Dump();

    // A folder that cannot be created reports mkdir's status.
    WriteFile("/tmp/img/file", "");
    // The parent is a regular file, so mkdir cannot succeed whatever the user's rights are.
    EXPECT_NE(UPDTPrepareBootFolder("/tmp/img/file/patch"), 0);
    EXPECT_EQ(log_.Matching("fail to create kivo boot folder (/tmp/img/file/patch). "
                            "WEXITSTATUS()=1")
                  .size(),
              1u)
        << log_.Dump();
}

}  // namespace
