// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" fill at the end, no line breaks), as the task
// store keeps commands and the settings files keep enciphered passwords.
//
// The decoder is strict: every character must belong to the alphabet, "=" may only fill the
// last one or two places of the last group of four, and the whole input must be consumed, so a
// text that is not Base64 is never taken for one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The length of the encoding of cbData bytes (without the terminating zero).
size_t KIVOEncodingBase64Length(size_t cbData);
// Encodes cbData bytes into szOutput, zero-terminated. The encoded length, or -1:
// ERR_BAD_PARAMETERS for a missing argument, ERR_NOT_ENOUGH_MEMORY when the output (with its
// zero) does not fit cbOutput (nothing is written then).
int KIVOEncodingBase64Encode(const void* pData, size_t cbData, char* szOutput, size_t cbOutput);
// Decodes cchText characters into pOutput. The number of bytes, or -1: ERR_BAD_PARAMETERS for a
// missing argument, ERR_FORMAT_ERROR for a text that is not Base64, ERR_NOT_ENOUGH_MEMORY when
// the bytes do not fit cbOutput. Bytes past the decoded ones are left as they were.
int KIVOEncodingBase64Decode(const char* szText, size_t cchText, void* pOutput, size_t cbOutput);

namespace kivo {

std::string Base64Encode(std::string_view data);
// The number of bytes the text decodes to, or -1 when it is not Base64 (nothing recorded): the
// check of a decode without its output.
long Base64DecodedSize(std::string_view text);
// None (with the error record set) when the text is not Base64.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace kivo
