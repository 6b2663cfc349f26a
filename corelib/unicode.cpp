#include "corelib/unicode.h"

#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstring>
#include <new>

#include "corelib/error.h"

namespace {

// The collation locale of this system is the empty name: the root rules.
constexpr char kRootLocale[] = "";

enum class Conversion { kOk, kNotUtf8, kNoMemory };

// UTF-8 to UTF-16, upper-cased with the root rules.
Conversion ToUpperUtf16(std::string_view text, std::u16string& upper) {
    if (text.size() > static_cast<size_t>(INT32_MAX)) return Conversion::kNotUtf8;
    try {
        std::u16string wide;
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return Conversion::kNotUtf8;
        wide.resize(static_cast<size_t>(length));
        status = U_ZERO_ERROR;
        u_strFromUTF8(wide.data(), length, &length, text.data(), static_cast<int32_t>(text.size()),
                      &status);
        if (U_FAILURE(status)) return Conversion::kNotUtf8;

        // Upper-casing may lengthen the text ("ß" becomes "SS"): size it first.
        status = U_ZERO_ERROR;
        const int32_t needed = u_strToUpper(nullptr, 0, wide.data(), length, kRootLocale, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return Conversion::kNotUtf8;
        upper.resize(static_cast<size_t>(needed));
        status = U_ZERO_ERROR;
        u_strToUpper(upper.data(), needed, wide.data(), length, kRootLocale, &status);
        if (U_FAILURE(status)) return Conversion::kNotUtf8;
        return Conversion::kOk;
    } catch (const std::bad_alloc&) {
        return Conversion::kNoMemory;
    }
}

Conversion ToUtf8(const std::u16string& wide, std::string& text) {
    try {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        u_strToUTF8(nullptr, 0, &length, wide.data(), static_cast<int32_t>(wide.size()), &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return Conversion::kNotUtf8;
        text.resize(static_cast<size_t>(length));
        status = U_ZERO_ERROR;
        u_strToUTF8(text.data(), length, &length, wide.data(), static_cast<int32_t>(wide.size()),
                    &status);
        return U_FAILURE(status) ? Conversion::kNotUtf8 : Conversion::kOk;
    } catch (const std::bad_alloc&) {
        return Conversion::kNoMemory;
    }
}

int RecordConversionFailure(Conversion result) {
    return result == Conversion::kNoMemory ? KIVO_ERROR(ERR_OUT_OF_MEMORY)
                                           : KIVO_ERROR(ERR_UNKNOWN);
}

// Opened on first use and kept for the life of the process; none when it cannot be opened.
UCollator* Collator() {
    static UCollator* const collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* opened = ucol_open(kRootLocale, &status);
        if (U_FAILURE(status)) {
            if (opened != nullptr) ucol_close(opened);
            return static_cast<UCollator*>(nullptr);
        }
        return opened;
    }();
    return collator;
}

}  // namespace

namespace kivo {

bool Utf8ToUpper(std::string_view text, std::string& upper) {
    std::u16string wide;
    Conversion result = ToUpperUtf16(text, wide);
    if (result == Conversion::kOk) result = ToUtf8(wide, upper);
    if (result != Conversion::kOk) {
        RecordConversionFailure(result);
        return false;
    }
    return true;
}

std::string UnicodeCaseSortKey(const char* text) {
    // Texts that convert sort first (tag 1) by their collation key; the others after them
    // (tag 2) by their bytes. Collation keys end with one 0 byte and hold no other.
    std::u16string upper;
    UCollator* collator = Collator();
    if (collator != nullptr && ToUpperUtf16(text, upper) == Conversion::kOk) {
        const int32_t needed =
            ucol_getSortKey(collator, upper.data(), static_cast<int32_t>(upper.size()), nullptr, 0);
        std::string key(static_cast<size_t>(needed) + 1, '\1');
        ucol_getSortKey(collator, upper.data(), static_cast<int32_t>(upper.size()),
                        reinterpret_cast<uint8_t*>(key.data() + 1), needed);
        return key;
    }
    return std::string("\2") + text;
}

int UnicodeCaseOrder(const char* a, const char* b) {
    const int order = UnicodeCaseSortKey(a).compare(UnicodeCaseSortKey(b));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace kivo

int KVLIBCUnicodeUTF8StrUpper(const char* szText, char* szOutput, int cbOutput) {
    if (szText == nullptr || cbOutput < 0 || (cbOutput > 0 && szOutput == nullptr)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    std::string upper;
    if (*szText != '\0' && !kivo::Utf8ToUpper(szText, upper)) return -1;
    if (upper.size() > static_cast<size_t>(INT_MAX)) return KIVO_ERROR(ERR_UNKNOWN), -1;
    if (cbOutput > 0) {
        if (upper.size() < static_cast<size_t>(cbOutput)) {
            std::memcpy(szOutput, upper.c_str(), upper.size() + 1);
        } else {
            szOutput[0] = '\0';
        }
    }
    return static_cast<int>(upper.size());
}

int KVLIBCUnicodeUTF8StrCaseCmp(const char* szA, const char* szB) {
    if (szA == nullptr || szB == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -2;
    }
    std::u16string upperA;
    std::u16string upperB;
    Conversion result = ToUpperUtf16(szA, upperA);
    if (result == Conversion::kOk) result = ToUpperUtf16(szB, upperB);
    if (result != Conversion::kOk) {
        return RecordConversionFailure(result), -2;
    }
    UCollator* collator = Collator();
    if (collator == nullptr) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -2;
    }
    switch (ucol_strcoll(collator, upperA.data(), static_cast<int32_t>(upperA.size()),
                         upperB.data(), static_cast<int32_t>(upperB.size()))) {
        case UCOL_LESS:
            return -1;
        case UCOL_GREATER:
            return 1;
        default:
            return 0;
    }
}

int KVLIBCUnicodeUTF8StrCountChar(const char* szText) {
    if (szText == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const size_t size = std::strlen(szText);
    if (size > static_cast<size_t>(INT32_MAX)) return KIVO_ERROR(ERR_UNKNOWN), -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, szText, static_cast<int32_t>(size), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return KIVO_ERROR(ERR_UNKNOWN), -1;
    }
    return length;
}
