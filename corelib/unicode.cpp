/*
 * Takes UTF-8 text through UTF-16, because the ICU calls used here upper-case and collate 16-bit
 * units. The helpers report a Conversion and record no error themselves; Utf8ToUpper and the
 * comparison turn a failure into a recorded error, while SortKey turns it into a different key.
 * Upper-cased text goes either back to UTF-8 or on to the collator, directly for a single
 * comparison or as a byte key for sorting. The collator and the CaseOrder built on it are created
 * on first use and shared by all later calls.
 */
#include "corelib/unicode.h"

#include <climits>
#include <cstring>
#include <new>

#include "corelib/error.h"
#include "corelib/icu_library.h"

namespace {

// The collation locale of this system is the empty name: the root rules.
constexpr char kRootLocale[] = "";

// kNotUtf8 also stands for text too long for ICU's 32-bit lengths and for other ICU failures, so
// callers can't take it as proof of malformed bytes.
enum class Conversion { kOk, kNotUtf8, kNoMemory };

// UTF-8 to UTF-16.
Conversion ToUtf16(const kivo::IcuFunctions& icu, std::string_view text, std::u16string& wide) {
    // Every length handed to ICU is an int32_t; without this check the casts below would cut a
    // larger size.
    if (text.size() > static_cast<size_t>(INT32_MAX)) return Conversion::kNotUtf8;
    try {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        // With no buffer and capacity 0 the call only measures. Any non-empty text therefore ends
        // in U_BUFFER_OVERFLOW_ERROR, which is the expected result here and not a failure.
        icu.strFromUtf8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()),
                        &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return Conversion::kNotUtf8;
        wide.resize(static_cast<size_t>(length));
        // ICU functions return at once when the status passed in already holds a failure, so the
        // overflow from measuring must be cleared before the real call.
        status = U_ZERO_ERROR;
        // The capacity is exactly the length, leaving ICU no room for a terminator. It reports
        // that as a warning, which U_FAILURE doesn't count, and the string keeps its own
        // terminator.
        icu.strFromUtf8(wide.data(), length, &length, text.data(),
                        static_cast<int32_t>(text.size()), &status);
        return U_FAILURE(status) ? Conversion::kNotUtf8 : Conversion::kOk;
    } catch (const std::bad_alloc&) {
        return Conversion::kNoMemory;
    }
}

