// Copying a file into folders that may hold what someone planted: a link at the destination or
// at one of its folders, a FIFO or device at the source or the destination. A refused copy
// leaves everything as it was, and nothing is written through a link. The suite runs in its own
// mount namespace (private tmpfs over /tmp).
#include "corelib/file_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "private_mounts.h"

namespace {

using kivo::CopyRegularFile;
using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;

// Drives CopyRegularFile with real files below one base folder and judges it by return value,
// recorded error code and what is on disk afterwards. The fixture creates the base with a source
// and a bystander file and removes it all again, so a test starts from the same two files. One
// test follows copies that succeed, checking content and modes. The other walks a table: it clears
// the last case's leftovers, plants an obstacle, lists the base, copies, then compares. The base
// must not exist beforehand, since SetUp's mkdir fails on a taken name.
constexpr char kBase[] = "/tmp/copy";
const std::string kSource = std::string(kBase) + "/source.conf";
// Two levels deep, so that an obstacle can stand at the last folder or at the one above it.
const std::string kOldConf = std::string(kBase) + "/pkg/Old";
// Planted links point here. A write that followed one would change this file's text, which is read
// back after each case.
const std::string kVictim = std::string(kBase) + "/victim";

class FileCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(kBase, 0755), 0);
        // The umask belongs to the whole process and affects the modes checked below, so it is
        // pinned here and put back in TearDown.
        mask_ = umask(022);
        WriteFile(kSource, "source\n", 0640);
        WriteFile(kVictim, "precious\n", 0600);
    }
    void TearDown() override {
        umask(mask_);
        std::filesystem::remove_all(kBase);
    }
    // The names in a folder, sorted (temporary files of a copy included).
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        // directory_iterator gives no fixed order; without the sort, two equal folders could
        // compare as different.
        std::sort(names.begin(), names.end());
        return names;
    }
    mode_t mask_ = 0;
};

