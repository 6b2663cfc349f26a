/*
 * Enciphers buffers and texts by substituting each byte according to its position, using the
 * credential tables for the C entry points. These check arguments and capacity before anything is
 * written, then hand an exact length to BufCrypt, which has no checks of its own.
 * KVLIBCryptSzEncrypt adds a Base64 step through a temporary buffer.
 */
#include "corelib/byte_cipher.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "corelib/argument_check.h"
#include "corelib/base64.h"
#include "corelib/error.h"
#include "corelib/log.h"

namespace kivo {

void BufCrypt(const CipherTables& tables, std::span<const std::uint8_t> input,
              std::span<std::uint8_t> output) {
    // The first counter is the position's low byte, the second the next byte up (both wrap).
    const size_t firstBlock = std::min<size_t>(input.size(), 256);
    // The second counter is 0 throughout this block, so one lookup replaces the five in
    // CipherByte. Both loops must agree on the cipher, or existing data would no longer decipher.
    for (size_t i = 0; i < firstBlock; ++i) output[i] = tables.firstBlock[i][input[i]];
    for (size_t i = firstBlock; i < input.size(); ++i) {
        // Position 300, for example, has first counter 44 and second counter 1; from position
        // 65536 the pair repeats.
        output[i] = CipherByte(tables, input[i], static_cast<std::uint8_t>(i),
                               static_cast<std::uint8_t>(i >> 8));
    }
}

}  // namespace kivo

int KIVOBufCrypt(const void* pInput, int cbInput, void* pOutput, int iLen) {
    if (pInput == nullptr || pOutput == nullptr || cbInput < 0) {
        KVLIBILog(LOG_ERR, "%s %s(%d): wrong parameters", KIVO_MODULE, __func__, __LINE__);
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (iLen < cbInput) {
        KVLIBILog(LOG_ERR, "%s %s(%d): iLen is not enough!!", KIVO_MODULE, __func__, __LINE__);
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    const auto size = static_cast<size_t>(cbInput);
    kivo::BufCrypt(kivo::CredentialCipherTables(), {static_cast<const std::uint8_t*>(pInput), size},
                   {static_cast<std::uint8_t*>(pOutput), size});
    return cbInput;
}

int KIVOStrCrypt(const char* szInput, char* szOutput, int iLen) {
    if (szInput == nullptr || szOutput == nullptr || iLen < 0) {
        KVLIBILog(LOG_ERR, "%s %s(%d): wrong parameters", KIVO_MODULE, __func__, __LINE__);
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const size_t length = std::strlen(szInput);
    // Equality is refused because the zero after the text needs a place as well.
    if (length >= static_cast<size_t>(iLen)) {
        KVLIBILog(LOG_ERR, "%s %s(%d): iLen is not enough!!", KIVO_MODULE, __func__, __LINE__);
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    kivo::BufCrypt(kivo::CredentialCipherTables(),
                   {reinterpret_cast<const std::uint8_t*>(szInput), length},
                   {reinterpret_cast<std::uint8_t*>(szOutput), length});
    szOutput[length] = '\0';
    // Cipher bytes may be zero, so this length, not strlen of the output, tells how much was
    // enciphered.
    return static_cast<int>(length);
}

char* KVLIBCryptSzEncrypt(const char* szPlainText, char* szOutput, int cbOutput) {
    if (KIVO_BAD_ARGUMENT(szPlainText != nullptr, "((void *)0) != szPlainText") ||
        KIVO_BAD_ARGUMENT(szOutput != nullptr, "((void *)0) != szOutput")) {
        return nullptr;
    }
    const size_t length = std::strlen(szPlainText);
    // The sign is tested first, as a negative capacity would turn into a huge size_t. A text of 8
    // characters needs 13 bytes, an empty one needs 1.
    if (cbOutput < 0 || static_cast<size_t>(cbOutput) < (length + 2) / 3 * 4 + 1) {
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), nullptr;
    }
    std::vector<std::uint8_t> enciphered(length);
    kivo::BufCrypt(kivo::CredentialCipherTables(),
                   {reinterpret_cast<const std::uint8_t*>(szPlainText), length}, enciphered);
    // Passing the vector's size carries zero cipher bytes into the encoding instead of ending at
    // the first.
    const int encoded = KIVOEncodingBase64Encode(enciphered.data(), enciphered.size(), szOutput,
                                                 static_cast<size_t>(cbOutput));
    // The enciphered password is as good as the password to anyone who has the tables.
    explicit_bzero(enciphered.data(), enciphered.size());
    return encoded < 0 ? nullptr : szOutput;
}
