/*
 * Exercises the section functions of the corelib: recognising header lines, checking pair formats,
 * reading a section into a hash, and editing a file one section at a time. The grammar tests pass
 * strings or a memory stream; the SectionFile tests write a small file at the fixture's path_,
 * call one or more functions and compare the return value, the recorded error code and the whole
 * file afterwards. Most tests are tables of cases run in a loop. The error record outlives a call,
 * so tests reset or seed it where a case must show whether the call set it.
 */
#include "corelib/section_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/line_reader.h"
#include "corelib/string_hash.h"
#include "corelib/string_list.h"
#include "file_fixture.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;
using SectionFile = kivo::test::FileTest;

// Keys with known home slots in a 31-slot hash: a 2, abcd 5, b 18, key 30.
kivo::SzHashOwner HashOf(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    // Pairs may be given in any order: what the tests see written later follows the slots, not the
    // insertion. A failed insertion is reported by the non-fatal EXPECT_GE, and the hash is still
    // returned, so the test's own comparison fails as well.
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    for (const auto& [key, value] : pairs) {
        EXPECT_GE(KVLIBCSzHashSetValue(hash.address(), key, value), 0);
    }
    return hash;
}

// Copying into a std::map sorts the pairs by key, so a comparison with an expected map does not
// depend on slot order. Tests about order compare written text instead.
std::map<std::string, std::string> Contents(const KVLIBSZHASH* hash) {
    std::map<std::string, std::string> pairs;
    kivo::ForEachPair(hash, [&](const char* key, const char* value) {
        pairs.emplace(key, value);
        return true;
    });
    return pairs;
}

// Tells a file left alone from one replaced by another with the same bytes, which a comparison of
// contents cannot do. If stat fails, the expectation is reported and the zero-initialised status
// yields 0.
ino_t InodeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return status.st_ino;
}

// A header must start with '[' in the first column, and its last character before trailing
// whitespace must be ']'. So "[a]]" passes, "[]" is a header with an empty name, and " [a]" and
// "[a]x" are refused. Whitespace after the bracket includes \r, \v and \f.
TEST(SectionGrammar, HeaderLinesAndExactNameMatches) {
    const struct {
        const char* line;
        int header;
    } headers[] = {
        {"[a]\n", 1}, {"[a] \t\r\n", 1}, {"[]", 1},      {"[", 0}, {"[\n", 0},    {" [a]", 0},
        {"[a]x", 0},  {"[a", 0},         {"[a]\v\f", 1}, {"", 0},  {"[a]]\n", 1}, {"[ a ]\n", 1},
    };
    for (const auto& c : headers) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(KVLIBCFileIsSectionLine(c.line, std::strlen(c.line)), c.header);
    }
    // The name is everything between the brackets, compared byte for byte: blanks inside them and
    // letter case count, while blanks after the ']' do not. "[global" fails although its letters
    // agree, because without the closing bracket it is no header.
    const struct {
        const char* line;
        const char* name;
        int result;
    } matches[] = {
        {"[global]  \r\n", "global", 1}, {"[ global ]\n", "global", 0},
        {"[ global ]\n", " global ", 1}, {"[Global]\n", "global", 0},
        {"[global]x\n", "global", 0},    {"[globalx]\n", "global", 0},
        {"[glob]\n", "global", 0},       {"[]\n", "", 1},
        {"[global", "global", 0},
    };
    for (const auto& c : matches) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(KVLIBCFileMatchSection(c.line, std::strlen(c.line), c.name), c.result);
    }
    // Null arguments give -1, which keeps them apart from 0, the answer for a line that simply
    // does not match. A caller that tests the result only for non-zero would take the error for a
    // match.
    EXPECT_EQ(KVLIBCFileMatchSection(nullptr, 0, "a"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCFileMatchSection("[a]", 3, nullptr), -1);
}

// A usable format has exactly two %s conversions with '=' between them and a newline after the
// second. Literal text such as a tab, quotes or blanks may surround them. "%s=\n%s" has all the
// parts but in the wrong order, and "%s=%s\n%n" carries a further conversion. Null is accepted and
// stands for the default format.
TEST(SectionGrammar, PairFormatsNeedKeyEqualsValueNewline) {
    const struct {
        const char* format;
        int usable;
    } cases[] = {
        {"%s=%s\n", 1}, {"\t%s=\"%s\"\n", 1}, {"\t%s = %s\n", 1}, {nullptr, 1},
        {"%s=%s", 0},   {"%s%s\n", 0},        {"=%s%s\n", 0},     {"%s=\n%s", 0},
        {"%s=%d\n", 0}, {"%s=%s%s\n", 0},     {"%s=%s\n%n", 0},   {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format != nullptr ? c.format : "(none)");
        // A usable format is expected to leave the error code alone, so the code must start from
        // ERR_SUCCESS in each pass; otherwise the failure of an earlier case would still be there.
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCFileCheckFormat(c.format), c.usable);
        EXPECT_EQ(KVLIBCErrorCode(), c.usable == 1 ? ERR_SUCCESS : ERR_FORMAT_ERROR);
    }
}

