/*
 * Checks the string helpers and the Unicode text calls against fixed inputs, looking at the return
 * value, the output and, for many failures, the code that KVLIBCErrorCode gives straight after the
 * failing call. Rows of input and expected result run in loops under SCOPED_TRACE, so a failure
 * names its row. Where a helper works both in place and into a separate buffer, both ways are
 * tried, and buffer sizes sit right at the limit to pin down the byte needed for the NUL. The
 * Unicode tests skip themselves when a reason not to run is reported.
 */
#include "corelib/string_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/string_list.h"
#include "corelib/unicode.h"
#include "emulation.h"
#include "log_capture.h"

namespace {

// Copies the items into strings so that a whole list can be compared with ==, which checks number,
// order and content at once and prints both sides on a mismatch.
std::vector<std::string> ItemsOf(const KVLIBSZLIST* list) {
    std::vector<std::string> items;
    for (int i = 0; i < static_cast<int>(list->nItem); ++i) {
        items.emplace_back(KVLIBCSzListGet(list, i));
    }
    return items;
}

// Blanks go first, then one pair of quotes, and blanks inside the quotes stay: `  " x "  ` becomes
// `" x "` and then ` x `. A pair needs two quote characters, so a lone quote survives, and three
// quotes leave one.
TEST(StringUtil, TrimSpaceRemovesBlanksAndOnePairOfQuotes) {
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"  \" x \"  ", " x "},
        {"\"", "\""},
        {"\"\"", ""},
        {"\"\"\"", "\""},
        {"\"abc", "\"abc"},
        {"abc\"", "abc\""},
        {"\t\r\n value \r\n", "value"},
        {"\"\"x\"\"", "\"x\""},
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
        {"\v x \f", "\v x \f"},  // only space, tab, CR and LF are blanks
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A null output means trimming inside the text itself, so the literal is copied to
        // writable memory first. The std::string keeps its old size afterwards, which is why the
        // result is read through c_str() up to the NUL.
        std::string inPlace = c.text;
        EXPECT_EQ(KVLIBCStrTrimSpace(inPlace.data(), nullptr),
                  static_cast<int>(std::strlen(c.trimmed)));
        EXPECT_STREQ(inPlace.c_str(), c.trimmed);
        std::string source = c.text;
        char output[32];
        EXPECT_EQ(KVLIBCStrTrimSpace(source.data(), output),
                  static_cast<int>(std::strlen(c.trimmed)));
        EXPECT_STREQ(output, c.trimmed);
        EXPECT_EQ(source, c.text);
    }
    char text[] = "  abc  ";
    // The seven characters put the NUL at offset 7, so outputs at offsets 1 and 7 both overlap the
    // text and are refused. An output equal to the text is the one accepted overlap and means in
    // place.
    EXPECT_EQ(KVLIBCStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCStrTrimSpace(text, text + 7), -1);  // the NUL is still inside the text
    EXPECT_EQ(KVLIBCStrTrimSpace(text, text), 3);
    EXPECT_EQ(KVLIBCStrTrimSpace(nullptr, nullptr), -1);
}

