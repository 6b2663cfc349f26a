// UTF-8 case handling on the Unicode library: upper-casing with the root rules, case-insensitive
// comparison with a collator that is opened once per process, and UTF-16 unit counts.
#pragma once

#include <string>
#include <string_view>

// Upper-cases UTF-8 text. The result is copied to the output when it is shorter than the size,
// otherwise the output becomes the empty string; either way the result's byte length is returned.
// -1 on error: ERR_BAD_PARAMETERS (null text, negative size, positive size without output),
// ERR_UNKNOWN (text that is not UTF-8), ERR_OUT_OF_MEMORY.
int KVLIBCUnicodeUTF8StrUpper(const char* szText, char* szOutput, int cbOutput);

// Compares two UTF-8 texts ignoring case: both are upper-cased and then collated. -1, 0 or 1;
// -2 on error (null text, text that is not UTF-8, no memory, no collator).
int KVLIBCUnicodeUTF8StrCaseCmp(const char* szA, const char* szB);

// Number of UTF-16 units of the text, or -1 (ERR_BAD_PARAMETERS, ERR_UNKNOWN).
int KVLIBCUnicodeUTF8StrCountChar(const char* szText);

namespace kivo {

// Upper-cases UTF-8 text into a string; false (error recorded) when the text is not UTF-8 or
// memory runs out.
[[nodiscard]] bool Utf8ToUpper(std::string_view text, std::string& upper);

// A total order for sorting and searching lists case-insensitively: texts that convert are
// ordered as KVLIBCUnicodeUTF8StrCaseCmp orders them; texts that are not UTF-8 come after all
// others, in byte order. Records nothing. -1, 0 or 1.
int UnicodeCaseOrder(const char* a, const char* b);

// The collation key behind UnicodeCaseOrder, for sorting many texts: comparing two keys
// byte-wise gives UnicodeCaseOrder of their texts.
std::string UnicodeCaseSortKey(const char* text);

}  // namespace kivo