// The pairs go in as key, b, abcd, a and come out by slot: a (2), abcd (5), b (18), key (30). A
// change to the hash function or the initial slot count would change the expected texts here and
// in the rewrite tests.
TEST(SectionGrammar, Hash2FileWritesHeaderAndPairsInSlotOrder) {
    auto hash = HashOf({{"key", "4"}, {"b", "3"}, {"abcd", "2"}, {"a", "1"}});
    // The section and the hash are each optional: a null section leaves out the header, and a null
    // hash writes the header alone. The refused format in the last case must leave the stream
    // empty, so the format has to be checked before the header is written.
    const struct {
        const char* section;
        bool withHash;
        const char* format;
        int result;
        const char* written;
    } cases[] = {
        {"s", true, nullptr, 0, "[s]\na=1\nabcd=2\nb=3\nkey=4\n"},
        {nullptr, true, "\t%s=\"%s\"\n", 0, "\ta=\"1\"\n\tabcd=\"2\"\n\tb=\"3\"\n\tkey=\"4\"\n"},
        {"only", false, nullptr, 0, "[only]\n"},
        {"s", true, "%s=%s", -1, ""},
    };
    for (const auto& c : cases) {
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(
            KVLIBCFileHash2File(stream, c.section, c.withHash ? hash.get() : nullptr, c.format),
            c.result);
        // The buffer and size of open_memstream are only up to date after a flush or close, so the
        // stream is closed before they are read. The buffer stays allocated after that and belongs
        // to the caller, hence the free below.
        std::fclose(stream);
        EXPECT_EQ(std::string(buffer, size), c.written);
        std::free(buffer);
    }
    // This is the code left by the last case. The writer reports an unusable format as
    // ERR_BAD_PARAMETERS, whereas KVLIBCFileCheckFormat on its own records ERR_FORMAT_ERROR.
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// Shared input with one trap per line: a pair before any header, a header followed by blanks and
// \r, a key given twice in [global], lines lacking a key or a '=', a name with blanks inside the
// brackets, an unclosed "[broken" that ends [share] without being a header, a section holding just
// a comment, and a second [share]. Changing a line affects the enumeration, section and value
// tests together.
constexpr char kSample[] =
    "; before any section\n"
    "loose=1\n"
    "[global]  \r\n"
    "\tworkgroup = \"WORK GROUP\"\n"
    "# comment = 1\n"
    "\n"
    "novalue\n"
    "=nokey\n"
    "\tsecurity=user\n"
    "\tworkgroup=later\n"
    "[ spaced ]\n"
    "x=1\n"
    "[share]\n"
    "path=/volume1/share\n"
    "[broken\n"
    "after=broken\n"
    "[empty]\n"
    "# only a comment\n"
    "[share]\n"
    "path=/second\n";

TEST_F(SectionFile, EnumerationListsEveryHeaderInFileOrder) {
    WriteFile(path_, kSample);
    kivo::SzListOwner list(KVLIBCSzListAlloc(0));
    // The list already holds an item, which shows that names are appended and that the result is
    // the length of the whole list: 1 item plus 5 headers gives 6. "[broken" is not listed, and
    // the repeated [share] is listed twice.
    ASSERT_GE(KVLIBCSzListPush(list.address(), "kept"), 0);
    EXPECT_EQ(KVLIBCFileEnumSection(path_.c_str(), list.address()), 6);
    std::vector<std::string> names;
    for (int i = 0; i < static_cast<int>(list.get()->nItem); ++i) {
        names.emplace_back(KVLIBCSzListGet(list.get(), i));
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"kept", "global", " spaced ", "share", "empty", "share"}));
}