// UTF-8 to UTF-16, upper-cased with the root rules.
Conversion ToUpperUtf16(const kivo::IcuFunctions& icu, std::string_view text,
                        std::u16string& upper) {
    std::u16string wide;
    const Conversion converted = ToUtf16(icu, text, wide);
    if (converted != Conversion::kOk) return converted;
    try {
        // Upper-casing may lengthen the text ("ß" becomes "SS"): size it first.
        const auto length = static_cast<int32_t>(wide.size());
        UErrorCode status = U_ZERO_ERROR;
        const int32_t needed =
            icu.strToUpper(nullptr, 0, wide.data(), length, kRootLocale, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return Conversion::kNotUtf8;
        upper.resize(static_cast<size_t>(needed));
        status = U_ZERO_ERROR;
        icu.strToUpper(upper.data(), needed, wide.data(), length, kRootLocale, &status);
        return U_FAILURE(status) ? Conversion::kNotUtf8 : Conversion::kOk;
    } catch (const std::bad_alloc&) {
        return Conversion::kNoMemory;
    }
}

Conversion ToUtf8(const kivo::IcuFunctions& icu, const std::u16string& wide, std::string& text) {
    try {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        icu.strToUtf8(nullptr, 0, &length, wide.data(), static_cast<int32_t>(wide.size()),
                      &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return Conversion::kNotUtf8;
        text.resize(static_cast<size_t>(length));
        status = U_ZERO_ERROR;
        icu.strToUtf8(text.data(), length, &length, wide.data(),
                      static_cast<int32_t>(wide.size()), &status);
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
const UCollator* Collator(const kivo::IcuFunctions& icu) {
    // The initialiser runs once, even with several threads arriving together. A failed opening is
    // kept as well: later calls get the same null and don't try again.
    static const UCollator* const collator = [&icu] {
        UErrorCode status = U_ZERO_ERROR;
        UCollator* opened = icu.collatorOpen(kRootLocale, &status);
        if (U_FAILURE(status)) {
            if (opened != nullptr) icu.collatorClose(opened);
            return static_cast<UCollator*>(nullptr);
        }
        return opened;
    }();
    return collator;
}

}  // namespace

namespace kivo {

bool Utf8ToUpper(std::string_view text, std::string& upper) {
    const IcuFunctions* icu = LoadedIcu();
    if (icu == nullptr) return false;
    std::u16string wide;
    Conversion result = ToUpperUtf16(*icu, text, wide);
    if (result == Conversion::kOk) result = ToUtf8(*icu, wide, upper);
    if (result != Conversion::kOk) {
        RecordConversionFailure(result);
        return false;
    }
    return true;
}

const CaseOrder* CaseOrder::Get() {
    const IcuFunctions* icu = LoadedIcu();
    if (icu == nullptr) return nullptr;
    const UCollator* collator = Collator(*icu);
    if (collator == nullptr) {
        return KIVO_ERROR(ERR_OPEN_FAILED), nullptr;
    }
    // Reached only with both the library and the collator at hand. The object stores references,
    // so both must outlive it; the collator does, as it isn't closed after a successful opening.
    static const CaseOrder order(*icu, *collator);
    return &order;
}

std::string CaseOrder::SortKey(const char* text) const {
    // Texts that convert sort first (tag 1) by their collation key; the others after them
    // (tag 2) by their bytes. Collation keys end with one 0 byte and hold no other.
    std::u16string upper;
    if (ToUpperUtf16(icu_, text, upper) == Conversion::kOk) {
        const int32_t needed =
            icu_.sortKey(&collator_, upper.data(), static_cast<int32_t>(upper.size()), nullptr, 0);
        // One byte more than ICU asks for, with the tag in front: a needed size of 5 gives a
        // 6-byte string, the key starting at index 1.
        std::string key(static_cast<size_t>(needed) + 1, '\1');
        icu_.sortKey(&collator_, upper.data(), static_cast<int32_t>(upper.size()),
                     reinterpret_cast<uint8_t*>(key.data() + 1), needed);
        return key;
    }
    return std::string("\2") + text;
}

int CaseOrder::Compare(const char* a, const char* b) const {
    // std::string compares its bytes as unsigned values, so the tag decides first and bytes from
    // 0x80 up sort after ASCII.
    const int order = SortKey(a).compare(SortKey(b));
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace kivo

int KVLIBCUnicodeUTF8StrUpper(const char* szText, char* szOutput, int cbOutput) {
    if (szText == nullptr || cbOutput < 0 || (cbOutput > 0 && szOutput == nullptr)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    std::string upper;
    // An empty text skips the conversion and leaves the result empty, so the call returns 0.
    if (*szText != '\0' && !kivo::Utf8ToUpper(szText, upper)) return -1;
    if (upper.size() > static_cast<size_t>(INT_MAX)) return KIVO_ERROR(ERR_UNKNOWN), -1;
    if (cbOutput > 0) {
        // The strict comparison keeps room for the terminator: a 5-byte result needs cbOutput 6.
        // With 5 the output becomes empty and 5 is still returned, so a caller can detect the
        // shortfall; size 0 just asks for the length.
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
    const kivo::IcuFunctions* icu = kivo::LoadedIcu();
    if (icu == nullptr) return -2;
    std::u16string upperA;
    std::u16string upperB;
    Conversion result = ToUpperUtf16(*icu, szA, upperA);
    // The second text is converted only after the first succeeded, so the result keeps the first
    // failure.
    if (result == Conversion::kOk) result = ToUpperUtf16(*icu, szB, upperB);
    if (result != Conversion::kOk) {
        return RecordConversionFailure(result), -2;
    }
    const UCollator* collator = Collator(*icu);
    if (collator == nullptr) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -2;
    }
    switch (icu->collate(collator, upperA.data(), static_cast<int32_t>(upperA.size()),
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
    const kivo::IcuFunctions* icu = kivo::LoadedIcu();
    if (icu == nullptr) return -1;
    const size_t size = std::strlen(szText);
    if (size > static_cast<size_t>(INT32_MAX)) return KIVO_ERROR(ERR_UNKNOWN), -1;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Measuring alone gives the count, with no buffer needed. A character outside the basic plane
    // counts as two units, so "a" followed by one emoji such as U+1F600 gives 3.
    icu->strFromUtf8(nullptr, 0, &length, szText, static_cast<int32_t>(size), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        return KIVO_ERROR(ERR_UNKNOWN), -1;
    }
    return length;
}
