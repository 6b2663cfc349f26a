// UTF-8 case handling on the Unicode library: upper-casing with the root rules, case-insensitive
// comparison with a collator that is opened once per process, and UTF-16 unit counts. The
// library is loaded by the first call that needs it; when it cannot be loaded these functions
// fail with ERR_OPEN_FAILED recorded.
#pragma once

#include <string>
#include <string_view>

struct UCollator;

// Upper-cases UTF-8 text. The result is copied to the output when it is shorter than the size,
// otherwise the output becomes the empty string; either way the result's byte length is returned.
// -1 on error: ERR_BAD_PARAMETERS (null text, negative size, positive size without output),
// ERR_UNKNOWN (text that is not UTF-8), ERR_OUT_OF_MEMORY, ERR_OPEN_FAILED (no Unicode library).
// An empty text needs no library.
int KVLIBCUnicodeUTF8StrUpper(const char* szText, char* szOutput, int cbOutput);

// Compares two UTF-8 texts ignoring case: both are upper-cased and then collated. -1, 0 or 1;
// -2 on error (null text, text that is not UTF-8, no memory, no Unicode library or collator).
int KVLIBCUnicodeUTF8StrCaseCmp(const char* szA, const char* szB);

// Number of UTF-16 units of the text, or -1 (ERR_BAD_PARAMETERS, ERR_UNKNOWN, ERR_OPEN_FAILED).
int KVLIBCUnicodeUTF8StrCountChar(const char* szText);

namespace kivo {

// Upper-cases UTF-8 text into a string; false (error recorded) when the text is not UTF-8,
// memory runs out or the Unicode library cannot be loaded.
[[nodiscard]] bool Utf8ToUpper(std::string_view text, std::string& upper);

struct IcuFunctions;

// The total order of case-insensitively sorted lists: texts that convert are ordered as
// KVLIBCUnicodeUTF8StrCaseCmp orders them; texts that are not UTF-8 come after all others, in
// byte order.
class CaseOrder {
public:
    // The order, once the Unicode library and its collator are loaded; none when they cannot
    // be (ERR_OPEN_FAILED recorded).
    static const CaseOrder* Get();

    // -1, 0 or 1. Records nothing.
    int Compare(const char* a, const char* b) const;

    // The collation key behind Compare, for sorting many texts: comparing two keys byte-wise
    // gives Compare of their texts.
    std::string SortKey(const char* text) const;

private:
    CaseOrder(const IcuFunctions& icu, const UCollator& collator)
        : icu_(icu), collator_(collator) {}

    const IcuFunctions& icu_;
    const UCollator& collator_;
};

}  // namespace kivo