// An over-long header line stops the listing with -1 and records no code of its own: the error
// record keeps describing the last failure before the call.
TEST_F(SectionFile, EnumerationRefusesHeaderLinesOf1024BytesOrMore) {
    // The limit counts the whole header line, newline included: '[' + 1020 + ']' + newline is 1023
    // bytes and passes, and one more letter makes 1024 and fails. It applies to header lines only,
    // so the 2003-byte "x=" line is passed over and [b] after it is still found.
    const struct {
        const char* name;
        std::string content;
        int result;
        size_t lastNameLength;  // of the last listed name, when the call succeeds
    } cases[] = {
        {"1023 bytes with the newline", "[" + std::string(1020, 'n') + "]\n", 1, 1020},
        {"1024 bytes with the newline", "[" + std::string(1021, 'n') + "]\n", -1, 0},
        {"1024 bytes without a newline", "[" + std::string(1022, 'n') + "]", -1, 0},
        {"an over-long header after a good one",
         "[a]\n[" + std::string(2000, 'n') + "]\n[b]\n", -1, 0},
        {"an over-long line that is no header", "x=" + std::string(2000, 'v') + "\n[b]\n", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.content);
        kivo::SzListOwner list(KVLIBCSzListAlloc(0));
        // A recognisable earlier failure is planted before each call, including those that
        // succeed, so both outcomes are shown to leave the code and the file name in the record as
        // they were.
        KVLIBCErrorSetAt(ERR_KEY_EXISTS, "earlier", 7);
        EXPECT_EQ(KVLIBCFileEnumSection(path_.c_str(), list.address()), c.result);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_EXISTS);
        EXPECT_STREQ(KVLIBCErrorFile(), "earlier");
        if (c.result > 0) {
            // The list starts empty, so a positive result is also its length, and result - 1 is
            // the index of the last name.
            EXPECT_EQ(std::strlen(KVLIBCSzListGet(list.get(), c.result - 1)), c.lastNameLength);
        }
    }
    kivo::SzListOwner list(KVLIBCSzListAlloc(0));
    // Unlike an over-long header, a file that cannot be opened does record a code, so -1 alone
    // does not tell a caller whether the error record is about this call.
    EXPECT_EQ(KVLIBCFileEnumSection((dir_ + "/missing").c_str(), list.address()), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
}

