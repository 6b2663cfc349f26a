#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/line_reader.h"
#include "corelib/section_file.h"
#include "emulation.h"
#include "file_fixture.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;

using KeyValueFile = kivo::test::FileTest;

// One line of the key survives an edit. The first line that carries it takes the new value in
// place, and each later one is dropped, including " key = z", because blanks around the key do not
// count. Without such a line the pair goes to the end. Every case here returns 1.
TEST_F(KeyValueFile, SetKeyValueRewritesAsDocumented) {
    struct Case {
        const char* name;
        const char* before;
        const char* key;
        const char* value;
        const char* format;
        const char* after;
    };
    // A null format writes key, '=', value and a newline. A given format is used as it stands, so
    // "%s:%s" leaves "key:v" without a newline at the end of the file. A replaced line takes its
    // line end from the format and not from the old line: "key=2\r\n" becomes "key=3\n" while its
    // CRLF neighbour keeps its own ending.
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
        {"drops adjacent later lines up to a last line without newline", "key=1\nkey=2\nkey=3",
         "key", "v", nullptr, "key=v\n"},
        {"keeps keys that only begin with the key", "key2=1\nkey=2\nkeyx=3\nkey=4\nakey=5\n",
         "key", "v", nullptr, "key2=1\nkey=v\nkeyx=3\nakey=5\n"},
        {"a longer line in place of the first, later lines dropped",
         "a=1\nkey=2\nb=3\nkey=4\nc=5\nkey=6\n", "key", "a much longer value", nullptr,
         "a=1\nkey=a much longer value\nb=3\nc=5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.before);
        EXPECT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(ReadFile(path_), c.after);
        // An edit must not leave any helper file behind in the directory, whether the file grew,
        // shrank or kept its size.
        EXPECT_EQ(StrayFiles(), 0);
    }
}

// A missing file is treated like an empty one: the formatted pair becomes the whole content and
// the call returns 1, as for an ordinary edit.
TEST_F(KeyValueFile, SetKeyValueCreatesAMissingFile) {
    EXPECT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "extramsg", "hello", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(path_), "extramsg=\"hello\"\n");
    EXPECT_EQ(StrayFiles(), 0);
}

// Path, key and value must all be non-null, while a null format is allowed and selects the
// default. The format has to take exactly two strings: "%s=%d\n" has a wrong conversion and
// "%s=%s%s\n" one too many, and both are refused with an error code of their own.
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
        // A std::string cannot be built from a null pointer, so the null path is kept apart here
        // and handed to the call as null below.
        const std::string path = c.path != nullptr ? dir_ + "/" + c.path : "";
        EXPECT_EQ(KVLIBCFileSetKeyValue(c.path != nullptr ? path.c_str() : nullptr, c.key, c.value,
                                        c.format),
                  -1);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
    }
    // Arguments are refused before anything is created, so the directory is still free of extra
    // files after the whole table.
    EXPECT_EQ(StrayFiles(), 0);
}

TEST_F(KeyValueFile, SetKeyValueRefusesADirectory) {
    EXPECT_EQ(KVLIBCFileSetKeyValue(dir_.c_str(), "k", "v", nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
}

// An edit must give the file back with the same owner, group and mode bits, including
// set-group-ID. The numeric ids differ from those of the root user running the test, so a file
// newly made by root would show up in the checks.
TEST_F(KeyValueFile, EditKeepsOwnerGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    WriteFile(path_, "key=1\n", 0640);
    ASSERT_EQ(chown(path_.c_str(), 1234, 5678), 0);
    // The mode is set after the owner because chown may clear the set-ID bits of a file. In the
    // other order the test could start without the 02000 bit it wants to see preserved.
    ASSERT_EQ(chmod(path_.c_str(), 02640), 0);
    ASSERT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "key", "2", nullptr), 1);
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
    // The mask removes the file type bits from st_mode and keeps the nine permission bits plus
    // set-user-ID, set-group-ID and sticky.
    EXPECT_EQ(status.st_mode & 07777, 02640u);
}

// The result is the length of the value plus one for the terminating NUL, so "a b" gives 4 and the
// quoted empty value gives 1. That keeps an empty value apart from 0, which means no value was
// found. The value is everything after the first '=', which is why "twice==v" yields "=v".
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
    // "novalue" gives 0 although a later line has a value: the first line of the key decides, and
    // it has none. For "last" the first line wins by default and KVLIB_FLAG_LAST_MATCH selects the
    // second, whose missing newline does no harm.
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

// A null buffer with size 0 asks for the space needed: "abcd" takes 4 bytes plus the NUL, so 5. A
// buffer of 5 is then enough, and one of 4 fails.
TEST_F(KeyValueFile, GetKeyValueBufferExactlyFullVersusOneByteShort) {
    WriteFile(path_, "key=abcd\n");
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "key", nullptr, 0, 0), 5);
    char exact[5];
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "key", exact, sizeof exact, 0), 5);
    EXPECT_STREQ(exact, "abcd");
    // The four bytes are "xyz" and its NUL. They must be unchanged after the failed call, so a
    // value that does not fit is not copied in part.
    char shortBuffer[4] = "xyz";
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "key", shortBuffer, sizeof shortBuffer, 0), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(shortBuffer, "xyz");
}

TEST(KeyValueLine, LineMatchHonoursTheFlagWord) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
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

