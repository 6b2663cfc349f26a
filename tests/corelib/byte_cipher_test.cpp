// The byte cipher: round trips, the two counters, capacities and arguments, the stored form of
// passwords, and the table sets.
#include "corelib/byte_cipher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/base64.h"
#include "corelib/cipher_tables.h"
#include "corelib/error.h"
#include "log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Every byte value, in an order that does not follow the positions.
Bytes Pattern(size_t length) {
    Bytes bytes(length);
    // Because 151 is odd, 256 positions in a row give 256 different values: 0, 151, 46 and so on.
    // The second term shifts each further block by one, so position 256 holds 1 where position 0
    // holds 0, and blocks do not repeat each other.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 151 + i / 256);
    return bytes;
}

// Runs KIVOBufCrypt into a buffer one byte larger than the input and checks both the returned
// length and that the extra byte keeps its 0xEE. The guard is removed again, so callers can
// compare the result with their input directly.
Bytes Crypt(const Bytes& input) {
    Bytes output(input.size() + 1, 0xEE);  // one guard byte past the end
    // The data pointer of an empty vector may be null, and KIVOBufCrypt refuses a null input.
    const std::uint8_t none = 0;           // an empty input still comes in a buffer
    EXPECT_EQ(KIVOBufCrypt(input.empty() ? &none : input.data(), static_cast<int>(input.size()),
                           output.data(), static_cast<int>(output.size())),
              static_cast<int>(input.size()));
    EXPECT_EQ(output.back(), 0xEE) << "wrote past the input's length";
    output.pop_back();
    return output;
}

TEST(ByteCipher, TheSameRoutineDeciphersWhatItEnciphered) {
    // The lengths sit around the points where the counters turn: 255 to 257 for the first, 70000
    // for the second, which starts again after 65536 bytes.
    for (const size_t length : {0u, 1u, 255u, 256u, 257u, 70000u}) {
        SCOPED_TRACE(length);
        const Bytes plain = Pattern(length);
        const Bytes enciphered = Crypt(plain);
        EXPECT_EQ(enciphered.size(), plain.size());
        // Empty input equals its own output, so the difference is asked for only when there are
        // bytes.
        if (length > 0) {
            EXPECT_NE(enciphered, plain);
        }
        EXPECT_EQ(Crypt(enciphered), plain);
    }
}

TEST(ByteCipher, EveryByteValueAtEveryFirstCounterPositionComesBack) {
    // 256 runs of the 256 values: each value meets each position of the first counter.
    Bytes plain;
    for (unsigned shift = 0; shift < 256; ++shift) {
        for (unsigned value = 0; value < 256; ++value) {
            // The position within a run is "value" and the byte is shifted by the run number:
            // position 3 meets 3, 4 and so on up to 255, then 0, 1 and 2. The second counter has a
            // different value in each run.
            plain.push_back(static_cast<std::uint8_t>(value + shift));
        }
    }
    const Bytes enciphered = Crypt(plain);
    for (size_t i = 0; i < plain.size(); ++i) {
        // The reflector maps no value to itself and the stages are undone on the way back, so no
        // byte can come out as it went in.
        ASSERT_NE(enciphered[i], plain[i]) << "a byte enciphered to itself at " << i;
    }
    EXPECT_EQ(Crypt(enciphered), plain);
}

TEST(ByteCipher, TheSecondCounterAdvancesAtEachWrapOfTheFirstAndWrapsItself) {
    // A run of one byte value: the output repeats only when both counters are back where they
    // started, after 256 * 256 bytes.
    const Bytes plain(70000, 'a');
    const Bytes enciphered = Crypt(plain);
    // Copies the 256 bytes from the given start, one full turn of the first counter. Blocks 0 and
    // 256 see the same plain bytes and first counter values, so a difference between them comes
    // from the second counter.
    const auto block = [&](size_t start) {
        return Bytes(enciphered.begin() + static_cast<long>(start),
                     enciphered.begin() + static_cast<long>(start + 256));
    };
    EXPECT_NE(block(0), block(256));
    EXPECT_NE(block(256), block(512));
    EXPECT_EQ(block(0), block(65536));
    EXPECT_EQ(block(256), Bytes(enciphered.begin() + 65792, enciphered.begin() + 66048));
}