// The result is the number of pairs in the hash, which is 0 both for a section without pairs and
// for a missing one; kivo::ReadSection tells the two apart. Within a section a repeated key takes
// the last value, so workgroup ends as "later".
TEST_F(SectionFile, GetSectionReadsTheFirstMatchingBodyOnly) {
    WriteFile(path_, kSample);
    const struct {
        const char* section;
        std::map<std::string, std::string> pairs;
    } cases[] = {
        {"global", {{"workgroup", "later"}, {"security", "user"}}},
        {" spaced ", {{"x", "1"}}},
        {"spaced", {}},
        {"share", {{"path", "/volume1/share"}}},  // stops at "[broken", ignores the second one
        {"empty", {}},
        {"missing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
        EXPECT_EQ(KVLIBCFileGetSection(path_.c_str(), c.section, hash.address()),
                  static_cast<int>(c.pairs.size()));
        EXPECT_EQ(Contents(hash.get()), c.pairs);
    }
    // The hash is added to, not cleared, and the result counts what it held before: preset plus
    // path gives 2.
    auto preset = HashOf({{"preset", "1"}});
    EXPECT_EQ(KVLIBCFileGetSection(path_.c_str(), "share", preset.address()), 2);
    EXPECT_EQ(KVLIBCFileGetSection(dir_.c_str(), "share", preset.address()), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
}

// A backslash at the end of a line is part of the value: the sectioned files have no
// continuation lines, so a value ending in one never takes in the next line or the next section.
TEST_F(SectionFile, ABackslashAtTheEndOfAValueContinuesNothing) {
    // In the last case the blanks and \r after the backslash are trimmed, leaving "1 \" as the
    // value, and the next line " 2" has no '=' and so yields no pair.
    const struct {
        const char* name;
        std::string body;
        std::map<std::string, std::string> pairs;
    } cases[] = {
        {"before the next pair",
         "\tpasswd=secret\\\n\tnet=LAN\n",
         {{"passwd", "secret\\"}, {"net", "LAN"}}},
        {"before the next section's header",
         "\tpasswd=secret\\\n[other]\n\thostname=other.example\n",
         {{"passwd", "secret\\"}}},
        {"with blanks after it", "a=1 \\ \r\n 2\r\nb=x\r\n", {{"a", "1 \\"}, {"b", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, "[s]\n" + c.body);
        kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
        EXPECT_EQ(KVLIBCFileGetSection(path_.c_str(), "s", hash.address()),
                  static_cast<int>(c.pairs.size()));
        EXPECT_EQ(Contents(hash.get()), c.pairs);
    }
}

// Where a file's grammar has continuation lines (smb.conf's), the reader joins a value continued
// with a trailing backslash, and a rewrite replaces the continued lines with the pair, so the
// section written back from what was read keeps the whole value once.
TEST_F(SectionFile, ContinuedLinesAreJoinedWhereTheSyntaxHasThem) {
    const kivo::SectionSyntax continued{.continuedLines = true};
    // The blanks around a join come out as one: "1 \", " 2 \" and " 3" become "1 2 3". A line that
    // continues a value is not judged on its own, so "# 2" joins the value instead of being a
    // comment. The exception is a line starting with '[', which ends the section even after a
    // backslash; b=x behind it is therefore not read.
    const struct {
        const char* name;
        std::string body;
        std::map<std::string, std::string> pairs;
    } cases[] = {
        {"one continuation",
         "\tvalid users = alice, \\\n\t\tbob\n\tworkgroup=W\n",
         {{"valid users", "alice, bob"}, {"workgroup", "W"}}},
        {"two, with CRLF and blanks after the backslash",
         "a = 1 \\ \r\n 2 \\\r\n 3\r\nb=x\r\n",
         {{"a", "1 2 3"}, {"b", "x"}}},
        {"a continuation line that starts like a comment",
         "a=1 \\\n# 2\nb=x\n",
         {{"a", "1 # 2"}, {"b", "x"}}},
        {"a line that starts with '[' ends the section all the same",
         "a=1\\\n[2]\nb=x\n",
         {{"a", "1"}}},
        {"continued at the end of the file", "a=1 \\\n", {{"a", "1"}}},
        {"a comment ending in a backslash continues nothing", "# c \\\nb=x\n", {{"b", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, "[s]\n" + c.body);
        kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
        // ReadSection returns 1 for a section that was found, however many pairs it has, so the
        // contents are compared separately.
        EXPECT_EQ(kivo::ReadSection(path_.c_str(), "s", hash.address(), continued), 1);
        EXPECT_EQ(Contents(hash.get()), c.pairs);
    }
    // "#2" continues the value of x, so after the rewrite it appears only inside "x=1 #2", while
    // "# note" is a real comment and is kept below the pairs. The read and the rewrite must be
    // given the same syntax: without continuedLines the rewrite would take "#2" for a comment and
    // keep it a second time.
    WriteFile(path_,
              "[global]\n\tvalid users = alice, \\\n\t\tbob\n# note\n\tx = 1 \\\n#2\n[homes]\n"
              "\tpath=/h\n");
    kivo::SzHashOwner global(KVLIBCSzHashAlloc(0));
    ASSERT_EQ(kivo::ReadSection(path_.c_str(), "global", global.address(), continued), 1);
    ASSERT_GE(KVLIBCSzHashSetValue(global.address(), "workgroup", "W"), 0);
    EXPECT_EQ(kivo::ReplaceSection(path_.c_str(), "global", global.get(), "\t%s=%s\n", continued),
              1);
    EXPECT_EQ(ReadFile(path_),
              "[global]\n\tvalid users=alice, bob\n\tworkgroup=W\n\tx=1 #2\n# note\n[homes]\n"
              "\tpath=/h\n");
}

// Values as written keep their quotes (only the blanks around them go), so a section written
// back with a "%s" format reads as before; the default reader drops one pair of quotes.
TEST_F(SectionFile, ValuesAsWrittenKeepTheirQuotes) {
    // The list value shows that the default reader removes just the outermost quotes without
    // parsing what is between them: "a" "b" becomes a" "b. The quoted key loses its quotes in both
    // modes, because valuesAsWritten concerns values only.
    WriteFile(path_,
              "[s]\n\tvalid users = \"@domain users\" \n\tlist=\"a\" \"b\"\n\tplain = x y \n"
              "\tempty=\n\t\"quoted key\" = \"\"\n");
    kivo::SzHashOwner asWritten(KVLIBCSzHashAlloc(0));
    EXPECT_EQ(kivo::ReadSection(path_.c_str(), "s", asWritten.address(),
                                kivo::SectionSyntax{.valuesAsWritten = true}),
              1);
    EXPECT_EQ(Contents(asWritten.get()), (std::map<std::string, std::string>{
                                             {"valid users", "\"@domain users\""},
                                             {"list", "\"a\" \"b\""},
                                             {"plain", "x y"},
                                             {"empty", ""},
                                             {"quoted key", "\"\""},
                                         }));
    kivo::SzHashOwner trimmed(KVLIBCSzHashAlloc(0));
    EXPECT_EQ(KVLIBCFileGetSection(path_.c_str(), "s", trimmed.address()), 5);
    EXPECT_EQ(Contents(trimmed.get()), (std::map<std::string, std::string>{
                                           {"valid users", "@domain users"},
                                           {"list", "a\" \"b"},
                                           {"plain", "x y"},
                                           {"empty", ""},
                                           {"quoted key", ""},
                                       }));
    // A section without pairs is there all the same; a missing one is not.
    WriteFile(path_, "[empty]\n# nothing\n[s]\nx=1\n");
    // One hash serves all the calls below, so the pair count of 0 shows that neither the empty
    // section nor the missing one added anything. The results are 1 for found, 0 for not found and
    // -1 for a file that cannot be read.
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    EXPECT_EQ(kivo::ReadSection(path_.c_str(), "empty", hash.address(), {}), 1);
    EXPECT_EQ(kivo::ReadSection(path_.c_str(), "missing", hash.address(), {}), 0);
    EXPECT_EQ(hash.get()->nPair, 0);
    EXPECT_EQ(kivo::ReadSection((dir_ + "/none").c_str(), "s", hash.address(), {}), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_OPEN_FAILED);
}

TEST_F(SectionFile, GetSectionValueCopiesOrExplains) {
    WriteFile(path_, kSample);
    // The size includes the terminating null: "later" has 5 characters and needs 6 bytes. With 5
    // the call fails and leaves the buffer alone instead of cutting the value short. A section
    // that exists but has no pairs gives ERR_SECTION_NOT_FOUND, like a missing one;
    // ERR_KEY_NOT_FOUND needs a section with at least one pair.
    const struct {
        const char* section;
        const char* key;
        int size;
        int result;
        int code;
        const char* value;
    } cases[] = {
        {"global", "workgroup", 6, 0, ERR_SUCCESS, "later"},  // exactly full
        {"global", "workgroup", 5, -1, ERR_NOT_ENOUGH_MEMORY, "untouched"},
        {"global", "absent", 16, -1, ERR_KEY_NOT_FOUND, "untouched"},
        {"empty", "x", 16, -1, ERR_SECTION_NOT_FOUND, "untouched"},
        {"missing", "x", 16, -1, ERR_SECTION_NOT_FOUND, "untouched"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        char value[16] = "untouched";
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCFileGetSectionValue(path_.c_str(), c.section, c.key, value, c.size),
                  c.result);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
        EXPECT_STREQ(value, c.value);
    }
}

// Arguments are checked before the file is used, so the name "f" need not exist. Each row breaks
// exactly one condition, and the log must hold one line naming it.
TEST(SectionArguments, ValueOperationsLogTheViolatedCondition) {
    char value[8];
    const struct {
        const char* file;
        const char* section;
        const char* key;
        char* value;
        int size;
        const char* condition;
    } reads[] = {
        {nullptr, "s", "k", value, 8, "((void *)0) != szFile"},
        {"f", nullptr, "k", value, 8, "((void *)0) != szSection"},
        {"f", "s", nullptr, value, 8, "((void *)0) != szKey"},
        {"f", "s", "k", nullptr, 8, "((void *)0) != szValue"},
        {"f", "s", "k", value, 0, "0 < cbValue"},
    };
    for (const auto& c : reads) {
        kivo::test::LogCapture log;
        EXPECT_EQ(KVLIBCFileGetSectionValue(c.file, c.section, c.key, c.value, c.size), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
        ASSERT_EQ(log.Lines().size(), 1u);
        // The line number in the message is taken from the error record, so the log and the record
        // must agree, and the test does not depend on where the check stands in the source.
        EXPECT_EQ(log.Lines()[0].text, "section_file:" + std::to_string(KVLIBCErrorLine()) +
                                           " Invaild Argument (" + c.condition + ")=[0]\n");
    }
    // One capture covers both calls, so the messages are searched for instead of compared line by
    // line. The format check logs its condition with NULL unexpanded while the value check logs
    // the expanded form, and each text must match literally.
    kivo::test::LogCapture log;
    EXPECT_EQ(KVLIBCFileSetSectionValue("f", "s", "k", "v", nullptr), -1);
    EXPECT_TRUE(log.Contains(" Invaild Argument (NULL != szFormat)=[0]")) << log.Dump();
    EXPECT_EQ(KVLIBCFileSetSectionValue("f", "s", "k", nullptr, "%s=%s\n"), -1);
    EXPECT_TRUE(log.Contains(" Invaild Argument (((void *)0) != szValue)=[0]")) << log.Dump();
}

TEST_F(SectionFile, SetSectionReplacesTheFirstSectionOfThatName) {
    // The old pairs are dropped as a whole, not merged: neither old nor old2 survives. Comments of
    // the section move below the new pairs and its blank lines vanish. A null newName keeps the
    // name, but the header is written afresh, so blanks and \r after it are lost. Lines before and
    // after the section stay as they were.
    const struct {
        const char* name;
        const char* before;
        const char* section;
        const char* newName;
        const char* after;
    } cases[] = {
        {"pairs in slot order, comments after them, blank lines gone",
         "top=1\n[s]\nold=1\n\n# keep\nold2=2\n[t]\nx=1\n", "s", nullptr,
         "top=1\n[s]\na=1\nb=2\nkey=3\n# keep\n[t]\nx=1\n"},
        {"a rename writes the new header", "[s] \r\nx=1\n", "s", "renamed",
         "[renamed]\na=1\nb=2\nkey=3\n"},
        {"the last line without newline", "[t]\nx=1\n[s]\nold=1", "s", nullptr,
         "[t]\nx=1\n[s]\na=1\nb=2\nkey=3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.before);
        auto hash = HashOf({{"key", "3"}, {"b", "2"}, {"a", "1"}});
        EXPECT_EQ(KVLIBCFileSetSection(path_.c_str(), c.section, c.newName, hash.get(), nullptr),
                  1);
        EXPECT_EQ(ReadFile(path_), c.after);
        EXPECT_EQ(StrayFiles(), 0);
    }
}

// A rewrite changes the addressed section and nothing else: any line whose first character
// other than blanks is '[' ends that section, whether or not it is a valid header (a header
// with a comment after it, an indented one, a broken one), and a later section of the same name
// is another section, left as it stands. Reading stops where the rewrite does, so no pair of
// the next section is taken into the one written back.
TEST_F(SectionFile, RewritesKeepEveryLineOutsideTheFirstSectionOfThatName) {
    // Each case is run through reading, setting and removing from the same starting text. Removing
    // a section still keeps its comments: "; note" remains and follows "# head". In the last case
    // the final line "z=3" lies outside the section, so it must come through without gaining a
    // newline.
    const struct {
        const char* name;
        const char* before;
        std::map<std::string, std::string> read;  // the pairs of [s]
        const char* set;                          // after KVLIBCFileSetSection of [s]
        const char* removed;                      // after KVLIBCFileRemoveSection of [s]
    } cases[] = {
        {"a header with a comment after it",
         "[s]\nx=1\n[homes] ; user homes\n\tpath=/h\n",
         {{"x", "1"}},
         "[s]\nk=v\n[homes] ; user homes\n\tpath=/h\n",
         "[homes] ; user homes\n\tpath=/h\n"},
        {"an indented header",
         "[s]\nx=1\n  [homes]\n\tpath=/h\n",
         {{"x", "1"}},
         "[s]\nk=v\n  [homes]\n\tpath=/h\n",
         "  [homes]\n\tpath=/h\n"},
        {"a line that starts with '[' and is no header",
         "[s]\nx=1\n[bad\ny=2\n[t]\n",
         {{"x", "1"}},
         "[s]\nk=v\n[bad\ny=2\n[t]\n",
         "[bad\ny=2\n[t]\n"},
        {"a second section of the same name",
         "[s]\nx=1\n[t]\ny=1\n[s]\nz=1\n",
         {{"x", "1"}},
         "[s]\nk=v\n[t]\ny=1\n[s]\nz=1\n",
         "[t]\ny=1\n[s]\nz=1\n"},
        {"comments of the section stay, after the new pairs",
         "# head\n[s]\nx=1\n; note\n\n[t]\ny=2\n[s]  \n#c2\nz=3",
         {{"x", "1"}},
         "# head\n[s]\nk=v\n; note\n[t]\ny=2\n[s]  \n#c2\nz=3",
         "# head\n; note\n[t]\ny=2\n[s]  \n#c2\nz=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(path_, c.before);
        kivo::SzHashOwner read(KVLIBCSzHashAlloc(0));
        EXPECT_EQ(KVLIBCFileGetSection(path_.c_str(), "s", read.address()),
                  static_cast<int>(c.read.size()));
        EXPECT_EQ(Contents(read.get()), c.read);
        auto hash = HashOf({{"k", "v"}});
        EXPECT_EQ(KVLIBCFileSetSection(path_.c_str(), "s", nullptr, hash.get(), nullptr), 1);
        EXPECT_EQ(ReadFile(path_), c.set);
        // The set above has changed the file, so the starting text is put back before the removal
        // is tried.
        WriteFile(path_, c.before);
        EXPECT_EQ(KVLIBCFileRemoveSection(path_.c_str(), "s"), 1);
        EXPECT_EQ(ReadFile(path_), c.removed);
        EXPECT_EQ(StrayFiles(), 0);
    }
}

TEST_F(SectionFile, SetAndRemoveLeaveTheFileUntouchedWithoutTheSection) {
    // Both near misses are present: a name with blanks and one in another case. Neither may be
    // taken for "s".
    const std::string content = "[a]\nx=1\n[ s ]\ny=2\n[S]\nz=3\n";
    WriteFile(path_, content);
    // An edit that finds no section must not even write an identical copy; the unchanged inode
    // below shows that the file was not replaced.
    const ino_t inode = InodeOf(path_);
    auto hash = HashOf({{"k", "v"}});
    EXPECT_EQ(KVLIBCFileSetSection(path_.c_str(), "s", nullptr, hash.get(), nullptr), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(KVLIBCFileRemoveSection(path_.c_str(), "s"), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(ReadFile(path_), content);
    EXPECT_EQ(InodeOf(path_), inode);
    EXPECT_EQ(StrayFiles(), 0);

    // A refused format fails before anything is renamed.
    EXPECT_EQ(KVLIBCFileSetSection(path_.c_str(), "a", nullptr, hash.get(), "%s=%s"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(ReadFile(path_), content);
    EXPECT_EQ(StrayFiles(), 0);
    // A null hash is refused here, although KVLIBCFileHash2File accepts one and writes the header
    // alone.
    EXPECT_EQ(KVLIBCFileSetSection(path_.c_str(), "a", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// Setting one value reads the section, adds the pair and writes the section back, so the given
// format is applied to the old pairs too: key=3 and b=2 gain the tab and the quotes. The order
// becomes a, b, key by slot, and "# c" moves from between the pairs to below them. Success is 0
// here, not the 1 of the section functions.
TEST_F(SectionFile, SetSectionValueRewritesTheSectionInSlotOrder) {
    WriteFile(path_, "[s]\nkey=3\n# c\nb=2\n[t]\n");
    EXPECT_EQ(KVLIBCFileSetSectionValue(path_.c_str(), "s", "a", "1", "\t%s=\"%s\"\n"), 0);
    EXPECT_EQ(ReadFile(path_), "[s]\n\ta=\"1\"\n\tb=\"2\"\n\tkey=\"3\"\n# c\n[t]\n");

    const std::string before = ReadFile(path_);
    // [t] exists but has no pairs, and that counts as not found: a first value cannot be put into
    // an empty section this way. The file stays as it was.
    EXPECT_EQ(KVLIBCFileSetSectionValue(path_.c_str(), "t", "a", "1", "%s=%s\n"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_SECTION_NOT_FOUND);
    EXPECT_EQ(KVLIBCFileSetSectionValue(path_.c_str(), "missing", "a", "1", "%s=%s\n"), -1);
    EXPECT_EQ(ReadFile(path_), before);
}

TEST_F(SectionFile, AddSectionAppendsOnALineOfItsOwn) {
    // The result is 1 when the section was added and 0 when it was already there; blanks after the
    // header, as in "[new]  ", do not hide it. The new section starts on a fresh line, so a last
    // line without a newline is completed first.
    const struct {
        const char* name;
        const char* before;  // none: no file
        int result;
        const char* after;
    } cases[] = {
        {"after a complete last line", "[a]\nx=1\n", 1, "[a]\nx=1\n[new]\nk=v\n"},
        {"exactly one newline after a last line without one", "[a]\nx=1", 1,
         "[a]\nx=1\n[new]\nk=v\n"},
        {"an empty file starts with a blank line", "", 1, "\n[new]\nk=v\n"},
        {"a new file starts with a blank line", nullptr, 1, "\n[new]\nk=v\n"},
        {"an existing section is left alone", "[new]  \nold=1\n", 0, "[new]  \nold=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the previous case is removed first, so the case without a starting text
        // really begins with no file.
        std::remove(path_.c_str());
        if (c.before != nullptr) WriteFile(path_, c.before);
        auto hash = HashOf({{"k", "v"}});
        EXPECT_EQ(KVLIBCFileAddSection(path_.c_str(), "new", hash.get(), nullptr), c.result);
        EXPECT_EQ(ReadFile(path_), c.after);
        EXPECT_EQ(StrayFiles(), 0);
    }
    WriteFile(path_, "[a]\nx=1");
    auto hash = HashOf({{"k", "v"}});
    EXPECT_EQ(KVLIBCFileAddSection(path_.c_str(), "new", hash.get(), "%s=%s"), -1);
    EXPECT_EQ(ReadFile(path_), "[a]\nx=1");  // not even the newline was added
    EXPECT_EQ(StrayFiles(), 0);
}

// The section editors read the file through a line reader that holds one line of at most
// kMaxLineLength bytes. A longer line ends the reading: the edit must then fail as a read error
// and leave the file as it is, never save the part read before the line (the file would shrink
// to its first sections). A line of exactly the bound is an ordinary line.
TEST_F(SectionFile, ALineOverTheBoundFailsEveryEditAndLeavesTheFile) {
    using Edit = int (*)(const char* path);
    // Every edit but the last-but-one addresses [a], which stands before the long line, so it has
    // already met its section when the reading breaks off. Adding [c] must read the whole file to
    // learn that no such section exists. The lambdas capture nothing, as conversion to the Edit
    // function pointer requires, and get the path as an argument.
    const struct {
        const char* name;
        Edit edit;
    } edits[] = {
        {"set a section",
         [](const char* path) {
             auto hash = HashOf({{"k", "new"}});
             return KVLIBCFileSetSection(path, "a", nullptr, hash.get(), "%s=%s\n");
         }},
        {"rename a section",
         [](const char* path) {
             return KVLIBCFileModifySection(path, "a", "renamed", nullptr, 0, nullptr);
         }},
        {"remove a section", [](const char* path) { return KVLIBCFileRemoveSection(path, "a"); }},
        {"set a value",
         [](const char* path) {
             return KVLIBCFileSetSectionValue(path, "a", "k", "new", "%s=%s\n");
         }},
        {"add a section",
         [](const char* path) {
             auto hash = HashOf({{"k", "v"}});
             return KVLIBCFileAddSection(path, "c", hash.get(), "%s=%s\n");
         }},
        {"replace a section in another grammar",
         [](const char* path) {
             auto hash = HashOf({{"k", "new"}});
             return kivo::ReplaceSection(path, "a", hash.get(), "%s=%s\n",
                                         kivo::SectionSyntax{true, true});
         }},
    };
    const struct {
        const char* name;
        size_t padLength;  // of the long line, newline included
        bool fits;
    } lines[] = {
        {"a line of exactly the bound", kivo::kMaxLineLength, true},
        {"one byte over the bound", kivo::kMaxLineLength + 1, false},
    };
    for (const auto& line : lines) {
        // The 5 bytes taken off are "pad=" and the newline, so the whole line is padLength bytes
        // long. [d] follows it to show whether the text behind the long line survives.
        const std::string before =
            "[a]\nk=v\n[b]\npad=" + std::string(line.padLength - 5, 'x') + "\n[d]\nx=1\n";
        for (const auto& edit : edits) {
            SCOPED_TRACE(std::string(line.name) + ", " + edit.name);
            WriteFile(path_, before);
            KVLIBCErrorSet(ERR_SUCCESS);
            const int result = edit.edit(path_.c_str());
            EXPECT_EQ(StrayFiles(), 0);
            const std::string after = ReadFile(path_);
            // The edits report success differently, 0 for setting a value and 1 for the others, so
            // any result from 0 up is accepted. What matters is that [d] is still there after the
            // longest line that fits.
            if (line.fits) {
                EXPECT_GE(result, 0);
                EXPECT_NE(after.find("\n[d]\nx=1\n"), std::string::npos) << after.size();
                continue;
            }
            EXPECT_EQ(result, -1);
            EXPECT_EQ(KVLIBCErrorCode(), ERR_READ_FAILED);
            // The texts are compared inside EXPECT_TRUE so that a failure prints two sizes instead
            // of two files containing a line longer than kMaxLineLength.
            EXPECT_TRUE(after == before)
                << "the file has " << after.size() << " bytes, not " << before.size();
        }
    }
}

}  // namespace