// Covers what counts as key and value in odd lines. Both sides are trimmed of blanks and line ends
// and lose one pair of enclosing quotes, but a quote without its partner stays: "\"abc" has four
// characters, hence the result 5.
TEST_F(KeyValueFile, GetKeyValueLineGrammarEdges) {
    // In "=key=v" the leading '=' is skipped when the key is taken, yet the value still starts
    // after the first '=', so key "key" returns "key=v", five bytes plus the NUL. With
    // KVLIB_FLAG_LAST_MATCH a line of the key without value stops the search and the value found
    // so far stands: "key=1", "key=", "key=333" gives "1".
    const struct {
        const char* name;
        // A std::string rather than a char pointer, because one case holds a NUL byte. It passes
        // the length 10 explicitly, without which the content would end at "key=ab".
        std::string content;
        const char* key;
        int flags;
        int result;
        const char* value;
    } cases[] = {
        {"a line without '=' is a key line without value", "key\nkey=1\n", "key", 0, 0, nullptr},
        {"blanks after '=' are no value", "key=  \t\r\nkey=1\n", "key", 0, 0, nullptr},
        {"a line that starts with '=' has the next part as key", "=key=v\n", "key", 0, 6, "key=v"},
        {"CRLF ends are trimmed", "key = v \r\n", "key", 0, 2, "v"},
        {"an unclosed quote stays", "key=\"abc\n", "key", 0, 5, "\"abc"},
        {"the key is trimmed and unquoted too", " \"key\" = v\n", "key", 0, 2, "v"},
        {"keys compare case-sensitively", "KEY=1\n", "key", 0, 0, nullptr},
        {"an indented comment sign is part of the key", " #key=1\n", "#key", 0, 2, "1"},
        {"a NUL byte ends the line's text", std::string("key=ab\0cd\n", 10), "key", 0, 3, "ab"},
        {"the last line decides with flag 0x1", "key=1\nkey=22\n", "key", KVLIB_FLAG_LAST_MATCH, 3,
         "22"},
        {"a later line without value ends the search", "key=1\nkey=\nkey=333\n", "key",
         KVLIB_FLAG_LAST_MATCH, 2, "1"},
        {"non-UTF-8 bytes are plain bytes", "key=\xFF\xFE\n", "key", 0, 3, "\xFF\xFE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.content);
        char value[16] = "untouched";
        // Clears the code left by the previous case, so ERR_KEY_NOT_FOUND below can come only from
        // this call.
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), c.key, value, sizeof value, c.flags),
                  c.result);
        if (c.value != nullptr) {
            EXPECT_STREQ(value, c.value);
            // The size query must return the same number as the real read, because callers use it
            // to allocate the buffer.
            EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), c.key, nullptr, 0, c.flags), c.result);
        } else {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
        }
    }
}

// Failures return -1, apart from the 0 of a key that is not there. A directory fails with the same
// code as a missing file.
TEST_F(KeyValueFile, GetKeyValueFailures) {
    char value[8];
    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(KVLIBCFileGetKeyValue(missing.c_str(), "k", value, sizeof value, 0), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
    EXPECT_EQ(KVLIBCFileGetKeyValue(dir_.c_str(), "k", value, sizeof value, 0), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
    WriteFile(path_, "k=v\n");
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "k", value, sizeof value, -1), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    // A null buffer is accepted only together with size 0, the size query. With any other size it
    // is a bad argument.
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "k", nullptr, 4, 0), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCFileGetKeyValue(nullptr, "k", value, sizeof value, 0), -1);
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), nullptr, value, sizeof value, 0), -1);
}

// The first megabyte line belongs to another key, so the reader has to get across it before it
// reaches the wanted one. Neither the read nor the edit may cut a line: the result is the full
// 1048576 bytes plus one for the NUL.
TEST_F(KeyValueFile, HugeLinesAreReadWhole) {
    const std::string big(1 << 20, 'x');
    WriteFile(path_, "pad=" + big + "\nkey=" + big + "\n");
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "key", nullptr, 0, 0), (1 << 20) + 1);
    std::string value(big.size() + 1, '\0');
    EXPECT_EQ(KVLIBCFileGetKeyValue(path_.c_str(), "key", value.data(), value.size(), 0),
              (1 << 20) + 1);
    // The string has one byte more than the value, for the NUL. Comparing through c_str() stops at
    // that NUL, while comparing the string itself would fail on the extra byte.
    EXPECT_EQ(value.c_str(), big);
    EXPECT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "key", "short", nullptr), 1);
    EXPECT_EQ(ReadFile(path_), "pad=" + big + "\nkey=short\n");
}

// The line readers hold one line of at most kMaxLineLength bytes: a line of exactly that length
// is read, a longer one fails the call as a read error, and an edit then leaves the file alone.
TEST_F(KeyValueFile, ALineOverTheBoundFailsTheCallAndLeavesTheFile) {
    // The long line is the first one and the line asked for is the second, so the failure comes
    // from reading past the long line and not from the match. At the bound, "key=1" is copied with
    // its NUL and gives 6.
    const struct {
        const char* name;
        size_t padLength;  // of the first line, newline included
        int getLine;
        int setLine;
    } cases[] = {
        {"a line of exactly the bound", kivo::kMaxLineLength, 6, 1},
        {"one byte over the bound", kivo::kMaxLineLength + 1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "pad=" and the newline take 5 bytes, so this many 'x' make the first line exactly
        // padLength bytes long.
        const std::string before = "pad=" + std::string(c.padLength - 5, 'x') + "\nkey=1\n";
        WriteFile(path_, before);
        char line[16];
        EXPECT_EQ(KVLIBCFileGetLine(path_.c_str(), "key=", line, sizeof line, 0), c.getLine);
        // In the failing case the read above has already recorded an error. Clearing it shows that
        // the edit reports ERR_READ_FAILED itself.
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCFileSetLine(path_.c_str(), "key=", "key=2", 0), c.setLine);
        if (c.setLine < 0) {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_READ_FAILED);
            EXPECT_EQ(ReadFile(path_), before);
        } else {
            // Skipping padLength bytes drops the whole first line, so only the edited second line
            // is compared.
            EXPECT_EQ(ReadFile(path_).substr(c.padLength), "key=2\n");
        }
        EXPECT_EQ(StrayFiles(), 0);
    }
}

