#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;

class KeyValueFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivo-kv-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/settings.conf";
    }
    void TearDown() override {
        chmod(dir_.c_str(), 0755);
        std::filesystem::remove_all(dir_);
    }
    // Names in the directory other than the settings file: leftovers of a rewrite.
    [[nodiscard]] int StrayFiles() const {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            if (entry.path() != path_) ++count;
        }
        return count;
    }
    std::string dir_;
    std::string path_;
};

TEST_F(KeyValueFile, SetKeyValueRewritesAsDocumented) {
    struct Case {
        const char* name;
        const char* before;
        const char* key;
        const char* value;
        const char* format;
        const char* after;
    };
    const Case cases[] = {
        {"replaces the first line of the key and drops the later ones",
         "a=1\nkey=x\nb=2\nkey=y\n key = z\n", "key", "new", nullptr, "a=1\nkey=new\nb=2\n"},
        {"appends an absent key", "a=1\n", "key", "v", nullptr, "a=1\nkey=v\n"},
        {"adds the missing newline before appending", "a=1", "key", "v", nullptr, "a=1\nkey=v\n"},
        {"writes the first line of an empty file", "", "key", "v", nullptr, "key=v\n"},
        {"never touches comment lines", "#key=1\n;key=2\nkey=3\n", "key", "4", nullptr,
         "#key=1\n;key=2\nkey=4\n"},
        {"uses the format unchanged", "key=1\n", "key", "a b", "%s=\"%s\"\n", "key=\"a b\"\n"},
        {"a format without newline writes none", "x=1\n", "key", "v", "%s:%s", "x=1\nkey:v"},
        {"keeps CRLF lines it does not touch", "a=1\r\nkey=2\r\n", "key", "3", nullptr,
         "a=1\r\nkey=3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.before);
        EXPECT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(ReadFile(path_), c.after);
        EXPECT_EQ(StrayFiles(), 0);
    }
}

TEST_F(KeyValueFile, SetKeyValueCreatesAMissingFile) {
    EXPECT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "extramsg", "hello", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(path_), "extramsg=\"hello\"\n");
    EXPECT_EQ(StrayFiles(), 0);
}

TEST_F(KeyValueFile, SetKeyValueRefusesBadArguments) {
    const struct {
        const char* path;
        const char* key;
        const char* value;
        const char* format;
        int code;
    } cases[] = {
        {nullptr, "k", "v", nullptr, ERR_BAD_PARAMETERS},
        {"x", nullptr, "v", nullptr, ERR_BAD_PARAMETERS},
        {"x", "k", nullptr, nullptr, ERR_BAD_PARAMETERS},
        {"x", "k", "v", "%s=%d\n", ERR_FORMAT_ERROR},
        {"x", "k", "v", "%s=%s%s\n", ERR_FORMAT_ERROR},
    };
    for (const auto& c : cases) {
        const std::string path = c.path != nullptr ? dir_ + "/" + c.path : "";
        EXPECT_EQ(KVLIBCFileSetKeyValue(c.path != nullptr ? path.c_str() : nullptr, c.key, c.value,
                                        c.format),
                  -1);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
    }
    EXPECT_EQ(StrayFiles(), 0);
}

TEST_F(KeyValueFile, SetKeyValueRefusesADirectory) {
    EXPECT_EQ(KVLIBCFileSetKeyValue(dir_.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
}

TEST_F(KeyValueFile, EditKeepsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    WriteFile(path_, "key=1\n", 0640);
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(path_.c_str(), 02640), 0);
    ASSERT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "key", "2", nullptr), 1);
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    EXPECT_EQ(status.st_mode & 07777, 02640u);
}