// StrTok drops empty items while StrSep keeps them: the two commas of "a,,b" give two tokens but
// three separated items. Empty text therefore gives no token but one empty item. With no
// delimiters the whole text is a single item for both.
TEST(StringUtil, TokensWithAndWithoutEmptyItems) {
    const struct {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tok;
        std::vector<std::string> sep;
    } cases[] = {
        {"a,,b", ",", {"a", "b"}, {"a", "", "b"}},
        {",a,", ",", {"a"}, {"", "a", ""}},
        {"", ",", {}, {""}},
        {"a b\tc", " \t", {"a", "b", "c"}, {"a", "b", "c"}},
        {"abc", "", {"abc"}, {"abc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kivo::SzListOwner tok(KVLIBCSzListAlloc(0));
        kivo::SzListOwner sep(KVLIBCSzListAlloc(0));
        EXPECT_EQ(KVLIBCStrTok(c.text, c.delimiters, tok.address()),
                  static_cast<int>(c.tok.size()));
        EXPECT_EQ(ItemsOf(tok.get()), c.tok);
        EXPECT_EQ(KVLIBCStrSep(c.text, c.delimiters, sep.address()),
                  static_cast<int>(c.sep.size()));
        EXPECT_EQ(ItemsOf(sep.get()), c.sep);
    }

    // The cursor carries the position from one call to the next. Runs of delimiters are skipped,
    // so the comma after "two" leads to a null result and not to an empty token.
    char text[] = ",,one,,two,";
    char* cursor = text;
    EXPECT_STREQ(KVLIBCStrNextToken(&cursor, ","), "one");
    EXPECT_STREQ(KVLIBCStrNextToken(&cursor, ","), "two");
    EXPECT_EQ(KVLIBCStrNextToken(&cursor, ","), nullptr);
    char* none = nullptr;
    EXPECT_EQ(KVLIBCStrNextToken(&none, ","), nullptr);
    EXPECT_EQ(KVLIBCStrTok(nullptr, ",", nullptr), -1);
}

// The line is split at the first '=', so "k=v=w" keeps "v=w" as its value. Both halves are then
// trimmed, the value losing its quotes too. An empty value is allowed, but a key that is empty
// after trimming is an error.
TEST(StringUtil, SepPairTrimsKeyAndValue) {
    const struct {
        const char* line;
        int result;
        const char* key;
        const char* value;
    } cases[] = {
        {" key = \"a b\" \n", 0, "key", "a b"},
        {"k=v=w", 0, "k", "v=w"},
        {"k=", 0, "k", ""},
        {"=v", -1, nullptr, nullptr},
        {"  =v", -1, nullptr, nullptr},
        {"no separator", -1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        kivo::SzListOwner list(KVLIBCSzListAlloc(0));
        EXPECT_EQ(KVLIBCStrSepPair(c.line, list.address()), c.result);
        // Failing rows have null key and value, which must not be turned into std::string, so only
        // the successful rows build an expected list.
        if (c.result == 0) {
            EXPECT_EQ(ItemsOf(list.get()), (std::vector<std::string>{c.key, c.value}));
        } else {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
            // A refused line must leave the list empty, with no key added on its own.
            EXPECT_EQ(list.get()->nItem, 0u);
        }
    }
}

// The room needed is text minus search plus replacement plus the NUL, worked out whether or not
// the search text occurs. For "a-b-c" with "--" that is 5 - 1 + 2 + 1 = 7, and for "abc" with "x"
// and "yyyy" it is 3 - 1 + 4 + 1 = 7.
TEST(StringUtil, ReplaceChecksRoomBeforeSearchingAndReplacesTheFirstOccurrence) {
    const struct {
        const char* text;
        const char* search;
        const char* replacement;
        size_t size;
        int result;
        const char* output;
    } cases[] = {
        {"a-b-c", "-", "+", 6, 1, "a+b-c"},   {"a-b-c", "-", "--", 7, 1, "a--b-c"},
        {"a-b-c", "-", "--", 6, -1, nullptr},  // one byte short
        {"abc", "x", "yyyy", 6, -1, nullptr},  // too small even though "x" does not occur
        {"abc", "x", "yyyy", 7, 0, nullptr},  {"abc", "abc", "", 1, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.search + " " + c.replacement);
        std::string text = c.text;
        char output[16] = "untouched";
        EXPECT_EQ(KVLIBCStrReplace(text.data(), c.search, c.replacement, output, c.size), c.result);
        // A null expected output means nothing may be written, which holds both for a failure (-1)
        // and for a search text that is not found (0).
        EXPECT_STREQ(output, c.output != nullptr ? c.output : "untouched");
        EXPECT_EQ(text, c.text);
        if (c.result == -1) {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
        }
    }
    // With a null output the replacement happens in the text's own buffer, and the size is then
    // the capacity of that buffer, not the length of the text.
    char inPlace[16] = "key=value";
    EXPECT_EQ(KVLIBCStrReplace(inPlace, "value", "other", nullptr, sizeof inPlace), 1);
    EXPECT_STREQ(inPlace, "key=other");
    EXPECT_EQ(KVLIBCStrCut(inPlace, "=other", nullptr, sizeof inPlace), 1);
    EXPECT_STREQ(inPlace, "key");
    EXPECT_EQ(KVLIBCStrReplace(nullptr, "a", "b", nullptr, 10), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// A buffer that is too small grows by 1024 or by the appended length plus one, whichever is
// larger. The caller starts with a null pointer and size 0, and appending an empty string then
// allocates nothing.
TEST(StringUtil, CatAllocatesAndGrowsTheBuffer) {
    char* buffer = nullptr;
    int size = 0;
    EXPECT_EQ(KVLIBCStrCat(&buffer, &size, ""), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(KVLIBCStrCat(&buffer, &size, "abc"), 0);
    EXPECT_EQ(size, 1024);
    EXPECT_STREQ(buffer, "abc");
    const std::string chunk(1020, 'x');  // 3 + 1020 + 1 = 1024: fits exactly
    EXPECT_EQ(KVLIBCStrCat(&buffer, &size, chunk.c_str()), 0);
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(KVLIBCStrCat(&buffer, &size, "y"), 0);  // grows by at least 1024
    EXPECT_EQ(size, 2048);
    const std::string big(3000, 'z');
    // The buffer holds 1024 characters, so 3000 more do not fit in 2048. The growth is 3001 on top
    // of the old size, giving 5049, although 4025 bytes would have been enough.
    EXPECT_EQ(KVLIBCStrCat(&buffer, &size, big.c_str()), 0);
    EXPECT_EQ(size, 2048 + 3001);
    EXPECT_EQ(std::string(buffer), "abc" + chunk + "y" + big);
    std::free(buffer);

    char* large = nullptr;
    int largeSize = 0;
    // Starting from nothing, the same rule gives 3001, because the first allocation is 1024 only
    // when that is enough.
    EXPECT_EQ(KVLIBCStrCat(&large, &largeSize, big.c_str()), 0);
    EXPECT_EQ(largeSize, 3001);
    std::free(large);
    EXPECT_EQ(KVLIBCStrCat(nullptr, &size, "a"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

TEST(StringUtil, FormattingIntoHeapBuffersGrowsToTheNeededLength) {
    char* small = KVLIBCStrGet("%s=%d", "key", 42);
    ASSERT_NE(small, nullptr);
    EXPECT_STREQ(small, "key=42");
    KVLIBCStrFree(small);
    const std::string long300(300, 'L');
    char* large = KVLIBCStrGet("<%s>", long300.c_str());
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(std::string(large), "<" + long300 + ">");
    KVLIBCStrFree(large);

    int size = 0;
    int length = 0;
    char* buffer = KVLIBCStrSet(nullptr, &size, &length, "%s", "first");
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 256);
    EXPECT_EQ(length, 5);
    // The result has to be assigned back, since growing can move the buffer. 300 characters and
    // the '!' make a length of 301, and the NUL brings the size to 302.
    buffer = KVLIBCStrSet(buffer, &size, &length, "%s!", long300.c_str());
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, 302);
    EXPECT_EQ(length, 301);
    EXPECT_EQ(std::string(buffer), long300 + "!");
    // A shorter text reuses the buffer without shrinking it, so the size stays 302. The length
    // pointer may be null.
    buffer = KVLIBCStrSet(buffer, &size, nullptr, "%d", 7);
    EXPECT_STREQ(buffer, "7");
    EXPECT_EQ(size, 302);
    KVLIBCStrFree(buffer);

    // The capture has to exist before the failing call, or the log line would be missed.
    kivo::test::LogCapture log;
    // A null format is what the check is for; the compiler rightly objects to it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const char* noFormat = nullptr;
    EXPECT_EQ(KVLIBCStrGet(noFormat), nullptr);
#pragma GCC diagnostic pop
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_TRUE(log.Contains("string_util:"));
    EXPECT_TRUE(log.Contains(" Invaild Argument (((void *)0) != format)=[0]\n")) << log.Dump();
}

TEST(StringUtil, SmallEncoders) {
    // Five letters, a two-byte character and the NUL fill the 8 bytes exactly, so size 7 is one
    // short. Only ASCII letters change: the bytes C3 84 stay as they are.
    char lower[8];
    char text[] = "MiXeD\xC3\x84";
    EXPECT_STREQ(KVLIBCStrCaseLower(text, 0, lower, sizeof lower), "mixed\xC3\x84");
    EXPECT_EQ(KVLIBCStrCaseLower(text, 0, lower, 7), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(KVLIBCStrCaseLower(text, 0, nullptr, 0), text);
    EXPECT_STREQ(text, "mixed\xC3\x84");

    // ";," stands for a colon and ";;" for a semicolon. A ';' followed by anything else, or by the
    // end of the text, ends the result, so "x;y" gives just "x".
    const struct {
        const char* text;
        int result;
        const char* output;
    } colons[] = {
        {"a;,b;;c", 5, "a:b;c"},
        {"x;y", 1, "x"},
        {"end;", 3, "end"},
        {"plain", 5, "plain"},
    };
    for (const auto& c : colons) {
        SCOPED_TRACE(c.text);
        char output[16];
        EXPECT_EQ(KVLIBCStrDecodeColon(c.text, output, sizeof output), c.result);
        EXPECT_STREQ(output, c.output);
    }
    char output[4];
    EXPECT_EQ(KVLIBCStrDecodeColon("abcd", output, sizeof output), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(KVLIBCStrDecodeColon(output, output, sizeof output), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);

    // Each character becomes a backslash and itself, so n characters need 2n + 1 bytes. On failure
    // the output still holds the pairs that fit, properly terminated: "a" with size 2 leaves an
    // empty string, as its pair would use up the NUL's place.
    const struct {
        const char* text;
        size_t size;
        int result;
        const char* output;
    } escapes[] = {
        {"ab", 5, 0, "\\a\\b"},
        {"ab", 4, -1, "\\a"},  // the second pair would leave no room for the NUL
        {"", 1, 0, ""},
        {"a", 2, -1, ""},
    };
    for (const auto& c : escapes) {
        SCOPED_TRACE(c.text);
        char escaped[8];
        EXPECT_EQ(KVLIBCStrEscapeAll(c.text, escaped, c.size), c.result);
        EXPECT_STREQ(escaped, c.output);
    }
}

TEST(StringUtil, CheckAndReallocAndRealloc) {
    void* data = nullptr;
    size_t allocated = 0;
    EXPECT_EQ(KVLIBCCheckAndRealloc(&data, &allocated, 16), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(allocated, 16u);
    // The explicit length of 16 is needed to compare the zeroed bytes, since a string built from
    // the pointer alone would end at the first NUL.
    EXPECT_EQ(std::string(static_cast<char*>(data), 16), std::string(16, '\0'));
    std::memcpy(data, "keep", 5);
    // A request below the allocated size changes nothing, so the block never shrinks here and the
    // recorded size stays 16.
    EXPECT_EQ(KVLIBCCheckAndRealloc(&data, &allocated, 8), 0);
    EXPECT_EQ(allocated, 16u);
    EXPECT_EQ(KVLIBCCheckAndRealloc(&data, &allocated, 4096), 0);
    EXPECT_EQ(allocated, 4096u);
    EXPECT_STREQ(static_cast<char*>(data), "keep");
    std::free(data);

    // A null pointer with a nonzero recorded size is contradictory and refused. The size is set to
    // 0 further down so that the last call fails for the requested size of 0 instead.
    void* none = nullptr;
    size_t claimed = 10;
    EXPECT_EQ(KVLIBCCheckAndRealloc(&none, &claimed, 16), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCCheckAndRealloc(&none, nullptr, 16), -1);
    claimed = 0;
    EXPECT_EQ(KVLIBCCheckAndRealloc(&none, &claimed, 0), -1);

    void* block = KVLIBCRealloc(nullptr, 8);
    ASSERT_NE(block, nullptr);
    block = KVLIBCRealloc(block, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(KVLIBCRealloc(block, 0), nullptr);  // freed
}

TEST(Unicode, UpperCasesWithTheRootRules) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
    // and the 'e' would become part of it.
    const struct {
        const char* text;
        const char* upper;
    } cases[] = {
        {"abc", "ABC"},
        {"stra\xC3\x9F"
         "e",
         "STRASSE"},                                               // sharp s lengthens the text
        {"\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\x84\xC3\x96\xC3\x9C"},  // umlauts
        {"i", "I"},                                                // root rules, not Turkish
        {"", ""},
        {"123 -_", "123 -_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting with "x" shows that the empty result is really written and not just left over.
        char output[32] = "x";
        EXPECT_EQ(KVLIBCUnicodeUTF8StrUpper(c.text, output, sizeof output),
                  static_cast<int>(std::strlen(c.upper)));
        EXPECT_STREQ(output, c.upper);
    }
    // The result must be shorter than the size; otherwise the output is emptied but the
    // length is still returned.
    char exact[8] = "x";
    EXPECT_EQ(KVLIBCUnicodeUTF8StrUpper("stra\xC3\x9F"
                                        "e",
                                        exact, 8),
              7);
    EXPECT_STREQ(exact, "STRASSE");
    char tight[7] = "x";
    EXPECT_EQ(KVLIBCUnicodeUTF8StrUpper("stra\xC3\x9F"
                                        "e",
                                        tight, 7),
              7);
    EXPECT_STREQ(tight, "");
    // A null output with size 0 asks only for the length. A null output with any other size is an
    // error, as the table below shows.
    EXPECT_EQ(KVLIBCUnicodeUTF8StrUpper("abc", nullptr, 0), 3);

    const struct {
        const char* text;
        char* output;
        int size;
        int code;
    } failures[] = {
        {nullptr, exact, 8, ERR_BAD_PARAMETERS}, {"abc", exact, -1, ERR_BAD_PARAMETERS},
        {"abc", nullptr, 8, ERR_BAD_PARAMETERS}, {"\xFF", exact, 8, ERR_UNKNOWN},
        {"a\xC3", exact, 8, ERR_UNKNOWN},  // cut in the middle of a character
    };
    for (const auto& c : failures) {
        EXPECT_EQ(KVLIBCUnicodeUTF8StrUpper(c.text, c.output, c.size), -1);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
    }
}

// The comparison gives -1, 0 or 1, and -2 is kept for failure so that it cannot be mistaken for
// "less".
TEST(Unicode, CaseInsensitiveComparisonAndCharacterCounts) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    const struct {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"abc", "ABC", 0},
        {"stra\xC3\x9F"
         "e",
         "STRASSE", 0},
        {"a", "b", -1},
        {"B", "a", 1},
        {"\xC3\xA4", "b", -1},  // collation order, not byte order
        {"\xC3\xA4", "A", 1},
        {"", "", 0},
        {"\xFF", "a", -2},
        {nullptr, "a", -2},
    };
    for (const auto& c : cases) {
        // One row has a null first text, and building a std::string from null is undefined, so the
        // trace puts in a placeholder.
        SCOPED_TRACE(std::string(c.a != nullptr ? c.a : "(null)") + " / " + c.b);
        EXPECT_EQ(KVLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.result);
    }
    // The count is in UTF-16 units, not bytes or characters: the two bytes C3 A4 count as 1, but a
    // four-byte character counts as 2. Failure is -1 because 0 is the valid count of empty text.
    EXPECT_EQ(KVLIBCUnicodeUTF8StrCountChar("abc"), 3);
    EXPECT_EQ(KVLIBCUnicodeUTF8StrCountChar("\xC3\xA4"), 1);
    EXPECT_EQ(KVLIBCUnicodeUTF8StrCountChar("\xF0\x9F\x98\x80"), 2);  // a surrogate pair
    EXPECT_EQ(KVLIBCUnicodeUTF8StrCountChar(""), 0);
    EXPECT_EQ(KVLIBCUnicodeUTF8StrCountChar("\xFF"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_UNKNOWN);
    EXPECT_EQ(KVLIBCUnicodeUTF8StrCountChar(nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

}  // namespace