// Fills a table by calling valueAt for each index and keeping the low eight bits, so i + 1 gives 0
// at index 255.
template <typename F>
kivo::ByteTable Table(F valueAt) {
    kivo::ByteTable table{};
    for (unsigned i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(valueAt(i));
    return table;
}

// With stages that do not substitute and a reflector that flips the lowest bit, every output
// byte shows the counters: out = ((in + first + second) ^ 1) - second - first.
TEST(ByteCipher, AnotherTableSetReplacesThePreparedOne) {
    const kivo::ByteTable identity = Table([](unsigned i) { return i; });
    const kivo::ByteTable flip = Table([](unsigned i) { return i ^ 1; });
    const std::optional<kivo::CipherTables> tables =
        kivo::CipherTables::FromTables(identity, identity, flip);
    ASSERT_TRUE(tables.has_value());
    const Bytes plain = Pattern(70000);
    Bytes output(plain.size());
    kivo::BufCrypt(*tables, plain, output);
    // At i = 257 both counters are 1 and the plain byte is 152: 152 + 1 + 1 = 154, flipped to 155,
    // less 2 gives 153. The same steps take 153 back to 152. The casts keep each sum within a
    // byte, as the cipher does.
    for (size_t i = 0; i < plain.size(); ++i) {
        const auto first = static_cast<std::uint8_t>(i % 256);
        const auto second = static_cast<std::uint8_t>(i / 256 % 256);
        const auto expected =
            static_cast<std::uint8_t>(((plain[i] + first + second) ^ 1) - second - first);
        ASSERT_EQ(output[i], expected) << "at " << i;
    }
}

// A stage must be a permutation, or it has no inverse. A reflector must be its own inverse and
// must not map a value to itself. Each refused set breaks one of these rules in one table, with
// the other tables valid.
TEST(ByteCipher, TablesThatCannotUndoThemselvesAreRefused) {
    const kivo::ByteTable identity = Table([](unsigned i) { return i; });
    const kivo::ByteTable flip = Table([](unsigned i) { return i ^ 1; });
    kivo::ByteTable repeated = identity;
    repeated[7] = 8;  // 8 twice, 7 never
    kivo::ByteTable fixedPoint = flip;
    // Entries 0 and 1 are changed together because flip swaps them. The table stays its own
    // inverse and only the rule against fixed points is broken.
    fixedPoint[0] = 0;
    fixedPoint[1] = 1;
    // This table is a permutation without fixed points, but applied twice it gives i + 2 instead
    // of i.
    const kivo::ByteTable notItsOwnInverse = Table([](unsigned i) { return i + 1; });

    EXPECT_FALSE(kivo::CipherTables::FromTables(repeated, identity, flip));
    EXPECT_FALSE(kivo::CipherTables::FromTables(identity, repeated, flip));
    EXPECT_FALSE(kivo::CipherTables::FromTables(identity, identity, identity));
    EXPECT_FALSE(kivo::CipherTables::FromTables(identity, identity, fixedPoint));
    EXPECT_FALSE(kivo::CipherTables::FromTables(identity, identity, notItsOwnInverse));
}

TEST(ByteCipher, EachTableSetComesFromItsKeyMaterialAlone) {
    const std::uint8_t materialA[] = {1, 2, 3, 4};
    // The two materials differ in their last byte only, which must be enough to change the first
    // stage.
    const std::uint8_t materialB[] = {1, 2, 3, 5};
    const auto a = kivo::CipherTables::FromKeyMaterial(materialA);
    const auto again = kivo::CipherTables::FromKeyMaterial(materialA);
    const auto b = kivo::CipherTables::FromKeyMaterial(materialB);
    EXPECT_EQ(a.first, again.first);
    EXPECT_EQ(a.second, again.second);
    EXPECT_EQ(a.reflector, again.reflector);
    EXPECT_NE(a.first, b.first);
    // The prepared sets are usable sets, and the two of the system differ.
    for (const kivo::CipherTables* set :
         {&kivo::CredentialCipherTables(), &kivo::CacheCipherTables()}) {
        // FromTables serves as the check here: it returns a value only for tables that can undo
        // themselves.
        EXPECT_TRUE(kivo::CipherTables::FromTables(set->first, set->second, set->reflector));
    }
    const Bytes plain = Pattern(64);
    Bytes credential(plain.size());
    Bytes cache(plain.size());
    kivo::BufCrypt(kivo::CredentialCipherTables(), plain, credential);
    kivo::BufCrypt(kivo::CacheCipherTables(), plain, cache);
    // Data enciphered with one set must not be read with the other; the same plain bytes come out
    // differently under each.
    EXPECT_NE(credential, cache);
    EXPECT_EQ(credential, Crypt(plain)) << "KIVOBufCrypt uses the credential set";
}

TEST(ByteCipher, ACapacityBelowTheLengthIsRefusedAndNothingIsWritten) {
    kivo::test::LogCapture log;
    const Bytes plain = Pattern(257);
    Bytes output(plain.size(), 0xEE);
    KVLIBCErrorSet(ERR_SUCCESS);
    // One byte too few refuses the whole call instead of enciphering the 256 bytes that would fit.
    EXPECT_EQ(KIVOBufCrypt(plain.data(), 257, output.data(), 256), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(output, Bytes(plain.size(), 0xEE));
    EXPECT_EQ(KIVOBufCrypt(plain.data(), 257, output.data(), 257), 257);

    // A text needs room for its terminating zero too.
    char text[8] = "abcdefg";
    char out[8];
    // The buffer holds eight X and no terminating zero, so it is compared with an explicit length
    // of 8. The text has seven characters, needs all eight places and returns 7, without the zero.
    std::fill(std::begin(out), std::end(out), 'X');
    EXPECT_EQ(KIVOStrCrypt(text, out, 7), -1);
    EXPECT_EQ(std::string(out, 8), "XXXXXXXX");
    EXPECT_EQ(KIVOStrCrypt(text, out, 8), 7);
    EXPECT_EQ(out[7], '\0');

    // Only the two refused calls leave a line, each with the name of the function that was called;
    // the calls with enough room add none.
    EXPECT_THAT(log.Matching("iLen"),
                ElementsAre(MatchesRegex("byte_cipher KIVOBufCrypt\\([0-9]+\\): iLen is not "
                                         "enough!!"),
                            MatchesRegex("byte_cipher KIVOStrCrypt\\([0-9]+\\): iLen is not "
                                         "enough!!")));
}

TEST(ByteCipher, MissingBuffersAreWrongParameters) {
    kivo::test::LogCapture log;
    std::uint8_t buffer[4] = {};
    // The five calls run while this array is being filled, before the loop starts, so the log
    // capture has to exist already. The loop only compares the stored results, and the error code
    // checked after it is the one left by the last call.
    const struct {
        const char* name;
        int result;
    } cases[] = {
        {"no input", KIVOBufCrypt(nullptr, 4, buffer, 4)},
        {"no output", KIVOBufCrypt(buffer, 4, nullptr, 4)},
        {"negative length", KIVOBufCrypt(buffer, -1, buffer, 4)},
        {"no text", KIVOStrCrypt(nullptr, reinterpret_cast<char*>(buffer), 4)},
        {"no text output", KIVOStrCrypt("ab", nullptr, 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, -1);
    }
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(log.Matching("wrong parameters").size(), 5u) << log.Dump();
}

// A printable password whose cipher output holds a zero byte in its middle.
std::string PasswordWithZeroInItsCipher() {
    // The output for a byte depends on its value and position alone, so a prefix of 'p' moves the
    // tried character from place to place until its output is zero. At least one character comes
    // before it and four after, which puts the zero inside. An empty string means that no such
    // password was found, and the caller asserts against that.
    for (size_t position = 1; position < 64; ++position) {
        for (int c = '!'; c <= '~'; ++c) {
            const std::string text = std::string(position, 'p') + static_cast<char>(c) + "word";
            if (Crypt(Bytes(text.begin(), text.end()))[position] == 0) return text;
        }
    }
    return {};
}

TEST(ByteCipher, TheStoredFormIsTheWholeCipherOutputInBase64) {
    const std::string tricky = PasswordWithZeroInItsCipher();
    ASSERT_FALSE(tricky.empty());
    for (const std::string& password :
         {std::string("secret"), std::string("\xff\xfe caf\xc3\xa9 \x01"), tricky,
          std::string(3071, 'x')}) {
        // Only the first 16 characters go into the trace, since one password has 3071.
        SCOPED_TRACE(password.substr(0, 16));
        // Base64 needs four digits for each started group of three bytes, and one place for the
        // zero. For "secret" that is (6 + 2) / 3 = 2 groups, 8 digits and a capacity of 9; for
        // 3071 bytes it is 4097.
        const size_t capacity = (password.size() + 2) / 3 * 4 + 1;
        std::vector<char> stored(capacity);
        // Success returns the caller's own buffer and failure a null pointer.
        ASSERT_EQ(KVLIBCryptSzEncrypt(password.c_str(), stored.data(), static_cast<int>(capacity)),
                  stored.data());
        const auto enciphered = kivo::Base64Decode(stored.data());
        ASSERT_TRUE(enciphered.has_value());
        // The cipher output may contain a zero byte, so its length must be carried along; measured
        // as a C string, the tricky password would lose everything from that byte on.
        ASSERT_EQ(enciphered->size(), password.size()) << "cut at a zero byte";
        EXPECT_EQ(Crypt(Bytes(enciphered->begin(), enciphered->end())),
                  Bytes(password.begin(), password.end()));

        // One place less than needed is refused before anything is written, which the untouched X
        // show.
        std::vector<char> shortOne(capacity - 1, 'X');
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(
            KVLIBCryptSzEncrypt(password.c_str(), shortOne.data(), static_cast<int>(capacity - 1)),
            nullptr);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(std::string(shortOne.begin(), shortOne.end()), std::string(capacity - 1, 'X'));
    }
}

TEST(ByteCipher, EncryptingWithoutArgumentsNamesTheMissingOne) {
    kivo::test::LogCapture log;
    char out[16];
    EXPECT_EQ(KVLIBCryptSzEncrypt(nullptr, out, sizeof out), nullptr);
    EXPECT_EQ(KVLIBCryptSzEncrypt("x", nullptr, 16), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    // The line repeats the condition that failed, so szPlainText or szOutput in it tells which
    // argument was null. The pattern includes the newline because it belongs to the logged text
    // and MatchesRegex compares all of it.
    EXPECT_THAT(log.Matching("Invaild Argument"),
                ElementsAre(MatchesRegex("byte_cipher:[0-9]+ Invaild Argument \\(\\(\\(void "
                                         "\\*\\)0\\) != szPlainText\\)=\\[0\\]\n"),
                            MatchesRegex("byte_cipher:[0-9]+ Invaild Argument \\(\\(\\(void "
                                         "\\*\\)0\\) != szOutput\\)=\\[0\\]\n")));
}

}  // namespace
