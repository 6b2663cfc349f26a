// The conversions of the service steps on buffers and files of their own, so that the sanitizer
// build watches their edges: the folder list written up to the last byte of its buffer, and
// password lines of any length and content.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "migration/backup_folder_steps.h"
#include "migration/file_sharing_steps.h"
#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;

TEST(ShareListToFolderList, FillsItsBufferUpToTheLastByteAndNoFurther) {
    const struct {
        const char* name;
        size_t size;
        std::string shares;
        const char* folders;  // none: does not fit
    } cases[] = {
        {"empty into one byte", 1, "", ""},
        {"one name, exactly", 4, "abc", nullptr},
        {"one name with its zero", 5, "abc", "/abc"},
        {"a pair with one byte to spare", 7, "ab,", "/ab:/"},
        {"a pair at the last two places", 6, "ab,", nullptr},
        {"two names, exactly", 7, "a,bc", "/a:/bc"},
        {"two names, one byte short", 6, "a,bc", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A heap buffer of exactly that size: a write past its end is caught by the sanitizer.
        const auto buffer = std::make_unique<char[]>(c.size);
        KVLIBCErrorSet(ERR_SUCCESS);
        const int result = kivo::ShareListToFolderList(c.shares.c_str(), buffer.get(), c.size);
        if (c.folders == nullptr) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
            EXPECT_STREQ(buffer.get(), "");
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_STREQ(buffer.get(), c.folders);
        }
    }
}

TEST(RemoveSystemAccounts, KeepsOddLinesWholeAndTheFileItsMode) {
    char pattern[] = "/tmp/kivo-smbpasswd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const kivo::ScopeExit removeDir([&dir] { std::filesystem::remove_all(dir); });
    const std::string path = dir + "/smbpasswd";
    const std::string kept = "long:2000:" + std::string(70000, 'A') + ":\n" +
                             std::string("nul:3000:\0\0:", 12) + "\n" + "# comment\n" +
                             "last:1024:no newline";
    WriteFile(path,
              "root:0:x:\n" + kept.substr(0, kept.find("# comment")) + "sys:99:\n" +
                  kept.substr(kept.find("# comment")),
              0640);
    EXPECT_EQ(kivo::RemoveSystemAccounts(path.c_str()), 0);
    EXPECT_EQ(ReadFile(path), kept);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
}

}  // namespace