// Tells whether a line belongs to a key by cutting the key part out of the caller's buffer, so the
// line has to be writable and is changed afterwards.
TEST_F(KeyValueFile, LineKeyMatchCutsTheCallersCopy) {
    // Leading '=' signs are skipped to find the key, so "==key=v" has the key "key" and "=" alone
    // has none, not even an empty one. In " =v" the part before '=' is a blank that trims to the
    // empty key, which does match "". A comment line does not match even if the key asked for
    // includes the sign.
    const struct {
        const char* line;
        const char* key;
        int result;
    } cases[] = {
        {"key=value", "key", 1}, {" key = value", "key", 1},
        {"key", "key", 1},       {"==key=v", "key", 1},
        {"#key=v", "#key", 0},   {";key=v", "key", 0},
        {"keys=v", "key", 0},    {"=", "", 0},
        {" =v", "", 1},          {"\"key\"=v", "key", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case gets its own writable copy, since the call writes into the buffer and a string
        // literal must not be modified.
        std::string copy = c.line;
        EXPECT_EQ(KVLIBCFileLineKeyMatch(copy.data(), c.key), c.result);
    }
    char line[] = "key=value";
    ASSERT_EQ(KVLIBCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, "key");  // the '=' became a NUL
    EXPECT_EQ(KVLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

TEST_F(KeyValueFile, SetKeyValueKeepsEveryOtherByte) {
    // CRLF lines, NUL and non-UTF-8 bytes, a line without '=' and a last line without newline
    // all survive an edit of another key byte for byte.
    const std::string other =
        std::string("a=1\r\n\xFF\xFE=\x80\nnul=x\0y\n# c=1\nbare line\n", 34) + "key=old\n" +
        "tail=no newline";
    WriteFile(path_, other);
    ASSERT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "key", "new", nullptr), 1);
    std::string expected = other;
    expected.replace(expected.find("key=old"), 7, "key=new");
    EXPECT_EQ(ReadFile(path_), expected);
    ASSERT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "added", "1", nullptr), 1);
    // The last line had no newline, so one is put in before the appended pair. Otherwise the pair
    // would run into "tail=no newline" and become part of its value.
    EXPECT_EQ(ReadFile(path_), expected + "\nadded=1\n");
}