TEST_F(FileCopy, MakesTheFoldersAndCopiesLikeCp) {
    // Larger than one block of the copy.
    const std::string big(200 * 1024 + 17, 'b');
    // 204,817 bytes: the odd 17 leaves a partial last block, so a copy that lost or padded its
    // tail would be noticed.
    WriteFile(kSource, big, 0640);
    // The doubled and the trailing slash are part of the check: the file must still arrive in the
    // folder that kOldConf names.
    ASSERT_EQ(CopyRegularFile(kSource.c_str(), {kBase, "pkg//Old/", "a.conf"}), 0);
    // Compared inside EXPECT_TRUE so that a failure does not print 200 KiB of text.
    EXPECT_TRUE(ReadFile(kOldConf + "/a.conf") == big);
    struct stat status {};
    ASSERT_EQ(stat((kOldConf + "/a.conf").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);  // the source's bits less the umask
    ASSERT_EQ(stat(kOldConf.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    // An existing file keeps its mode, as cp leaves it; its content is the source's.
    WriteFile(kOldConf + "/b.conf", "old\n", 0600);
    WriteFile(kSource, "new\n", 0644);
    ASSERT_EQ(CopyRegularFile(kSource.c_str(), {kBase, "pkg/Old", "b.conf"}), 0);
    EXPECT_EQ(ReadFile(kOldConf + "/b.conf"), "new\n");
    ASSERT_EQ(stat((kOldConf + "/b.conf").c_str(), &status), 0);
    // The source was written with 0640 and 0644 in this test, so 0600 can only be the mode the
    // destination had before.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(Names(kOldConf), (std::vector<std::string>{"a.conf", "b.conf"}));

    // No folders to make: the copy goes into the base.
    ASSERT_EQ(CopyRegularFile(kSource.c_str(), {kBase, "", "c.conf"}), 0);
    EXPECT_EQ(ReadFile(std::string(kBase) + "/c.conf"), "new\n");
}

TEST_F(FileCopy, PlantedFilesAreRefusedAndNothingIsWrittenThroughALink) {
    // plant builds the obstacle, source and destination are the arguments of the copy, and code is
    // the error expected beside the return value of -1.
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string source;
        kivo::CopyDestination destination;
        int code;
    };
    // The lambdas capture this by reference, so it has to outlive the table.
    const std::string elsewhere = std::string(kBase) + "/elsewhere";
    // The code tells where the copy stopped: ERR_MKDIR_FAILED for the folder part (".." included),
    // ERR_OPEN_FAILED for the source or the final name, ERR_BAD_PARAMETERS for a file name that
    // contains a slash.
    const Case cases[] = {
        {"a link at the destination",
         [&] {
             std::filesystem::create_directories(kOldConf);
             std::filesystem::create_symlink(kVictim, kOldConf + "/a.conf");
         },
         kSource,
         {kBase, "pkg/Old", "a.conf"},
         ERR_OPEN_FAILED},
        {"a dangling link at the destination",
         [&] {
             std::filesystem::create_directories(kOldConf);
             std::filesystem::create_symlink(elsewhere + "/made", kOldConf + "/a.conf");
         },
         kSource,
         {kBase, "pkg/Old", "a.conf"},
         ERR_OPEN_FAILED},
        {"a FIFO at the destination",
         [&] {
             std::filesystem::create_directories(kOldConf);
             ASSERT_EQ(mkfifo((kOldConf + "/a.conf").c_str(), 0644), 0);
         },
         kSource,
         {kBase, "pkg/Old", "a.conf"},
         ERR_OPEN_FAILED},
        {"a folder at the destination",
         [&] { std::filesystem::create_directories(kOldConf + "/a.conf"); },
         kSource,
         {kBase, "pkg/Old", "a.conf"},
         ERR_OPEN_FAILED},
        {"a link at the last folder",
         [&] {
             // The link's target really exists, so a copy that followed the link could write there
             // and the emptiness check below would show it.
             std::filesystem::create_directories(elsewhere);
             std::filesystem::create_directories(std::string(kBase) + "/pkg");
             std::filesystem::create_symlink(elsewhere, kOldConf);
         },
         kSource,
         {kBase, "pkg/Old", "a.conf"},
         ERR_MKDIR_FAILED},
        {"a link at a middle folder",
         [&] {
             std::filesystem::create_directories(elsewhere);
             std::filesystem::create_symlink(elsewhere, std::string(kBase) + "/pkg");
         },
         kSource,
         {kBase, "pkg/Old", "a.conf"},
         ERR_MKDIR_FAILED},
        {"a file at a folder",
         [&] { WriteFile(std::string(kBase) + "/pkg", ""); },
         kSource,
         {kBase, "pkg/Old", "a.conf"},
         ERR_MKDIR_FAILED},
        {"folders beside the base",
         [] {},
         kSource,
         {kBase, "../elsewhere", "a.conf"},
         ERR_MKDIR_FAILED},
        {"a link at the source",
         [&] { std::filesystem::create_symlink(kVictim, std::string(kBase) + "/linked.conf"); },
         std::string(kBase) + "/linked.conf",
         {kBase, "pkg/Old", "a.conf"},
         ERR_OPEN_FAILED},
        {"a FIFO at the source",
         [&] { ASSERT_EQ(mkfifo((std::string(kBase) + "/fifo.conf").c_str(), 0644), 0); },
         std::string(kBase) + "/fifo.conf",
         {kBase, "pkg/Old", "a.conf"},
         ERR_OPEN_FAILED},
        {"a device at the source",
         [] {},
         "/dev/zero",
         {kBase, "pkg/Old", "a.conf"},
         ERR_OPEN_FAILED},
        {"no source",
         [] {},
         std::string(kBase) + "/missing.conf",
         {kBase, "pkg/Old", "a.conf"},
         ERR_OPEN_FAILED},
        {"a name with a folder",
         [] {},
         kSource,
         {kBase, "pkg/Old", "x/a.conf"},
         ERR_BAD_PARAMETERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all takes away a link itself, not its target, and accepts a missing path, so
        // these four calls suit whatever the last case planted.
        std::filesystem::remove_all(std::string(kBase) + "/pkg");
        std::filesystem::remove_all(elsewhere);
        std::filesystem::remove_all(std::string(kBase) + "/linked.conf");
        std::filesystem::remove_all(std::string(kBase) + "/fifo.conf");
        c.plant();
        // A failed ASSERT inside plant returns only from the lambda; this check is what ends the
        // test.
        if (HasFatalFailure()) return;
        // Taken after planting, so the obstacle counts as present. Where nothing creates pkg, as
        // with the device source, equality also means that the refused copy made no folders.
        const auto before = Names(kBase);
        alarm(10);  // a copy that waits ends the test program instead of hanging it
        EXPECT_EQ(CopyRegularFile(c.source.c_str(), c.destination), -1);
        // Cancels the timer, which would otherwise end the program during a later case or test.
        alarm(0);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
        EXPECT_EQ(Names(kBase), before) << "the copy left something";
        EXPECT_EQ(ReadFile(kVictim), "precious\n");
        if (std::filesystem::exists(elsewhere)) {
            EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "written through a link";
        }
        // is_directory follows links, so the second condition is needed to leave out the case
        // where the last folder is itself a link.
        if (std::filesystem::is_directory(kOldConf) && !std::filesystem::is_symlink(kOldConf)) {
            // The destination's name holds what was planted there, nothing else.
            for (const auto& name : Names(kOldConf)) EXPECT_EQ(name, "a.conf");
        }
    }
}

}  // namespace
