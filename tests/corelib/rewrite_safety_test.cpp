// Every editing operation of the key-value and sectioned file modules against a hostile world:
// a full file system, a read-only one, a target that cannot be renamed over, a foreign owner,
// a symbolic link, a directory, and content no configuration file should hold. The suite runs
// in its own mount namespace (private tmpfs over /tmp), so the mounts made here vanish with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;

constexpr char kContent[] =
    "a=1\n"
    "key=old\n"
    "[s]\n"
    "x=1\n";

kivo::SzHashOwner HashOf(const char* key, const char* value) {
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    EXPECT_GE(KVLIBCSzHashSetValue(hash.address(), key, value), 0);
    return hash;
}

struct Edit {
    const char* name;
    std::function<int(const char* path)> run;
    int success;  // the result of a successful edit
    bool removesTemporaryOnRenameFailure;
};

const std::vector<Edit>& Edits() {
    static const std::vector<Edit> edits = {
        {"KVLIBCFileSetKeyValue",
         [](const char* path) { return KVLIBCFileSetKeyValue(path, "key", "new", nullptr); }, 1,
         true},
        {"KVLIBCFileRemoveKey", [](const char* path) { return KVLIBCFileRemoveKey(path, "key"); },
         1, false},
        {"KVLIBCFileSetKeys",
         [](const char* path) {
             auto set = HashOf("key", "new");
             return KVLIBCFileSetKeys(path, set.get(), nullptr, nullptr);
         },
         1, false},
        {"KVLIBCFileAddLine",
         [](const char* path) { return KVLIBCFileAddLine(path, "a=", "added", 0); }, 1, false},
        // Appending goes through a complete rewrite as well, never an append in place.
        {"KVLIBCFileAddLine appending",
         [](const char* path) {
             return KVLIBCFileAddLine(path, nullptr, "added", KVLIB_FLAG_INSERT_AFTER);
         },
         1, false},
        {"KVLIBCFileSetLine",
         [](const char* path) { return KVLIBCFileSetLine(path, "key=", "key=2", 0); }, 1, false},
        {"KVLIBCFileSetSection",
         [](const char* path) {
             auto hash = HashOf("x", "2");
             return KVLIBCFileSetSection(path, "s", nullptr, hash.get(), nullptr);
         },
         1, false},
        {"KVLIBCFileRemoveSection",
         [](const char* path) { return KVLIBCFileRemoveSection(path, "s"); }, 1, false},
        {"KVLIBCFileAddSection",
         [](const char* path) {
             auto hash = HashOf("y", "1");
             return KVLIBCFileAddSection(path, "t", hash.get(), nullptr);
         },
         1, false},
        {"KVLIBCFileSetSectionValue",
         [](const char* path) { return KVLIBCFileSetSectionValue(path, "s", "x", "2", "%s=%s\n"); },
         0, false},
        {"ReplaceWholeFile",
         [](const char* path) { return kivo::ReplaceWholeFile(path, "replaced=\"whole\"\n"); }, 0,
         true},
    };
    return edits;
}

// A directory on a tmpfs of its own.
class RewriteSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivo-rewrite-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/settings.conf";
        ASSERT_EQ(mount("kivo-rewrite", dir_.c_str(), "tmpfs", 0, "size=256k,mode=0755"), 0)
            << std::strerror(errno);
    }
    void TearDown() override {
        umount2(path_.c_str(), MNT_DETACH);  // a bind mount over the file, if any
        umount2(dir_.c_str(), MNT_DETACH);
        rmdir(dir_.c_str());
    }
    void Clean() {
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::filesystem::remove_all(entry.path());
        }
    }
    // Names in the directory other than the file and the ones given.
    [[nodiscard]] std::vector<std::string> Strays(const std::vector<std::string>& known = {}) {
        std::vector<std::string> strays;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename();
            if (entry.path() == path_ ||
                std::find(known.begin(), known.end(), name) != known.end()) {
                continue;
            }
            strays.push_back(name);
        }
        return strays;
    }
    // Writes until the file system is full.
    void Fill() {
        const std::string filler = dir_ + "/filler";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    }
    std::string dir_;
    std::string path_;
};

TEST_F(RewriteSafety, AFullFileSystemLeavesTheFileAndNoTemporary) {
    for (const auto& edit : Edits()) {
        SCOPED_TRACE(edit.name);
        Clean();
        WriteFile(path_, kContent);
        Fill();
        EXPECT_EQ(edit.run(path_.c_str()), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_WRITE_FAILED);
        EXPECT_EQ(ReadFile(path_), kContent);
        EXPECT_EQ(Strays({"filler"}), std::vector<std::string>{});
    }
}

