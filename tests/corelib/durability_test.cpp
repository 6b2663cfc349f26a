// The sync helpers on what may stand at a name: they sync regular files and folders only, never
// through a link and never waiting on a FIFO, and the record of changed file systems syncs each
// once. (Whether a sync reaches the disk is shown by the power-cut tests of the simulated
// appliance, on a disk that keeps only what was flushed.) The suite runs in its own mount
// namespace: /tmp and /var/run are two private tmpfs mounts.
#include "corelib/durability.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "private_mounts.h"

namespace {

namespace fs = std::filesystem;
using kivo::test::PathExists;
using kivo::test::WriteFile;

constexpr char kBase[] = "/tmp/sync";

class Durability : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kBase, 0755), 0);
        (void)kivo::SyncChangedFileSystems();
    }
    void TearDown() override {
        fs::remove_all(kBase);
        (void)kivo::SyncChangedFileSystems();
    }
    static std::string At(const char* name) { return std::string(kBase) + "/" + name; }
};

TEST_F(Durability, OnlyRegularFilesAndFoldersAreSynced) {
    WriteFile(At("file"), "data\n");
    ASSERT_EQ(symlink("file", At("link").c_str()), 0);
    ASSERT_EQ(mkfifo(At("fifo").c_str(), 0600), 0);  // no writer: an open that waited would hang
    ASSERT_EQ(mknod(At("zero").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    struct Case {
        const char* name;
        int result;
        int error;
    };
    const Case cases[] = {
        {"file", 0, 0},      {"", 0, 0},  // the folder itself
        {"link", -1, ELOOP}, {"fifo", -1, EINVAL}, {"zero", -1, EINVAL}, {"none", -1, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(kivo::SyncPath(At(c.name).c_str()), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.error);
        }
    }
    // A tree syncs its files and folders and passes over what holds no data of its own.
    kivo::test::MakeDirectories(At("sub/deeper"));
    WriteFile(At("sub/deeper/x"), "x\n");
    EXPECT_EQ(kivo::SyncTree(kBase), 0);
    EXPECT_EQ(kivo::SyncTree(At("file").c_str()), 0);
    EXPECT_EQ(kivo::SyncTree(At("link").c_str()), 0);
    EXPECT_EQ(kivo::SyncEntry(At("sub/deeper/x").c_str()), 0);
    EXPECT_EQ(kivo::SyncEntry(At("sub/deeper/none").c_str()), 0);  // the folders exist
    EXPECT_EQ(kivo::SyncEntry(At("nofolder/x").c_str()), -1);
}

TEST_F(Durability, RemovalsAndNewFoldersAreNotedAndAMissingFileIsNoFailure) {
    EXPECT_FALSE(kivo::HaveChanges());
    EXPECT_EQ(kivo::UnlinkDurably(At("none").c_str()), 0);
    EXPECT_FALSE(kivo::HaveChanges());  // nothing was removed
    EXPECT_EQ(kivo::MakeFolderDurably(At("new").c_str(), 0755), 0);
    EXPECT_TRUE(kivo::HaveChanges());
    errno = 0;
    EXPECT_EQ(kivo::MakeFolderDurably(At("new").c_str(), 0755), 0);
    EXPECT_EQ(errno, EEXIST);
    WriteFile(At("new/script.sh"), "#!/bin/sh\n");
    EXPECT_EQ(kivo::UnlinkDurably(At("new/script.sh").c_str()), 0);
    EXPECT_FALSE(PathExists(At("new/script.sh")));
    EXPECT_EQ(kivo::MakeFolderDurably(At("none/new").c_str(), 0755), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(kivo::SyncChangedFileSystems(), 0);
    EXPECT_FALSE(kivo::HaveChanges());
    EXPECT_EQ(kivo::SyncChangedFileSystems(), 0);  // nothing left to sync
}

}  // namespace
