// Moving files and folders on one file system and across two, onto names that may hold an earlier
// run's leftovers or a planted link, and onto a volume that fills up. The suite runs in its own
// mount namespace: /tmp and /var/run are two private tmpfs mounts, so a move between them is a
// move across file systems.
#include "corelib/file_move.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "corelib/durability.h"
#include "corelib/error.h"
#include "private_mounts.h"

namespace {

namespace fs = std::filesystem;
using kivo::Existing;
using kivo::MoveDurably;
using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

// Checks MoveDurably and RemoveTreeDurably by building sources and destinations on disk, making
// the call and reading both sides back. Several tests loop over the first two bases, so the same
// expectations hold for a move within one file system and for one between two, which rename alone
// cannot do. The third base is mounted by a single test to run out of space. MakeTree and
// ExpectTree belong together: what one builds the other verifies, either at the destination after
// a move or at the source after a refused one.
constexpr char kHere[] = "/tmp/move";     // the source's file system
constexpr char kThere[] = "/var/run/to";  // another file system
constexpr char kSmall[] = "/tmp/small";   // a volume of 64 KiB

std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    // Names beginning with a dot are listed too; only "." and ".." are skipped. An exact
    // comparison therefore reveals any leftover temporary copy.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FileMove : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kHere, 0755), 0);
        ASSERT_EQ(mkdir(kThere, 0755), 0);
    }
    void TearDown() override {
        // Has to come before the removal, because a folder in use as a mount point cannot be
        // deleted. In tests that mounted nothing the call fails, and its result is ignored.
        umount2(kSmall, MNT_DETACH);
        fs::remove_all(kHere);
        fs::remove_all(kThere);
        fs::remove_all(kSmall);
        (void)kivo::SyncChangedFileSystems();
    }
    // A package folder: two files, a subfolder with one, and a link.
    static void MakeTree(const std::string& root) {
        kivo::test::MakeDirectories(root + "/sub");
        // 307,205 bytes, again with an uneven tail, and more than the whole 64 KiB volume can
        // hold.
        WriteFile(root + "/a.spk", std::string(300 * 1024 + 5, 'a'), 0640);
        WriteFile(root + "/sub/b.spk", "b\n", 0600);
        // The target is relative, so the link still leads to its neighbour after the tree has
        // moved.
        ASSERT_EQ(symlink("a.spk", (root + "/latest").c_str()), 0);
        // An explicit chmod sets exactly 0750 whatever the umask is, which lets ExpectTree compare
        // the full mode.
        ASSERT_EQ(chmod(root.c_str(), 0750), 0);
    }
    // Looks only at the entries MakeTree made and does not list the folder. Extra names go
    // unnoticed, so a caller that cares about them, such as the stale.spk test, needs its own
    // check.
    static void ExpectTree(const std::string& root) {
        EXPECT_EQ(ReadFile(root + "/a.spk"), std::string(300 * 1024 + 5, 'a'));
        EXPECT_EQ(ReadFile(root + "/sub/b.spk"), "b\n");
        // Reads the link's stored text, so a link that was replaced by a copy of its target fails
        // here.
        EXPECT_EQ(fs::read_symlink(root + "/latest"), "a.spk");
        struct stat status {};
        ASSERT_EQ(stat(root.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0750u);
        ASSERT_EQ(stat((root + "/a.spk").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
    }
};

TEST_F(FileMove, AFileKeepsItsContentModeAndTimeOnOneFileSystemAndAcrossTwo) {
    for (const std::string& to :
         {std::string(kHere) + "/staged.tgz", std::string(kThere) + "/staged.tgz"}) {
        SCOPED_TRACE(to);
        const std::string from = std::string(kHere) + "/hda1.tgz";
        WriteFile(from, std::string(200 * 1024 + 3, 'h'), 0640);
        // The first entry is the access time, the second the modification time. Both lie in
        // January 1970, so a copy stamped with the current time cannot pass. They are set after
        // the write, which would itself renew the modification time.
        const timespec times[2] = {{1000000, 0}, {2000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), times, 0), 0);

        ASSERT_EQ(MoveDurably(from.c_str(), to.c_str(), Existing::kReplace), 0);
        EXPECT_FALSE(PathExists(from));
        EXPECT_EQ(ReadFile(to), std::string(200 * 1024 + 3, 'h'));
        struct stat status {};
        ASSERT_EQ(stat(to.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0640u);
        EXPECT_EQ(status.st_mtim.tv_sec, 2000000);
        // One exact list covers two things: no temporary file stays beside the result, and in the
        // first pass, where source and destination share a folder, the source's name is gone too.
        EXPECT_EQ(Names(fs::path(to).parent_path()), (std::vector<std::string>{"staged.tgz"}));
        EXPECT_TRUE(kivo::HaveChanges());
        fs::remove(to);
    }
}

TEST_F(FileMove, AFolderTreeMovesAcrossFileSystemsWithItsLinks) {
    const std::string from = std::string(kHere) + "/packages";
    const std::string to = std::string(kThere) + "/Packages";
    MakeTree(from);
    // The two bases are separate mounts, so the tree has to be recreated at the destination: modes
    // as they were, the link as a link.
    ASSERT_EQ(MoveDurably(from.c_str(), to.c_str(), Existing::kReplace), 0);
    EXPECT_FALSE(PathExists(from));
    ExpectTree(to);
    EXPECT_EQ(Names(kThere), (std::vector<std::string>{"Packages"}));
}

// Whatever an earlier run or someone else left at the destination gives way (with kReplace):
// the move never goes into a folder or through a link that stands there.
TEST_F(FileMove, WhatStandsAtTheDestinationGivesWayAndNothingIsWrittenThroughIt) {
    struct Case {
        const char* name;
        void (*plant)(const std::string& at);
    };
    // Static because the lambdas below are stored as plain function pointers and so cannot
    // capture; they can still use static locals.
    static const std::string victim = std::string(kHere) + "/victim";
    static const std::string victimFolder = std::string(kHere) + "/victims";
    const Case cases[] = {
        {"an old file", [](const std::string& at) { WriteFile(at, "old\n"); }},
        {"a folder with files",
         [](const std::string& at) {
             // A folder with something in it cannot be overwritten by a rename, so the move has to
             // clear it away by other means.
             kivo::test::MakeDirectories(at + "/deep");
             WriteFile(at + "/deep/x", "x\n");
         }},
        {"a link to a folder",
         [](const std::string& at) { ASSERT_EQ(symlink(victimFolder.c_str(), at.c_str()), 0); }},
        {"a link to a file",
         [](const std::string& at) { ASSERT_EQ(symlink(victim.c_str(), at.c_str()), 0); }},
        {"a dangling link",
         [](const std::string& at) { ASSERT_EQ(symlink("/nowhere", at.c_str()), 0); }},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        // Six cases on two volumes make twelve passes.
        for (const char* volume : {kHere, kThere}) {
            SCOPED_TRACE(std::string(c.name) + " on " + volume);
            // Written afresh in each pass, so damage done in one pass is not reported again in the
            // next.
            WriteFile(victim, "precious\n", 0600);
            kivo::test::MakeDirectories(victimFolder);
            const std::string from = std::string(kHere) + "/hda1.tgz";
            const std::string to = std::string(volume) + "/KivoUpgrade.tar.gz";
            WriteFile(from, "new archive\n");
            c.plant(to);
            ASSERT_EQ(MoveDurably(from.c_str(), to.c_str(), Existing::kReplace), 0);
            EXPECT_EQ(ReadFile(to), "new archive\n");
            // symlink_status looks at the name itself. Asking about the path directly would follow
            // a link and accept one that leads to a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(to)));
            EXPECT_EQ(ReadFile(victim), "precious\n");
            EXPECT_TRUE(fs::is_empty(victimFolder));
            // Frees the name for the next case: symlink and mkfifo fail with EEXIST on a taken
            // one.
            fs::remove(to);
        }
    }
}

TEST_F(FileMove, AFolderReplacesALeftoverFolderInsteadOfNestingInIt) {
    for (const char* volume : {kHere, kThere}) {
        SCOPED_TRACE(volume);
        const std::string from = std::string(kHere) + "/packages";
        const std::string to = std::string(volume) + "/KivoUpgradePackages";
        // Rebuilt in each pass, since a successful move takes the source away.
        MakeTree(from);
        kivo::test::MakeDirectories(to);
        // Makes the old folder non-empty. A rename can replace an empty folder directly, but not
        // this one.
        WriteFile(to + "/stale.spk", "stale\n");
        ASSERT_EQ(MoveDurably(from.c_str(), to.c_str(), Existing::kReplace), 0);
        ExpectTree(to);
        EXPECT_FALSE(PathExists(to + "/stale.spk"));
        // This is where the tree would land if the move put it inside the existing folder, as the
        // mv command does.
        EXPECT_FALSE(PathExists(to + "/packages"));
        fs::remove_all(to);
    }
}

TEST_F(FileMove, ATakenNameIsRefusedWhenItMustNotBeReplaced) {
    for (const char* volume : {kHere, kThere}) {
        SCOPED_TRACE(volume);
        const std::string from = std::string(kHere) + "/maillog.db";
        const std::string to = std::string(volume) + "/new.db";
        WriteFile(from, "old database\n");
        WriteFile(to, "current database\n");
        EXPECT_EQ(MoveDurably(from.c_str(), to.c_str(), Existing::kRefuse), -1);
        // errno is read straight after the call, before file access in the later checks can change
        // it.
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(ReadFile(from), "old database\n");
        EXPECT_EQ(ReadFile(to), "current database\n");
        fs::remove(to);
        // A refused move leaves its source in place, so both names need clearing before the next
        // volume.
        fs::remove(from);
    }
}

// A source that is a link or a FIFO is refused at once (never followed, never waited on); a tree
// with a FIFO in it fails the copy and leaves nothing at the destination.
TEST_F(FileMove, ASourceThatIsNotARegularFileOrFolderIsRefused) {
    const std::string to = std::string(kThere) + "/staged";
    WriteFile(std::string(kHere) + "/real", "real\n");
    // The link leads to a readable regular file, so a move that followed it would succeed; ELOOP
    // shows that the link itself was refused.
    ASSERT_EQ(symlink("real", (std::string(kHere) + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((std::string(kHere) + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(MoveDurably((std::string(kHere) + "/link").c_str(), to.c_str(), Existing::kReplace),
              -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(MoveDurably((std::string(kHere) + "/fifo").c_str(), to.c_str(), Existing::kReplace),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(MoveDurably((std::string(kHere) + "/none").c_str(), to.c_str(), Existing::kReplace),
              -1);
    EXPECT_EQ(errno, ENOENT);

    const std::string tree = std::string(kHere) + "/packages";
    MakeTree(tree);
    // The pipe sits one level down, so looking at the top folder alone would not find it.
    ASSERT_EQ(mkfifo((tree + "/sub/pipe").c_str(), 0600), 0);
    EXPECT_EQ(MoveDurably(tree.c_str(), to.c_str(), Existing::kReplace), -1);
    // Empty means that neither the destination nor a temporary copy of the part already handled
    // remains.
    EXPECT_TRUE(fs::is_empty(kThere));
    ExpectTree(tree);
    EXPECT_EQ(ReadFile(std::string(kHere) + "/real"), "real\n");
}

// A volume that fills up during the copy: the destination stays as it was, nothing half-copied
// is left on it, and the source is untouched.
TEST_F(FileMove, ACopyThatDoesNotFitLeavesNothingHalfCopied) {
    ASSERT_EQ(mkdir(kSmall, 0755), 0);
    ASSERT_EQ(mount("kivo-small", kSmall, "tmpfs", 0, "size=64k"), 0);
    // Written after the mount; a file created earlier would be hidden beneath it.
    WriteFile(std::string(kSmall) + "/KivoUpgrade.tar.gz", "previous\n");
    const std::string big = std::string(kHere) + "/hda1.tgz";
    // 1 << 20 is 1,048,576 bytes, sixteen times the volume's 65,536.
    WriteFile(big, std::string(1 << 20, 'x'));
    EXPECT_EQ(MoveDurably(big.c_str(), (std::string(kSmall) + "/KivoUpgrade.tar.gz").c_str(),
                          Existing::kReplace),
              -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(Names(kSmall), (std::vector<std::string>{"KivoUpgrade.tar.gz"}));
    EXPECT_EQ(ReadFile(std::string(kSmall) + "/KivoUpgrade.tar.gz"), "previous\n");
    EXPECT_EQ(ReadFile(big), std::string(1 << 20, 'x'));

    const std::string tree = std::string(kHere) + "/packages";
    MakeTree(tree);
    // Neither this file nor a.spk fits, so the copy fails whichever comes first. Small entries
    // such as sub/b.spk may already have been copied by then and must disappear again.
    WriteFile(tree + "/huge.spk", std::string(1 << 20, 'p'));
    EXPECT_EQ(MoveDurably(tree.c_str(), (std::string(kSmall) + "/KivoUpgradePackages").c_str(),
                          Existing::kReplace),
              -1);
    EXPECT_EQ(Names(kSmall), (std::vector<std::string>{"KivoUpgrade.tar.gz"}));
    ExpectTree(tree);
}

// An interrupted run's temporary copy (its process is gone) is removed before a new copy is
// made; one whose process still runs is left alone.
TEST_F(FileMove, AnAbandonedCopyIsRemovedAndALiveOneKept) {
    const std::string to = std::string(kThere) + "/KivoUpgrade.tar.gz";
    // A temporary copy is named after the destination plus ".tmp." and a process id. The test
    // relies on no process having the id 999999 or 999998.
    const std::string gone = to + ".tmp.999999";
    // The parent of the test program serves as a running process other than the one that makes the
    // move.
    const std::string live = to + ".tmp." + std::to_string(getppid());
    WriteFile(gone, "half a copy");
    kivo::test::MakeDirectories(to + ".tmp.999998/sub");  // a half-copied folder
    WriteFile(live, "someone's copy");
    const std::string from = std::string(kHere) + "/hda1.tgz";
    WriteFile(from, "archive\n");
    ASSERT_EQ(MoveDurably(from.c_str(), to.c_str(), Existing::kReplace), 0);
    // The half-copied folder must be gone as well as the file, so clearing up has to work on whole
    // trees. The shorter name sorts first because it is a prefix of the other.
    EXPECT_EQ(Names(kThere),
              (std::vector<std::string>{"KivoUpgrade.tar.gz",
                                        "KivoUpgrade.tar.gz.tmp." + std::to_string(getppid())}));
    EXPECT_EQ(ReadFile(live), "someone's copy");
}

TEST_F(FileMove, RemovingATreeNeverFollowsALink) {
    const std::string tree = std::string(kThere) + "/leftover";
    kivo::test::MakeDirectories(tree + "/sub");
    WriteFile(std::string(kHere) + "/victim", "precious\n");
    // Points at the whole source base, so a removal that went through the link would delete the
    // victim file in it.
    ASSERT_EQ(symlink(kHere, (tree + "/sub/out").c_str()), 0);
    ASSERT_EQ(kivo::RemoveTreeDurably(tree.c_str()), 0);
    EXPECT_FALSE(PathExists(tree));
    EXPECT_EQ(ReadFile(std::string(kHere) + "/victim"), "precious\n");
    EXPECT_EQ(kivo::RemoveTreeDurably(tree.c_str()), 0);  // nothing there: nothing to do
}

}  // namespace
