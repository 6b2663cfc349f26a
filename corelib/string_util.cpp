#include "corelib/string_util.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "corelib/argument_check.h"
#include "corelib/error.h"
#include "corelib/log.h"

namespace {

constexpr int kFormatStartSize = 256;
constexpr size_t kCatMinimumSize = 1024;

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Appends the tokens of a private copy of the text; with keepEmpty, empty tokens too.
int AppendTokens(const char* text, const char* delimiters, KVLIBSZLIST** ppList, bool keepEmpty) {
    if (text == nullptr || delimiters == nullptr || ppList == nullptr || *ppList == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // strsep writes a NUL over each delimiter it finds, so it works on a copy and the caller's
    // text stays unchanged.
    std::string copy;
    try {
        copy = text;
    } catch (const std::bad_alloc&) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    int count = 0;
    char* cursor = copy.data();
    // strsep sets the cursor to null after the last token, which ends the loop. "a,,b" split at
    // "," gives "a", "" and "b": 3 with keepEmpty, 2 without. An empty text still yields one empty
    // token.
    while (cursor != nullptr) {
        const char* token = strsep(&cursor, delimiters);
        if (*token == '\0' && !keepEmpty) continue;
        if (KVLIBCSzListPush(ppList, token) < 0) return -1;
        ++count;
    }
    return count;
}

// vsnprintf into a heap buffer of *size bytes (allocated when none), enlarged once to the
// needed length. On failure the buffer is freed and none returned.
__attribute__((format(printf, 4, 0))) char* FormatInto(char* buffer, int* size, int* length,
                                                       const char* format, va_list args) {
    if (buffer == nullptr || *size <= 0) {
        // KVLIBCRealloc frees the old buffer when it fails, so there is nothing left to release
        // here; the size is set to 0 to match.
        buffer = static_cast<char*>(KVLIBCRealloc(buffer, kFormatStartSize));
        if (buffer == nullptr) {
            *size = 0;
            return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
        }
        *size = kFormatStartSize;
    }
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs a copy taken beforehand.
    va_copy(again, args);
    int needed = std::vsnprintf(buffer, static_cast<size_t>(*size), format, args);
    // The returned length leaves out the NUL, so a length equal to the size is already cut short:
    // 256 characters in a 256-byte buffer call for 257 bytes.
    if (needed >= 0 && needed >= *size) {
        char* grown = static_cast<char*>(KVLIBCRealloc(buffer, static_cast<size_t>(needed) + 1));
        if (grown == nullptr) {
            va_end(again);
            *size = 0;
            return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
        }
        buffer = grown;
        *size = needed + 1;
        needed = std::vsnprintf(buffer, static_cast<size_t>(*size), format, again);
    }
    va_end(again);
    // A negative result from either pass is a formatting error, not a lack of room.
    if (needed < 0) {
        std::free(buffer);
        *size = 0;
        return KIVO_ERROR(ERR_USAGE), nullptr;
    }
    if (length != nullptr) *length = needed;
    return buffer;
}

}  // namespace

namespace kivo {

std::string_view TrimSpace(std::string_view text) {
    // Most texts have nothing to trim: settings written by the system's own writers.
    if (!text.empty() && !IsBlank(text.front()) && text.front() != '\0' && text.front() != '"' &&
        !IsBlank(text.back()) && text.back() != '\0') {
        return text;
    }
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    if (first == text.size() || text[first] == '\0') return text.substr(first, 0);
    size_t last = text.size() - 1;
    while (last > first && (IsBlank(text[last]) || text[last] == '\0')) --last;
    if (last > first && text[first] == '"' && text[last] == '"') {
        ++first;
        --last;
    }
    return text.substr(first, last - first + 1);
}

}  // namespace kivo

int KVLIBCStrTrimSpace(char* szText, char* szOutput) {
    if (szText == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const size_t length = std::strlen(szText);
    if (szOutput == nullptr) szOutput = szText;
    // The output may be the text itself or start before it, but not at a later position within it,
    // its NUL included.
    if (szOutput > szText && szOutput <= szText + length) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const std::string_view trimmed = kivo::TrimSpace(std::string_view(szText, length));
    // In place, the kept part usually slides toward the front over itself, which memmove allows
    // and memcpy does not.
    std::memmove(szOutput, trimmed.data(), trimmed.size());
    szOutput[trimmed.size()] = '\0';
    return static_cast<int>(trimmed.size());
}

char* KVLIBCStrNextToken(char** pszCursor, const char* szDelimiters) {
    if (pszCursor == nullptr || szDelimiters == nullptr) return nullptr;
    // Tokens point into the caller's text, which strsep cuts up in place. The cursor turns null
    // after the last token, so further calls keep returning none.
    while (*pszCursor != nullptr) {
        char* token = strsep(pszCursor, szDelimiters);
        if (*token != '\0') return token;
    }
    return nullptr;
}

int KVLIBCStrTok(const char* szText, const char* szDelimiters, KVLIBSZLIST** ppList) {
    return AppendTokens(szText, szDelimiters, ppList, false);
}

int KVLIBCStrSep(const char* szText, const char* szDelimiters, KVLIBSZLIST** ppList) {
    return AppendTokens(szText, szDelimiters, ppList, true);
}

int KVLIBCStrSepPair(const char* szLine, KVLIBSZLIST** ppList) {
    if (szLine == nullptr || ppList == nullptr || *ppList == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const std::string_view line(szLine);
    // The first '=' splits the line, so "a=b=c" gives the key "a" and the value "b=c". The value
    // may be empty, the key may not.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const std::string_view key = kivo::TrimSpace(line.substr(0, equals));
    if (key.empty()) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    try {
        // The views do not end in a NUL at the cut, so they are copied before being passed on as C
        // strings.
        const std::string keyText(key);
        const std::string valueText(kivo::TrimSpace(line.substr(equals + 1)));
        if (KVLIBCSzListPush(ppList, keyText.c_str()) < 0 ||
            KVLIBCSzListPush(ppList, valueText.c_str()) < 0) {
            return -1;
        }
    } catch (const std::bad_alloc&) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    return 0;
}

int KVLIBCStrReplace(char* szText, const char* szSearch, const char* szReplacement, char* szOutput,
                     size_t cbOutput) {
    if (szText == nullptr || szSearch == nullptr || szReplacement == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // The result needs text - search + replacement + 1 bytes; the test below adds on both sides to
    // avoid an unsigned subtraction. Lengths 10, 3 and 5 need 13: 16 > 12 + 3 fails, 16 > 13 + 3
    // does not. cbOutput describes szText's own buffer when there is no szOutput.
    const size_t textLength = std::strlen(szText);
    const size_t searchLength = std::strlen(szSearch);
    const size_t replacementLength = std::strlen(szReplacement);
    // The room test comes first, so it fails even when the search text does not occur.
    if (textLength + replacementLength + 1 > cbOutput + searchLength) {
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    // Only the first occurrence is replaced, and an empty search text matches at the start.
    // Without a match szOutput is not written at all.
    const char* found = std::strstr(szText, szSearch);
    if (found == nullptr) return 0;
    try {
        // The result is put together apart from both buffers, since the target may be the text
        // that is still being read.
        std::string result(szText, static_cast<size_t>(found - szText));
        result += szReplacement;
        result += found + searchLength;
        char* target = szOutput != nullptr ? szOutput : szText;
        std::memcpy(target, result.c_str(), result.size() + 1);
    } catch (const std::bad_alloc&) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    return 1;
}

int KVLIBCStrCut(char* szText, const char* szSearch, char* szOutput, size_t cbOutput) {
    return KVLIBCStrReplace(szText, szSearch, "", szOutput, cbOutput);
}

int KVLIBCStrCat(char** pszBuffer, int* pcbBuffer, const char* szText) {
    if (pszBuffer == nullptr || pcbBuffer == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // Nothing is allocated for an empty text, so the buffer can still be none after a successful
    // call.
    if (szText == nullptr || *szText == '\0') return 0;
    const size_t length = std::strlen(szText);
    if (length >= static_cast<size_t>(INT32_MAX) - kCatMinimumSize) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    if (*pszBuffer == nullptr || *pcbBuffer <= 0) {
        const size_t size = std::max(length + 1, kCatMinimumSize);
        char* fresh = static_cast<char*>(std::calloc(1, size));
        if (fresh == nullptr) {
            return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
        }
        *pszBuffer = fresh;
        *pcbBuffer = static_cast<int>(size);
    }
    const size_t size = static_cast<size_t>(*pcbBuffer);
    // The search for the end is bounded by the buffer size, so unterminated contents are not read
    // past it.
    const size_t used = strnlen(*pszBuffer, size);
    if (used >= size) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;  // the buffer holds no terminated text
    }
    if (size - used < length + 1) {
        // Growth is at least 1024 bytes, so that many short additions do not each reallocate. At
        // size 1024, adding 50 characters that do not fit gives max(1075, 2048) = 2048; adding
        // 2000 gives max(3025, 2048) = 3025.
        const size_t grownSize = std::max(size + length + 1, size + kCatMinimumSize);
        if (grownSize > static_cast<size_t>(INT32_MAX)) {
            return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
        }
        // szText must not point into the buffer, which may move here. When this fails the old
        // buffer and its text still belong to the caller.
        char* grown = static_cast<char*>(std::realloc(*pszBuffer, grownSize));
        if (grown == nullptr) {
            return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
        }
        std::memset(grown + size, 0, grownSize - size);
        *pszBuffer = grown;
        *pcbBuffer = static_cast<int>(grownSize);
    }
    std::memcpy(*pszBuffer + used, szText, length + 1);
    return 0;
}

char* KVLIBCStrGet(const char* szFormat, ...) {
    if (KIVO_BAD_ARGUMENT(szFormat != nullptr, "((void *)0) != format")) return nullptr;
    // Size 0 with no buffer makes FormatInto allocate; the caller owns the result and releases it
    // with KVLIBCStrFree.
    int size = 0;
    va_list args;
    va_start(args, szFormat);
    char* text = FormatInto(nullptr, &size, nullptr, szFormat, args);
    va_end(args);
    return text;
}

char* KVLIBCStrSet(char* szBuffer, int* pcbBuffer, int* pcchLength, const char* szFormat, ...) {
    if (KIVO_BAD_ARGUMENT(szFormat != nullptr, "((void *)0) != format")) return nullptr;
    int localSize = 0;
    int* size = pcbBuffer != nullptr ? pcbBuffer : &localSize;
    if (szBuffer != nullptr && pcbBuffer == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;  // a buffer of unknown size
    }
    // The caller's size is ignored without a buffer, so an uninitialised value does no harm.
    if (szBuffer == nullptr) *size = 0;
    va_list args;
    va_start(args, szFormat);
    // The buffer may move or be freed in here, so the caller must go on with the returned pointer
    // only. The early returns above leave the buffer alone.
    char* text = FormatInto(szBuffer, size, pcchLength, szFormat, args);
    va_end(args);
    return text;
}

void KVLIBCStrFree(char* szText) {
    std::free(szText);
}

char* KVLIBCStrCaseLower(char* szText, int /*unused*/, char* szOutput, size_t cbOutput) {
    if (szText == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    const size_t length = std::strlen(szText);
    char* target = szText;
    if (szOutput != nullptr) {
        if (cbOutput < length + 1) {
            return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), nullptr;
        }
        target = szOutput;
    }
    // The bound includes the NUL, so the target ends up terminated. Only A to Z change; bytes of
    // multi-byte UTF-8 characters pass through.
    for (size_t i = 0; i <= length; ++i) {
        const char c = szText[i];
        target[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return target;
}

int KVLIBCStrDecodeColon(const char* szText, char* szOutput, size_t cbOutput) {
    if (szText == nullptr || szOutput == nullptr || szText == szOutput) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // Decoding never lengthens the text, so room for the input is enough.
    if (cbOutput < std::strlen(szText) + 1) {
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    size_t out = 0;
    // ";," stands for ':' and ";;" for ';', while a ';' followed by anything else ends the value:
    // "a;,b;;c;d" becomes "a:b;c" and returns 5.
    for (const char* p = szText; *p != '\0'; ++p) {
        if (*p != ';') {
            szOutput[out++] = *p;
        } else if (p[1] == ',') {
            szOutput[out++] = ':';
            ++p;
        } else if (p[1] == ';') {
            szOutput[out++] = ';';
            ++p;
        } else {
            break;
        }
    }
    szOutput[out] = '\0';
    return static_cast<int>(out);
}

int KVLIBCStrEscapeAll(const char* szText, char* szOutput, size_t cbOutput) {
    if (szText == nullptr || szOutput == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (cbOutput == 0) {
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    size_t out = 0;
    for (const char* p = szText; *p != '\0'; ++p) {
        // Each character takes two bytes and the NUL must still fit, so "ab" needs 5. With 4 bytes
        // the output stops after the first pair, terminated, and the call fails.
        if (out + 2 + 1 > cbOutput) {
            szOutput[out] = '\0';
            return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
        }
        szOutput[out++] = '\\';
        szOutput[out++] = *p;
    }
    szOutput[out] = '\0';
    return 0;
}

int KVLIBCCheckAndRealloc(void** ppData, size_t* pcbAlloc, size_t cbNeed) {
    // A size without a block is contradictory and is refused, as is a request for 0 bytes.
    if (ppData == nullptr || pcbAlloc == nullptr || cbNeed == 0 ||
        (*ppData == nullptr && *pcbAlloc != 0)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (*ppData == nullptr) {
        *ppData = std::calloc(1, cbNeed);
        if (*ppData == nullptr) {
            // errno is saved first because the logging may change it.
            const int error = errno;
            KIVO_LOG_ERR("%s:%d NULL == *ppData, NULL == malloc(%zd). errno=%d/%s",
                         static_cast<ssize_t>(cbNeed), error, std::strerror(error));
            return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
        }
        *pcbAlloc = cbNeed;
        return 0;
    }
    // A block that is large enough is left as it is; it is never shrunk.
    if (*pcbAlloc >= cbNeed) return 0;
    // Bytes gained here are not cleared, unlike those of the first allocation.
    void* grown = std::realloc(*ppData, cbNeed);
    if (grown == nullptr) {
        const int error = errno;
        KIVO_LOG_ERR("%s:%d NULL != *ppData, cbNeed=[%zd] > *pcbAlloc=[%zd]. errno=%d/%s",
                     static_cast<ssize_t>(cbNeed), static_cast<ssize_t>(*pcbAlloc), error,
                     std::strerror(error));
        // A failed realloc leaves the old block allocated. It is released here and both outputs
        // are reset, so the caller loses its data but keeps a consistent pair.
        std::free(*ppData);
        *ppData = nullptr;
        *pcbAlloc = 0;
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    *ppData = grown;
    *pcbAlloc = cbNeed;
    return 0;
}

void* KVLIBCRealloc(void* pData, size_t cbSize) {
    // Size 0 means free; the null returned then is no failure and records no error.
    if (cbSize == 0) {
        std::free(pData);
        return nullptr;
    }
    void* resized = std::realloc(pData, cbSize);
    if (resized == nullptr) {
        // Freeing the old block on failure lets callers assign the result straight to the pointer
        // they passed without leaking it.
        std::free(pData);
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
    }
    return resized;
}