// Returns the number of lines removed. A bare "key" without '=' counts as a line of the key, so
// the first case removes three. Comment lines and longer keys such as "key2" stay, and a last line
// that stays keeps its missing newline.
TEST_F(KeyValueFile, RemoveKeyDropsEveryLineOfTheKey) {
    const struct {
        const char* before;
        const char* key;
        int result;
        const char* after;
    } cases[] = {
        {"a=1\nkey=1\nb=2\n key =2\nkey\n", "key", 3, "a=1\nb=2\n"},
        {"#key=1\n;key=2\nkey=3", "key", 1, "#key=1\n;key=2\n"},
        {"a=1\nkey=1", "key", 1, "a=1\n"},
        {"a=1\n", "key", 0, "a=1\n"},
        {"", "key", 0, ""},
        {"key=1\nkey=2\nkey=3\n", "key", 3, ""},
        {"key=1\nkey2=2\nkey=3\nb=4", "key", 2, "key2=2\nb=4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        WriteFile(path_, c.before);
        // The inode number taken before the call tells an untouched file from one that was
        // replaced by a new file with the same content.
        struct stat before {};
        ASSERT_EQ(stat(path_.c_str(), &before), 0);
        EXPECT_EQ(KVLIBCFileRemoveKey(path_.c_str(), c.key), c.result);
        EXPECT_EQ(ReadFile(path_), c.after);
        EXPECT_EQ(StrayFiles(), 0);
        // Removing nothing returns 0 and still records ERR_KEY_NOT_FOUND, so 0 here is an answer
        // with a reason and not a plain success.
        if (c.result == 0) {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
            struct stat after {};
            ASSERT_EQ(stat(path_.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten at all
        }
    }
    // There is nothing to remove from a missing file, so it is an error here, whereas setting a
    // key creates the file.
    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(KVLIBCFileRemoveKey(missing.c_str(), "key"), -1);
    EXPECT_EQ(KVLIBCFileRemoveKey(nullptr, "key"), -1);
}

// Thousands of lines of one key among other lines: every one goes, whatever block of the file it
// lies in, and every other line stays in its place.
TEST_F(KeyValueFile, ManyLinesOfOneKeyAreEditedInOnePass) {
    std::string content;
    std::string others;
    for (int i = 0; i < 20000; ++i) {
        const std::string other = "other_" + std::to_string(i) + "=\"" + std::to_string(i) + "\"\n";
        content += other;
        others += other;
        // Leaves out i = 0, 3, 6 and so on up to 19998, which is 6667 of the 20000 rounds. The
        // remaining 13333 rounds add a "dup" line, and that is the count the removal must return.
        if (i % 3 != 0) content += "dup=\"" + std::to_string(i) + "\"\n";
    }
    WriteFile(path_, content);
    EXPECT_EQ(KVLIBCFileRemoveKey(path_.c_str(), "dup"), 13333);
    EXPECT_EQ(ReadFile(path_), others);

    WriteFile(path_, content);
    ASSERT_EQ(KVLIBCFileSetKeyValue(path_.c_str(), "dup", "set", kKeyValueQuotedFormat), 1);
    std::string expected = others;
    // The first "dup" line was written in round 1, right after other_1, so the single remaining
    // line belongs in front of other_2. The '=' in the search text keeps it from matching other_20
    // and the like.
    expected.insert(expected.find("other_2="), "dup=\"set\"\n");
    EXPECT_EQ(ReadFile(path_), expected);
    EXPECT_EQ(StrayFiles(), 0);
}

// Gives 1 if the value equals the expected text apart from case, and 0 if it differs. The default
// result is used only when the key is absent: an empty value counts as present, so "empty" gives 0
// although its default is 1.
TEST_F(KeyValueFile, CheckKeyValueComparesIgnoringCase) {
    WriteFile(path_, "on=YES\noff=no\nempty=\"\"\nlong=" + std::string(600, 'y') + "\n");
    const struct {
        const char* key;
        int defaultResult;
        int result;
    } cases[] = {
        {"on", 0, 1},     {"off", 1, 0},    {"empty", 1, 0},
        {"absent", 0, 0}, {"absent", 1, 1}, {"long", 1, 0},  // a read error gives 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(KVLIBCFileCheckKeyValue(path_.c_str(), c.key, "yes", c.defaultResult), c.result);
    }
    // The capture starts after the table, so its single line belongs to the call on the missing
    // file. That failure is logged at debug level and gives 0 even though the default is 1.
    kivo::test::LogCapture log;
    const std::string missing = dir_ + "/missing";
    EXPECT_EQ(KVLIBCFileCheckKeyValue(missing.c_str(), "on", "yes", 1), 0);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].priority, LOG_DEBUG);
    // The expected text stops right after the colon, so the source position that follows may
    // change without breaking the test.
    EXPECT_TRUE(log.Contains(" KVLIBCFileGetKeyValue(on) failed [0x0900 keyvalue_file:"))
        << log.Dump();
    EXPECT_EQ(KVLIBCFileCheckKeyValue(path_.c_str(), "on", nullptr, 1), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// Copies the pairs into a sorted map, so a comparison does not depend on the slot order of the
// hash. emplace keeps the first value of a key, so it would not overwrite one seen earlier.
std::map<std::string, std::string> HashContents(const KVLIBSZHASH* hash) {
    std::map<std::string, std::string> pairs;
    kivo::ForEachPair(hash, [&](const char* key, const char* value) {
        pairs.emplace(key, value);
        return true;
    });
    return pairs;
}

// The two modes differ on repeated keys. Without a list each line overwrites the one before, so
// "a" ends as 3, while with a list only the first line of a wanted key counts and "a" is 1. Lines
// without the separator, comments and lines with an empty value add nothing, and "==c=4" is read
// as c with value 4.
TEST_F(KeyValueFile, GetKeysReadsAllOrOnlyTheFirstLineOfWantedKeys) {
    WriteFile(path_,
              "a=1\n"
              "#b=hidden\n"
              " b = \"two\" \n"
              "a=3\n"
              "noseparator\n"
              "empty=\n"
              "==c=4\n"
              "d:5\n");
    kivo::SzHashOwner all(KVLIBCSzHashAlloc(0));
    EXPECT_EQ(KVLIBCFileGetKeys(path_.c_str(), nullptr, all.address(), "="), 3);
    EXPECT_EQ(HashContents(all.get()),
              (std::map<std::string, std::string>{{"a", "3"}, {"b", "two"}, {"c", "4"}}));

    kivo::SzListOwner wanted(KVLIBCSzListAlloc(0));
    // "zz" is not in the file and "a" is listed twice. Neither may disturb the result, and all
    // four items must still be in the list afterwards.
    for (const char* key : {"a", "c", "zz", "a"}) {
        ASSERT_GE(KVLIBCSzListPush(wanted.address(), key), 0);
    }
    kivo::SzHashOwner some(KVLIBCSzHashAlloc(0));
    ASSERT_GE(KVLIBCSzHashSetValue(some.address(), "preset", "x"), 0);
    // The result is the number of pairs in the hash after the call, not of lines read: "a", "c"
    // and the "preset" entry that was there before make 3. The earlier entry is kept.
    EXPECT_EQ(KVLIBCFileGetKeys(path_.c_str(), wanted.get(), some.address(), "="), 3);
    EXPECT_EQ(HashContents(some.get()),
              (std::map<std::string, std::string>{{"a", "1"}, {"c", "4"}, {"preset", "x"}}));
    EXPECT_EQ(wanted.get()->nItem, 4u);  // the caller's list is not consumed

    kivo::SzHashOwner colon(KVLIBCSzHashAlloc(0));
    // With ':' as separator only "d:5" has a key and a value, because the other lines contain no
    // colon.
    EXPECT_EQ(KVLIBCFileGetKeys(path_.c_str(), nullptr, colon.address(), ":"), 1);
    EXPECT_STREQ(KVLIBCSzHashGetValue(colon.get(), "d"), "5");

    EXPECT_EQ(KVLIBCFileGetKeys(dir_.c_str(), nullptr, all.address(), "="), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
    EXPECT_EQ(KVLIBCFileGetKeys(path_.c_str(), nullptr, nullptr, "="), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// Builds an owned hash from literal pairs. The check is an EXPECT because gtest's ASSERT macros
// return without a value and so cannot be used in a function that returns one. The caller must
// keep the returned owner alive for as long as it uses the pointer from get().
kivo::SzHashOwner HashOf(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    for (const auto& [key, value] : pairs) {
        EXPECT_GE(KVLIBCSzHashSetValue(hash.address(), key, value), 0);
    }
    return hash;
}

// An entry of either hash is used up by the first line that carries its key, so later lines of
// that key stay, unlike with KVLIBCFileSetKeyValue. Set entries that found no line are appended in
// the slot order of the hash: given as key, b, a they come out as a, b, key.
TEST_F(KeyValueFile, SetKeysReplacesInPlaceDeletesAndAppendsInSlotOrder) {
    // The result counts deleted lines plus written pairs. For "k=1\nk=2\nx=0\n" with k in both
    // hashes, the delete entry takes the first line and the set entry replaces the second, which
    // makes 2. If "k=1" is the only line it is deleted and the pair is appended, again 2, and the
    // file looks as if it had been replaced in place.
    const struct {
        const char* name;
        const char* before;
        std::initializer_list<std::pair<const char*, const char*>> set;
        std::initializer_list<std::pair<const char*, const char*>> remove;
        int result;
        const char* after;
    } cases[] = {
        {"replaces in place and keeps a second line",
         "a=1\nb=2\na=3\n",
         {{"a", "x"}},
         {},
         1,
         "a=\"x\"\nb=2\na=3\n"},
        {"appends absent keys in slot order",
         "z=0\n",
         {{"key", "1"}, {"b", "2"}, {"a", "3"}},
         {},
         3,
         "z=0\na=\"3\"\nb=\"2\"\nkey=\"1\"\n"},
        // A deleted key leaves the delete hash with its first line: later lines of it stay.
        {"deletes only the first line of a deleted key",
         "d=1\nx=2\nd=3\n",
         {},
         {{"d", ""}},
         1,
         "x=2\nd=3\n"},
        {"a third line of a deleted key stays too", "d=1\nd=2\nd=3\n", {}, {{"d", ""}}, 1,
         "d=2\nd=3\n"},
        {"a key in both hashes: first line dropped, second replaced",
         "k=1\nk=2\nx=0\n",
         {{"k", "9"}},
         {{"k", ""}},
         2,
         "k=\"9\"\nx=0\n"},
        {"a deleted key that is absent changes nothing", "x=0\n", {}, {{"d", ""}}, 0, "x=0\n"},
        {"comments and bare lines stay",
         "#a=1\n;a=2\n\n  \na=3\n",
         {{"a", "4"}},
         {},
         1,
         "#a=1\n;a=2\n\n  \na=\"4\"\n"},
        {"a last line without newline gets one before an append",
         "x=1",
         {{"y", "2"}},
         {},
         1,
         "x=1\ny=\"2\"\n"},
        {"delete wins over set for the first line",
         "k=1\n",
         {{"k", "2"}},
         {{"k", ""}},
         2,
         "k=\"2\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.before);
        auto set = HashOf(c.set);
        auto remove = HashOf(c.remove);
        EXPECT_EQ(KVLIBCFileSetKeys(path_.c_str(), set.get(), remove.get(), kKeyValueQuotedFormat),
                  c.result);
        EXPECT_EQ(ReadFile(path_), c.after);
        EXPECT_EQ(StrayFiles(), 0);
    }
}

TEST_F(KeyValueFile, SetKeysCreatesAMissingFileWithMode0644) {
    // A mask of 077 would turn 0644 into 0600 for a file created the ordinary way, so the mode
    // check below fails unless the call sets the mode regardless of the mask.
    const mode_t old = umask(077);
    auto set = HashOf({{"a", "1"}});
    EXPECT_EQ(KVLIBCFileSetKeys(path_.c_str(), set.get(), nullptr, nullptr), 1);
    // The mask belongs to the whole process and is put back at once, before the checks that could
    // end the test. The check above is an EXPECT, so this line is reached even if it fails.
    umask(old);
    EXPECT_EQ(ReadFile(path_), "a=1\n");
    struct stat status {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, getuid());

    auto again = HashOf({{"b", "2"}});
    // A bad format and a call with neither hash are both refused before the file is touched: it
    // still holds just "a=1\n" at the end.
    EXPECT_EQ(KVLIBCFileSetKeys(path_.c_str(), again.get(), nullptr, "%s=%d\n"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_FORMAT_ERROR);
    EXPECT_EQ(KVLIBCFileSetKeys(path_.c_str(), nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ReadFile(path_), "a=1\n");
}

// Handles a single line of an edit. The result 1 means the line is dealt with, either replaced by
// the new pair on the stream or dropped with nothing written. The result 0 means it concerns
// neither hash, and since nothing is written then, copying it is up to the caller.
TEST(KeyValueLine, LineKeyMoveHash2FileConsumesOrPassesALine) {
    const struct {
        const char* line;
        int result;
        const char* written;
    } cases[] = {
        {"set=old\n", 1, "set=new\n"}, {"del=1\n", 1, ""}, {"other=1\n", 0, ""},
        {"#set=old\n", 0, ""},         {"\n", 0, ""},      {"=\n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto set = HashOf({{"set", "new"}});
        auto remove = HashOf({{"del", ""}});
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(KVLIBILineKeyMoveHash2File(stream, c.line, set.get(), remove.get(), nullptr),
                  c.result);
        // A memory stream sets the buffer pointer and size only on a flush or close, so it is
        // closed before they are read. The buffer then belongs to the caller and has to be freed.
        std::fclose(stream);
        EXPECT_EQ(std::string(buffer, size), c.written);
        std::free(buffer);
    }
}

// The line is trimmed (blanks, then one pair of enclosing quotes) before the comment and key
// decision; the key part is then trimmed on its own, so a quote left over belongs to the key.
TEST(KeyValueLine, LineKeyMoveHash2FileTrimsTheLineBeforeDeciding) {
    // In "\"k\"=1" the last character is not a quote, so the line keeps its quotes and the key
    // part loses its own pair later, giving k. In "\"k\"=\"1\"" the outer quotes enclose the whole
    // line and go first. What is left begins with k\"=, so the key is k followed by a quote.
    const struct {
        const char* line;
        int result;
        const char* written;
    } cases[] = {
        {"  ;c=1\n", 0, ""},                // blanks, then ';': a comment
        {"\t#h=1\n", 0, ""},                // tab, then '#': a comment
        {";c=1\n", 0, ""},                  // a comment in the first column
        {"\"k=1\"\n", 1, "k=new\n"},       // the whole line quoted: key k
        {"\"k\"=1\n", 1, "k=new\n"},       // a quoted key part: key k
        {"\"k\"=\"1\"\n", 1, "k\"=quoted\n"},  // outer quotes go with the line: key k"
        {"  k = 1 \n", 1, "k=new\n"},
        {" \t \n", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The hashes hold entries for ";c" and "#h" on purpose. The comment lines still give 0,
        // which shows that a line is recognised as a comment before its key is looked up.
        auto set = HashOf({{"k", "new"}, {";c", "new"}, {"#h", "new"}, {"k\"", "quoted"}});
        auto remove = HashOf({{";c", ""}});
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(KVLIBILineKeyMoveHash2File(stream, c.line, set.get(), remove.get(), nullptr),
                  c.result);
        std::fclose(stream);
        EXPECT_EQ(std::string(buffer, size), c.written);
        std::free(buffer);
    }
}

// The error record describes the last failure: a call that succeeds by creating the file it was
// asked to edit has no failure to record, whatever it found missing on the way.
TEST_F(KeyValueFile, CreatingAMissingFileLeavesTheErrorRecordAsItWas) {
    const struct {
        const char* name;
        // Each edit is wrapped so that it needs only a path, which lets five functions with
        // different arguments run through the same three situations.
        std::function<int(const char*)> run;
        int success;
    } edits[] = {
        {"KVLIBCFileSetKeyValue",
         [](const char* path) { return KVLIBCFileSetKeyValue(path, "k", "v", nullptr); }, 1},
        {"KVLIBCFileAddLine", [](const char* path) { return KVLIBCFileAddLine(path, "p", "l", 0); },
         1},
        {"KVLIBCFileSetLine",
         [](const char* path) { return KVLIBCFileSetLine(path, "p", "l", 0); }, 1},
        {"KVLIBCFileSetKeys",
         [](const char* path) {
             auto set = HashOf({{"k", "v"}});
             return KVLIBCFileSetKeys(path, set.get(), nullptr, nullptr);
         },
         1},
        {"KVLIBCFileAddSection",
         [](const char* path) {
             auto pairs = HashOf({{"k", "v"}});
             return KVLIBCFileAddSection(path, "s", pairs.get(), nullptr);
         },
         1},
    };
    // A missing file is created and counts as success, but a missing directory is not created, so
    // opening the file there fails.
    const struct {
        const char* name;
        bool exists;
        bool directoryMissing;
    } places[] = {
        {"missing file", false, false},
        {"existing file", true, false},
        {"missing directory", false, true},
    };
    for (const auto& edit : edits) {
        for (const auto& place : places) {
            SCOPED_TRACE(std::string(edit.name) + ", " + place.name);
            std::filesystem::remove_all(dir_ + "/sub");
            const std::string path =
                place.directoryMissing ? dir_ + "/sub/file.conf" : dir_ + "/file.conf";
            std::filesystem::remove(path);
            // "p=0" contains the pattern "p" that the two line functions look for, so they find
            // their line and return 1 on an existing file too.
            if (place.exists) WriteFile(path, "p=0\n");
            // Seeds the record with a code, a file name and a line that the edits would not
            // produce. A successful edit must leave all three as they are, while the missing
            // directory must replace the code.
            KVLIBCErrorSetAt(ERR_KEY_EXISTS, "earlier", 7);
            if (place.directoryMissing) {
                EXPECT_EQ(edit.run(path.c_str()), -1);
                EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
                continue;
            }
            EXPECT_EQ(edit.run(path.c_str()), edit.success);
            EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_EXISTS);
            EXPECT_STREQ(KVLIBCErrorFile(), "earlier");
            EXPECT_EQ(KVLIBCErrorLine(), 7);
        }
    }
}

// Section headers do not separate the keys: all pairs go into one hash, so "top" from [t] replaces
// the "top" above the first section. Comments, lines without '=' and lines without a key are
// passed over, which leaves two pairs and the result 2.
TEST_F(KeyValueFile, GetPairReadsEverySection) {
    WriteFile(path_, "top=1\n[s]\n a = b \n#c=d\nnoequals\n=nokey\n[t]\ntop=2\n");
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    EXPECT_EQ(KVLIBCFileGetPair(path_.c_str(), hash.address()), 2);
    EXPECT_EQ(HashContents(hash.get()),
              (std::map<std::string, std::string>{{"a", "b"}, {"top", "2"}}));
}

// The new line goes before the first match unless the flags ask for the last match or the place
// after it. Without a pattern it becomes the first line, or the last with KVLIB_FLAG_INSERT_AFTER.
// The call supplies the newline, also for an old last line that lacked one.
TEST_F(KeyValueFile, AddLineInsertsAtTheMatchOrAtTheEnds) {
    const struct {
        const char* name;
        const char* before;
        const char* pattern;
        int flags;
        int result;
        const char* after;
    } cases[] = {
        {"before the first match", "a\nb1\nb2\n", "b", 0, 1, "a\nNEW\nb1\nb2\n"},
        {"after the last match", "a\nb1\nb2\nc\n", "b",
         KVLIB_FLAG_LAST_MATCH | KVLIB_FLAG_INSERT_AFTER, 1, "a\nb1\nb2\nNEW\nc\n"},
        {"after a last line without newline", "a\nb", "b", KVLIB_FLAG_INSERT_AFTER, 1,
         "a\nb\nNEW\n"},
        {"no pattern: new first line", "a\n", nullptr, 0, 1, "NEW\na\n"},
        {"no pattern, append", "a\n", nullptr, KVLIB_FLAG_INSERT_AFTER, 1, "a\nNEW\n"},
        {"no pattern, append after a line without newline", "a", nullptr, KVLIB_FLAG_INSERT_AFTER,
         1, "a\nNEW\n"},
        {"start match", "xb\nbx\n", "b", KVLIB_FLAG_MATCH_START, 1, "xb\nNEW\nbx\n"},
        {"comment lines never match", "#b\n", "b", 0, 0, "#b\n"},
        {"no match", "a\n", "zzz", 0, 0, "a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.before);
        EXPECT_EQ(KVLIBCFileAddLine(path_.c_str(), c.pattern, "NEW", c.flags), c.result);
        EXPECT_EQ(ReadFile(path_), c.after);
        if (c.result == 0) {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
        }
        EXPECT_EQ(StrayFiles(), 0);
    }
    const std::string missing = dir_ + "/new.conf";
    // A pattern without a match leaves an existing file alone and returns 0, but a missing file is
    // created with the new line even though no line could match.
    EXPECT_EQ(KVLIBCFileAddLine(missing.c_str(), "whatever", "NEW", 0), 1);
    EXPECT_EQ(ReadFile(missing), "NEW\n");
}

// The result is the length of the line plus one for the NUL. Only the '\n' is cut off: "alpha 1\r"
// keeps its carriage return and counts 8 bytes plus 1. A size of 10 is enough for "alpha 333" and
// 9 is not.
TEST_F(KeyValueFile, GetLineCopiesTheMatchingLineWithoutItsNewline) {
    WriteFile(path_, "alpha 1\r\nbeta 2\nalpha 333\nlast");
    const struct {
        const char* pattern;
        int flags;
        int size;
        int result;
        const char* line;
    } cases[] = {
        {"alpha", 0, 16, 9, "alpha 1\r"},
        {"alpha", KVLIB_FLAG_LAST_MATCH, 16, 10, "alpha 333"},
        {"alpha", KVLIB_FLAG_LAST_MATCH, 10, 10, "alpha 333"},  // exactly full
        {"alpha", KVLIB_FLAG_LAST_MATCH, 9, -1, ""},            // one byte short: cleared
        {"last", KVLIB_FLAG_MATCH_END, 16, 5, "last"},
        {"gamma", 0, 16, 0, "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        char line[16] = "untouched";
        EXPECT_EQ(KVLIBCFileGetLine(path_.c_str(), c.pattern, line, c.size, c.flags), c.result);
        EXPECT_STREQ(line, c.line);
    }
    char line[4];
    // Size 0 is an error here, whereas KVLIBCFileGetKeyValue takes it, together with a null
    // buffer, as a question for the size needed.
    EXPECT_EQ(KVLIBCFileGetLine(path_.c_str(), "alpha", line, 0, 0), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// Every matching line clears the whole buffer before it is copied in; a line that does not fit
// leaves it all zero, and without a match the buffer is not touched.
TEST_F(KeyValueFile, GetLineClearsTheWholeBufferOnEachMatchingLine) {
    WriteFile(path_, "alpha 1\r\nbeta 2\nalpha 333\n");
    // The expected buffers contain NUL bytes, so their lengths are given explicitly. With size 9,
    // "alpha 1\r" and its NUL fit exactly, but the later "alpha 333" needs 10. The call fails, and
    // the bytes of the earlier match must be gone as well.
    const struct {
        const char* name;
        const char* pattern;
        int flags;
        int size;
        int result;
        std::string buffer;  // the first `size` bytes afterwards
    } cases[] = {
        {"first match, the rest zeroed", "alpha", 0, 12, 9, std::string("alpha 1\r\0\0\0\0", 12)},
        {"last match, the earlier one's bytes gone", "alpha", KVLIB_FLAG_LAST_MATCH, 12, 10,
         std::string("alpha 333\0\0\0", 12)},
        {"the first fits, the last does not: all zero", "alpha", KVLIB_FLAG_LAST_MATCH, 9, -1,
         std::string(9, '\0')},
        {"exactly full", "beta", 0, 7, 7, std::string("beta 2\0", 7)},
        {"no match: untouched", "gamma", 0, 12, 0, std::string(12, 'X')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All 16 bytes start as 'X', so zeroed bytes can be told from untouched ones and the part
        // beyond the given size shows whether the call wrote too far.
        std::string buffer(16, 'X');
        EXPECT_EQ(KVLIBCFileGetLine(path_.c_str(), c.pattern, buffer.data(), c.size, c.flags),
                  c.result);
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(c.size)), c.buffer);
        EXPECT_EQ(buffer.substr(static_cast<size_t>(c.size)),
                  std::string(16 - static_cast<size_t>(c.size), 'X'))
            << "written past the size";
    }
}

// Only one matching line changes, the first or, with KVLIB_FLAG_LAST_MATCH, the last, and other
// matches stay. A null replacement removes the line. No match returns 0 and leaves the content as
// it was.
TEST_F(KeyValueFile, SetLineReplacesOrRemovesOneMatchingLine) {
    const struct {
        const char* before;
        const char* pattern;
        const char* replacement;
        int flags;
        int result;
        const char* after;
    } cases[] = {
        {"a=1\nb=2\na=3\n", "a=", "a=9", 0, 1, "a=9\nb=2\na=3\n"},
        {"a=1\nb=2\na=3\n", "a=", "a=9", KVLIB_FLAG_LAST_MATCH, 1, "a=1\nb=2\na=9\n"},
        {"a=1\nb=2\na=3", "a=", nullptr, KVLIB_FLAG_LAST_MATCH, 1, "a=1\nb=2\n"},
        {"a=1\n", "z", "z", 0, 0, "a=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        WriteFile(path_, c.before);
        EXPECT_EQ(KVLIBCFileSetLine(path_.c_str(), c.pattern, c.replacement, c.flags), c.result);
        EXPECT_EQ(ReadFile(path_), c.after);
        EXPECT_EQ(StrayFiles(), 0);
    }
    const std::string created = dir_ + "/created";
    EXPECT_EQ(KVLIBCFileSetLine(created.c_str(), "x", "line", 0), 1);
    EXPECT_EQ(ReadFile(created), "line\n");
    const std::string empty = dir_ + "/empty";
    // With nothing to write, a missing file is still created, empty, and the call counts as a
    // success.
    EXPECT_EQ(KVLIBCFileSetLine(empty.c_str(), "x", nullptr, 0), 1);
    EXPECT_EQ(ReadFile(empty), "");
}

// Pieces are added after the items already in the list and keep their newline, so joining them
// gives the file back. The 2500 bytes split into 1023, 1023 and 454, and the last piece also
// carries the newline. Success is 0 here, not the number of lines.
TEST_F(KeyValueFile, ReadLinesSplitsLongLinesInto1023BytePieces) {
    const std::string longLine(2500, 'l');
    WriteFile(path_, "short\n" + longLine + "\nend");
    kivo::SzListOwner list(KVLIBCSzListAlloc(0));
    ASSERT_GE(KVLIBCSzListPush(list.address(), "kept"), 0);
    EXPECT_EQ(KVLIBCFileReadLines(path_.c_str(), list.address()), 0);
    std::vector<std::string> items;
    for (int i = 0; i < static_cast<int>(list.get()->nItem); ++i) {
        items.emplace_back(KVLIBCSzListGet(list.get(), i));
    }
    EXPECT_EQ(items, (std::vector<std::string>{"kept", "short\n", longLine.substr(0, 1023),
                                               longLine.substr(1023, 1023),
                                               longLine.substr(2046) + "\n", "end"}));
    EXPECT_EQ(KVLIBCFileReadLines(dir_.c_str(), list.address()), -1);
}

// Uses std::string_view::find as the reference, so the result must agree on every combination,
// including "not found" when the needle is longer than the text or the start lies beyond its end.
TEST(KeyValueLine, FindBytesAgreesWithAPlainSearch) {
    // Texts over a two-letter alphabet are full of near matches; every needle length, start
    // and text length around the 16-byte blocks of the search is tried.
    std::string text;
    // The fixed start value yields the same text on every run, so a failure can be repeated. The
    // type is unsigned because the multiplication is meant to overflow, which wraps for unsigned
    // and would be undefined for int.
    unsigned state = 12345;
    for (int i = 0; i < 200; ++i) {
        state = state * 1103515245 + 12345;
        // Takes the upper bits because the low bits of such a generator repeat after a short
        // period. About one letter in three becomes 'b'.
        text += (state >> 16) % 3 == 0 ? 'b' : 'a';
    }
    for (const size_t needleLength : {1u, 2u, 3u, 5u, 16u, 17u, 40u}) {
        // Steps of 7 reach every remainder modulo 16 within the first sixteen lengths, so the text
        // ends at each possible place inside a 16-byte block.
        for (size_t textLength = 0; textLength <= 120; textLength += 7) {
            const std::string_view haystack(text.data(), textLength);
            // Needles are cut from the text itself, so many of them do occur. Those taken from
            // beyond textLength may be absent, which tests the unsuccessful search as well.
            for (size_t at = 0; at + needleLength <= 150; at += 11) {
                const std::string_view needle(text.data() + at, needleLength);
                for (const size_t from : {size_t{0}, size_t{1}, size_t{15}, size_t{33}}) {
                    EXPECT_EQ(kivo::FindBytes(haystack, needle, from), haystack.find(needle, from))
                        << needleLength << " " << textLength << " " << at << " " << from;
                }
            }
        }
    }
}

}  // namespace