TEST_F(KeyValueFile, GetKeyValueReadsTrimmedUnquotedValues) {
    WriteFile(path_,
              "plain=1\n"
              " spaced  =  \"a b\"  \n"
              "quoted=\"x=y\"\n"
              "twice==v\n"
              "empty=\"\"\n"
              "novalue=\n"
              "novalue=later\n"
              "#hidden=1\n"
              "last=1\n"
              "last=2");
    const struct {
        const char* key;
        int flags;
        int result;
        const char* value;
    } cases[] = {
        {"plain", 0, 2, "1"},       {"spaced", 0, 4, "a b"},
        {"quoted", 0, 4, "x=y"},    {"twice", 0, 3, "=v"},
        {"empty", 0, 1, ""},        {"novalue", 0, 0, nullptr},
        {"#hidden", 0, 0, nullptr}, {"missing", 0, 0, nullptr},
        {"last", 0, 2, "1"},        {"last", KVLIB_FLAG_LAST_MATCH, 2, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        char value[16] = "untouched";
        EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), c.key, value, sizeof value, c.flags),
                  c.result);
        if (c.value != nullptr) {
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
        }
    }
}

TEST_F(KeyValueFile, GetKeyValueBufferExactlyFullVersusOneByteShort) {
    WriteFile(path_, "key=abcd\n");
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "key", nullptr, 0, 0), 5);
    char exact[5];
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "key", exact, sizeof exact, 0), 5);
    EXPECT_STREQ(exact, "abcd");
    char shortBuffer[4] = "xyz";
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "key", shortBuffer, sizeof shortBuffer, 0), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(shortBuffer, "xyz");
}

TEST(KeyValueLine, LineMatchHonoursTheFlagWord) {
    const struct {
        const char* line;
        const char* pattern;
        int flags;
        int result;
    } cases[] = {
        {"abc\n", "b", 0, 1},
        {"abc\n", "c\n", 0, 1},  // the newline is part of the text searched
        {"abc\n", "x", 0, 0},
        {"abc\n", "ab", KVLIB_FLAG_MATCH_START, 1},
        {"abc\n", "bc", KVLIB_FLAG_MATCH_START, 0},
        {"abc\n", "bc", KVLIB_FLAG_MATCH_END, 1},
        {"abc", "bc", KVLIB_FLAG_MATCH_END, 1},
        {"abc\r\n", "bc", KVLIB_FLAG_MATCH_END, 0},
        {"abc\nbc", "bc", KVLIB_FLAG_MATCH_END, 1},  // the end is before the first newline
        {"c\n", "abc", KVLIB_FLAG_MATCH_END, 0},
        {"abc\n", "ab", KVLIB_FLAG_MATCH_START | KVLIB_FLAG_MATCH_END, 1},  // start wins
        {"abc\n", "bc", KVLIB_FLAG_MATCH_START | KVLIB_FLAG_MATCH_END, 0},
        {"#abc", "abc", 0, 0},
        {";abc", "abc", 0, 0},
        {" #abc", "#abc", 0, 1},
        {"\xC3\x84"
         "BC",
         "\xC3\xA4"
         "b",
         KVLIB_FLAG_CASE_FOLD | KVLIB_FLAG_MATCH_START, 1},
        {"stra\xC3\x9F"
         "e.conf",
         "STRASSE", KVLIB_FLAG_CASE_FOLD, 1},
        {"\xC3\xA4"
         "bc",
         "\xC3\x84"
         "B",
         0, 0},
        {"\xFF abc", "abc", KVLIB_FLAG_CASE_FOLD, 0},  // not UTF-8: cannot be folded
        {"\xFF abc", "abc", 0, 1},
        {"abc", "b", 0x40 | 0x80, 1},  // directory-listing bits are ignored
        {"abc", "", KVLIB_FLAG_MATCH_END, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + c.pattern);
        EXPECT_EQ(KVLIBCFileLineMatch(c.line, c.pattern, c.flags), c.result);
    }
    KVLIBCErrorSet(ERR_SUCCESS);
    EXPECT_EQ(KVLIBCFileLineMatch("abc", "b", -1), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCFileLineMatch(nullptr, "b", 0), 0);
    EXPECT_EQ(KVLIBCFileLineMatch("abc", nullptr, 0), 0);
}

}  // namespace