TEST_F(RewriteSafety, AReadOnlyDirectoryLeavesTheFileAndNoTemporary) {
    for (const auto& edit : Edits()) {
        SCOPED_TRACE(edit.name);
        ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, "size=256k"), 0);
        Clean();
        WriteFile(path_, kContent);
        ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
        EXPECT_EQ(edit.run(path_.c_str()), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
        EXPECT_EQ(ReadFile(path_), kContent);
        EXPECT_EQ(Strays(), std::vector<std::string>{});
    }
}

// A file that is a mount point cannot be renamed over (EBUSY): the temporary file is complete
// by then. The key setter removes it; the other editors leave it for inspection.
TEST_F(RewriteSafety, AFailedRenameLeavesTheFileAndKeepsTheTemporaryWhereDocumented) {
    const std::string source = dir_ + "/source";
    for (const auto& edit : Edits()) {
        SCOPED_TRACE(edit.name);
        umount2(path_.c_str(), MNT_DETACH);
        Clean();
        WriteFile(source, kContent);
        WriteFile(path_, "");
        ASSERT_EQ(mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        EXPECT_EQ(edit.run(path_.c_str()), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_RENAME_FAILED);
        EXPECT_EQ(ReadFile(path_), kContent);
        const auto strays = Strays({"source"});
        if (edit.removesTemporaryOnRenameFailure) {
            EXPECT_EQ(strays, std::vector<std::string>{});
        } else {
            ASSERT_EQ(strays.size(), 1u);
            EXPECT_EQ(strays[0], "settings.conf.tmp." + std::to_string(getpid()));
        }
    }
}

TEST_F(RewriteSafety, OwnerGroupAndModeSurviveEveryEdit) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    for (const auto& edit : Edits()) {
        SCOPED_TRACE(edit.name);
        Clean();
        WriteFile(path_, kContent, 0640);
        ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
        ASSERT_EQ(chmod(path_.c_str(), 02640), 0);
        EXPECT_EQ(edit.run(path_.c_str()), edit.success);
        EXPECT_NE(ReadFile(path_), kContent);
        struct stat status {};
        ASSERT_EQ(stat(path_.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 1234u);
        EXPECT_EQ(status.st_gid, 5678u);
        EXPECT_EQ(status.st_mode & 07777, 02640u);
        EXPECT_EQ(Strays(), std::vector<std::string>{});
    }
}

// The rewrite renames its result over the name it was given: a symbolic link there is replaced
// by a regular file holding the edited content, and the file it pointed to keeps the old one.
TEST_F(RewriteSafety, ASymbolicLinkIsReplacedAndItsTargetKept) {
    const std::string target = dir_ + "/target.conf";
    for (const auto& edit : Edits()) {
        SCOPED_TRACE(edit.name);
        Clean();
        WriteFile(target, kContent, 0600);
        ASSERT_EQ(symlink("target.conf", path_.c_str()), 0);
        EXPECT_EQ(edit.run(path_.c_str()), edit.success);
        struct stat status {};
        ASSERT_EQ(lstat(path_.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 07777, 0600u);  // the target's mode
        EXPECT_NE(ReadFile(path_), kContent);
        EXPECT_EQ(ReadFile(target), kContent);
    }
}

TEST_F(RewriteSafety, ADirectoryIsRefused) {
    for (const auto& edit : Edits()) {
        SCOPED_TRACE(edit.name);
        Clean();
        ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
        EXPECT_EQ(edit.run(path_.c_str()), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
        EXPECT_EQ(Strays(), std::vector<std::string>{});
    }
}

// A FIFO (or any other file that is not a regular file) is refused at once: opening a FIFO for
// reading would wait for a writer forever, and renaming over it would replace it.
TEST_F(RewriteSafety, AFifoIsRefusedWithoutWaiting) {
    for (const auto& edit : Edits()) {
        SCOPED_TRACE(edit.name);
        Clean();
        ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
        const pid_t child = fork();
        if (child == 0) {
            // The section value setter reads the section first: the FIFO reads as empty.
            const bool refused =
                edit.run(path_.c_str()) == -1 && (KVLIBCErrorCode() == ERR_OPEN_FAILED ||
                                                  KVLIBCErrorCode() == ERR_SECTION_NOT_FOUND);
            _exit(refused ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        pid_t done = 0;
        // Generous for a loaded machine; the refusal takes microseconds.
        for (int waited = 0; waited < 1000 && done == 0; ++waited) {
            done = waitpid(child, &status, WNOHANG);
            if (done == 0) usleep(10 * 1000);
        }
        if (done == 0) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the edit waited on the FIFO";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused";
        struct stat fifo {};
        ASSERT_EQ(lstat(path_.c_str(), &fifo), 0);
        EXPECT_TRUE(S_ISFIFO(fifo.st_mode)) << "the FIFO was replaced";
        EXPECT_EQ(Strays(), std::vector<std::string>{});
    }
}

// Lines an edit does not address survive byte for byte, whatever they hold.
TEST_F(RewriteSafety, HostileLinesSurviveEveryEdit) {
    ASSERT_EQ(mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT, "size=16m"), 0);
    const std::string hostile = std::string("crlf=1\r\n") + std::string("n\0ul=\xFF\xFE\n", 8) +
                                "big=" + std::string(1 << 20, 'x') + "\n" + "\x80\x81=\xC3\n" +
                                "#key=comment\n";
    for (const auto& edit : Edits()) {
        // A whole replacement keeps no line of the old file.
        if (std::string_view(edit.name) == "ReplaceWholeFile") continue;
        SCOPED_TRACE(edit.name);
        Clean();
        WriteFile(path_, hostile + kContent);
        EXPECT_EQ(edit.run(path_.c_str()), edit.success);
        const std::string after = ReadFile(path_);
        ASSERT_GE(after.size(), hostile.size());
        EXPECT_TRUE(after.compare(0, hostile.size(), hostile) == 0);
        EXPECT_NE(after.substr(hostile.size()), kContent);
        EXPECT_EQ(Strays(), std::vector<std::string>{});
    }
}

// ----- replacing a whole file from memory -----

TEST_F(RewriteSafety, AWholeReplacementTakesTheOldOwnerAndModeOrTheGivenOnes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    WriteFile(path_, "old", 0640);
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(kivo::ReplaceWholeFile(path_.c_str(), "new content"), 0);
    EXPECT_EQ(ReadFile(path_), "new content");
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);

    // Given mode and this process's owner, whatever the old file had.
    kivo::WholeFileOptions given;
    given.newFileMode = 0604;
    given.keepOwnerAndMode = false;
    ASSERT_EQ(kivo::ReplaceWholeFile(path_.c_str(), "", given), 0);
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0604u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(status.st_size, 0);

    const std::string fresh = dir_ + "/fresh";
    given.keepOwnerAndMode = true;
    given.newFileMode = 0600;
    ASSERT_EQ(kivo::ReplaceWholeFile(fresh.c_str(), "x", given), 0);
    ASSERT_EQ(stat(fresh.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(Strays({"fresh"}), std::vector<std::string>{});
}

TEST_F(RewriteSafety, AWholeReplacementRefusesALinkWhenToldAndNeverWritesThroughOne) {
    const std::string target = dir_ + "/target";
    WriteFile(target, "target");
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    kivo::WholeFileOptions refuse;
    refuse.refuseSymbolicLink = true;
    EXPECT_EQ(kivo::ReplaceWholeFile(path_.c_str(), "x", refuse), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
    EXPECT_TRUE(std::filesystem::is_symlink(path_));
    EXPECT_EQ(ReadFile(target), "target");
    EXPECT_EQ(Strays({"target"}), std::vector<std::string>{});
}

// A process id that no process has now.
pid_t GonePid() {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    EXPECT_GT(gone, 0);
    EXPECT_EQ(waitpid(gone, nullptr, 0), gone);
    return gone;
}

TEST_F(RewriteSafety, LeftoversOfRewritesWhoseProcessIsGoneAreRemovedAndOnlyThose) {
    const pid_t gone = GonePid();
    const std::string prefix = path_ + ".tmp.";
    WriteFile(prefix + std::to_string(gone), "left by a killed rewrite");
    WriteFile(prefix + std::to_string(getpid()), "this process's own");
    WriteFile(prefix + std::to_string(getppid()), "a live process's");
    WriteFile(prefix + "12x", "not a process id");
    WriteFile(prefix + "0" + std::to_string(gone), "not written by a rewrite");
    WriteFile(dir_ + "/other.tmp." + std::to_string(gone), "another file's");
    WriteFile(path_, kContent);
    EXPECT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr), 1);
    std::vector<std::string> left = Strays();
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = {
        "other.tmp." + std::to_string(gone), "settings.conf.tmp.0" + std::to_string(gone),
        "settings.conf.tmp." + std::to_string(getppid()), "settings.conf.tmp.12x"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// Under the name of a dead rewrite's leftover, only what a rewrite leaves goes: a regular file of
// this user with one link and the mode the rewrite gives (the file's), or the 0600 it is made
// with. Whatever else has that name is someone's and stays as it was.
TEST_F(RewriteSafety, ALeftoverNameIsRemovedOnlyForWhatARewriteLeaves) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file another owner";
    const std::string leftover = path_ + ".tmp." + std::to_string(GonePid());
    const std::string other = dir_ + "/other";
    const struct {
        const char* name;
        std::function<void()> plant;
        bool removed;
        const char* other = nullptr;  // what the other file must still hold
    } cases[] = {
        {"the file's mode", [&] { WriteFile(leftover, "complete", 0640); }, true},
        {"the mode a temporary file is made with", [&] { WriteFile(leftover, "partial", 0600); },
         true},
        {"another user's file",
         [&] {
             WriteFile(leftover, "a user's", 0640);
             ASSERT_EQ(chown(leftover.c_str(), 4000, 4000), 0);
         },
         false},
        {"another user's file of the mode a temporary file is made with",
         [&] {
             WriteFile(leftover, "a user's", 0600);
             ASSERT_EQ(chown(leftover.c_str(), 4000, 0), 0);
         },
         false},
        {"another mode", [&] { WriteFile(leftover, "root's, not a rewrite's", 0644); }, false},
        {"a second name of another file",
         [&] {
             WriteFile(other, "linked", 0640);
             ASSERT_EQ(link(other.c_str(), leftover.c_str()), 0);
         },
         false, "linked"},
        {"a symbolic link",
         [&] {
             WriteFile(other, "pointed at", 0640);
             ASSERT_EQ(symlink(other.c_str(), leftover.c_str()), 0);
         },
         false, "pointed at"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(leftover.c_str(), 0640), 0); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clean();
        WriteFile(path_, kContent, 0640);
        c.plant();
        struct stat before {};
        ASSERT_EQ(lstat(leftover.c_str(), &before), 0);

        EXPECT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr), 1);
        EXPECT_NE(ReadFile(path_), kContent);
        struct stat after {};
        if (c.removed) {
            EXPECT_NE(lstat(leftover.c_str(), &after), 0);
            continue;
        }
        if (lstat(leftover.c_str(), &after) != 0) {
            ADD_FAILURE() << "someone's file was removed";
            continue;
        }
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_size, before.st_size);
        if (c.other != nullptr) {
            EXPECT_EQ(ReadFile(other), c.other);
        }
    }
}

// A rename that fails leaves the complete temporary file as "<path>.tmp.<pid>", with the file's
// owner and mode; once its process has gone, the next rewrite of the path takes it for a
// leftover and removes it.
TEST_F(RewriteSafety, WhatAFailedRenameLeavesHasItsDocumentedNameAndGoesWithTheNextRewrite) {
    const std::string source = dir_ + "/source";
    for (const auto& edit : Edits()) {
        if (edit.removesTemporaryOnRenameFailure) continue;
        SCOPED_TRACE(edit.name);
        umount2(path_.c_str(), MNT_DETACH);
        Clean();
        WriteFile(source, kContent, 0640);
        WriteFile(path_, "", 0640);
        ASSERT_EQ(mount(source.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        const pid_t editor = fork();
        if (editor == 0) {
            const bool renameFailed =
                edit.run(path_.c_str()) == -1 && KVLIBCErrorCode() == ERR_RENAME_FAILED;
            _exit(renameFailed ? 0 : 1);
        }
        ASSERT_GT(editor, 0);
        int status = 0;
        ASSERT_EQ(waitpid(editor, &status, 0), editor);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rename did not fail";

        const std::string name = "settings.conf.tmp." + std::to_string(editor);
        ASSERT_EQ(Strays({"source"}), std::vector<std::string>{name});
        struct stat left {};
        ASSERT_EQ(lstat((dir_ + "/" + name).c_str(), &left), 0);
        EXPECT_TRUE(S_ISREG(left.st_mode));
        EXPECT_EQ(left.st_mode & 07777, 0640u);
        EXPECT_EQ(left.st_uid, geteuid());

        ASSERT_EQ(umount2(path_.c_str(), MNT_DETACH), 0);
        WriteFile(path_, kContent, 0640);
        EXPECT_EQ(edit.run(path_.c_str()), edit.success);
        EXPECT_EQ(Strays({"source"}), std::vector<std::string>{});
    }
}

}  // namespace
