/*
 * The encoder and decoder are checked in both forms, the C++ functions on strings and the C
 * functions on caller buffers, against the same known pairs. The C functions return the number of
 * characters or bytes written, or -1 with an error code set. Refused text and buffers that are too
 * small must leave the caller's buffer as it was.
 */
#include "corelib/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "corelib/error.h"

namespace {

// The lengths 0 to 6 cover every remainder of a division by three, and so two, one and no fill
// characters. The bytes 00 ff fe split into the six-bit values 0, 15, 63 and 62, which are A, P, /
// and +, the two digits outside letters and numbers.
TEST(Base64, KnownEncodingsRoundTrip) {
    const struct {
        std::string data;
        std::string text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
        {"say \"hi\"\tthere", "c2F5ICJoaSIJdGhlcmU="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kivo::Base64Encode(c.data), c.text);
        char out[64];
        ASSERT_EQ(KIVOEncodingBase64Encode(c.data.data(), c.data.size(), out, sizeof out),
                  static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string(out), c.text);
        EXPECT_EQ(kivo::Base64Decode(c.text), c.data);
        char bytes[64];
        ASSERT_EQ(KIVOEncodingBase64Decode(c.text.data(), c.text.size(), bytes, sizeof bytes),
                  static_cast<int>(c.data.size()));
        // Decoded data may hold zero bytes, so its length comes from the result and not from a
        // terminator; the encoded text above does end with a zero.
        EXPECT_EQ(std::string(bytes, c.data.size()), c.data);
    }
}

TEST(Base64, EveryByteValueSurvives) {
    std::string all;
    // The counter is an int because an eight-bit one could never reach 256 and the loop would not
    // end.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(kivo::Base64Decode(kivo::Base64Encode(all)), all);
}

TEST(Base64, DecoderRefusesWhatIsNotBase64) {
    const char* const texts[] = {
        "Zm9",        // not a whole group
        "Zm9vY",      // one character past a group
        "Zm 9v",      // blank inside
        "Zm9v\n",     // line break
        "Zm-v",       // URL alphabet
        "====",       // fill alone
        "Z===",       // three fill characters
        "Zg==Zm9v",   // fill before the end
        "Z=g=",       // fill between digits
        "Zm9v\xc3\xa4",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The code is reset first, so that the format error must come from this call and not from
        // the text before.
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_FALSE(kivo::Base64Decode(text).has_value());
        EXPECT_EQ(KVLIBCErrorCode(), ERR_FORMAT_ERROR);
        char out[16] = "untouched";
        EXPECT_EQ(KIVOEncodingBase64Decode(text, std::string(text).size(), out, sizeof out), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_FORMAT_ERROR);
        EXPECT_STREQ(out, "untouched");
    }
}

TEST(Base64, BuffersOneShortAreRefusedWithoutWriting) {
    // Six bytes encode to 8 digits, and the terminating zero makes 9.
    char out[9] = "xxxxxxxx";
    EXPECT_EQ(KIVOEncodingBase64Encode("foobar", 6, out, 8), -1);  // 8 digits need 9 bytes
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(out, "xxxxxxxx");
    EXPECT_EQ(KIVOEncodingBase64Encode("foobar", 6, out, 9), 8);

    // The decoder adds no terminator, so six decoded bytes fit a buffer of exactly six.
    char bytes[6] = {};
    EXPECT_EQ(KIVOEncodingBase64Decode("Zm9vYmFy", 8, bytes, 5), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(KIVOEncodingBase64Decode("Zm9vYmFy", 8, bytes, 6), 6);

    // A null pointer with a length above zero is a wrong parameter, whichever side it is on.
    EXPECT_EQ(KIVOEncodingBase64Encode(nullptr, 1, out, sizeof out), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KIVOEncodingBase64Decode("Zg==", 4, nullptr, 4), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

}  // namespace
