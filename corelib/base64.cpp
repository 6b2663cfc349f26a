#include "corelib/base64.h"

#include <array>
#include <cstdint>
#include <new>

#include "corelib/error.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kFill = '=';
constexpr int kNotInAlphabet = -1;

// Inverts kAlphabet, so 'A' maps to 0 and '/' to 63. The fill character stays kNotInAlphabet,
// which is how DecodedLength rejects a misplaced one.
constexpr std::array<int, 256> MakeDecodeTable() {
    std::array<int, 256> table{};
    for (int& value : table) value = kNotInAlphabet;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<int, 256> kDecodeTable = MakeDecodeTable();

// The output must have room for the encoded length plus the zero written at the end.
void EncodeInto(const unsigned char* data, size_t size, char* out) {
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                    (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out[o++] = kAlphabet[(group >> 18) & 0x3F];
        out[o++] = kAlphabet[(group >> 12) & 0x3F];
        out[o++] = kAlphabet[(group >> 6) & 0x3F];
        out[o++] = kAlphabet[group & 0x3F];
    }
    const size_t rest = size - i;
    // One left-over byte gives two digits and two fills, two bytes give three digits and one fill;
    // the missing low bits are zero.
    if (rest > 0) {
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
        out[o++] = kAlphabet[(group >> 18) & 0x3F];
        out[o++] = kAlphabet[(group >> 12) & 0x3F];
        out[o++] = rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : kFill;
        out[o++] = kFill;
    }
    out[o] = '\0';
}

// The number of bytes the text decodes to, or -1 when it is not Base64.
long DecodedLength(std::string_view text) {
    if (text.size() % 4 != 0) return -1;
    size_t fill = 0;
    // Reading the last but one character is in range because a non-empty text has at least four
    // here.
    if (!text.empty() && text.back() == kFill) fill = text[text.size() - 2] == kFill ? 2 : 1;
    for (size_t i = 0; i < text.size() - fill; ++i) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        if (kDecodeTable[static_cast<unsigned char>(text[i])] == kNotInAlphabet) return -1;
    }
    return static_cast<long>(text.size() / 4 * 3 - fill);
}

// Decodes a text DecodedLength accepted.
void DecodeInto(std::string_view text, unsigned char* out) {
    size_t o = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t group = 0;
        int digits = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Shifting for a fill too keeps the digits in their places: "TWE=" has three digits
            // and yields the two bytes "Ma".
            group <<= 6;
            if (c != kFill) {
                group |= static_cast<std::uint32_t>(kDecodeTable[static_cast<unsigned char>(c)]);
                ++digits;
            }
        }
        out[o++] = static_cast<unsigned char>(group >> 16);
        if (digits > 2) out[o++] = static_cast<unsigned char>(group >> 8);
        if (digits > 3) out[o++] = static_cast<unsigned char>(group);
    }
}

}  // namespace

// Rounds up to whole groups: 0 bytes give 0, 1 to 3 give 4, and 4 give 8.
size_t KIVOEncodingBase64Length(size_t cbData) {
    return (cbData + 2) / 3 * 4;
}

int KIVOEncodingBase64Encode(const void* pData, size_t cbData, char* szOutput, size_t cbOutput) {
    if ((pData == nullptr && cbData > 0) || szOutput == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const size_t length = KIVOEncodingBase64Length(cbData);
    // Equality fails too, since the terminating zero needs one more place.
    if (length >= cbOutput) return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    EncodeInto(static_cast<const unsigned char*>(pData), cbData, szOutput);
    return static_cast<int>(length);
}

int KIVOEncodingBase64Decode(const char* szText, size_t cchText, void* pOutput, size_t cbOutput) {
    if ((szText == nullptr && cchText > 0) || pOutput == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const std::string_view text(szText == nullptr ? "" : szText, cchText);
    const long length = DecodedLength(text);
    if (length < 0) return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    if (static_cast<size_t>(length) > cbOutput) return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    DecodeInto(text, static_cast<unsigned char*>(pOutput));
    return static_cast<int>(length);
}

namespace kivo {

std::string Base64Encode(std::string_view data) {
    std::string out(KIVOEncodingBase64Length(data.size()), '\0');
    // The closing zero lands on the string's own terminator, so no extra character is allocated.
    EncodeInto(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
    return out;
}

long Base64DecodedSize(std::string_view text) {
    return DecodedLength(text);
}

std::optional<std::string> Base64Decode(std::string_view text) {
    const long length = DecodedLength(text);
    if (length < 0) {
        KIVO_ERROR(ERR_FORMAT_ERROR);
        return std::nullopt;
    }
    std::string out(static_cast<size_t>(length), '\0');
    DecodeInto(text, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

}  // namespace kivo
