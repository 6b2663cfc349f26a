// String functions the configuration-file modules rely on: trimming, tokens, replacing,
// appending and formatting into heap buffers, and a few small encoders.
#pragma once

#include <cstddef>
#include <string_view>

#include "corelib/string_list.h"

// Removes leading and trailing space, tab, CR and LF, then one pair of enclosing double quotes
// (when the text starts and ends with a quote at two different positions). Output none, or the
// text itself, trims in place; an output inside the text after its first byte is refused.
// Returns the length of the result, or -1 (ERR_BAD_PARAMETERS).
int KVLIBCStrTrimSpace(char* szText, char* szOutput);

// Cuts the next non-empty token at the first delimiter (the delimiter byte becomes NUL and the
// cursor moves past it). None when the cursor is none or no non-empty token remains.
char* KVLIBCStrNextToken(char** pszCursor, const char* szDelimiters);
// Appends every non-empty token of the text to the list; the number appended, or -1.
int KVLIBCStrTok(const char* szText, const char* szDelimiters, KVLIBSZLIST** ppList);
// Appends every token, empty ones included ("a,,b" gives three); the number appended, or -1.
int KVLIBCStrSep(const char* szText, const char* szDelimiters, KVLIBSZLIST** ppList);
// Cuts the line at its first '=' and appends the trimmed key and the trimmed value. 0, or -1
// (ERR_BAD_PARAMETERS for a line without '=' or with an empty key).
int KVLIBCStrSepPair(const char* szLine, KVLIBSZLIST** ppList);

// Replaces the first occurrence of the search text, into the output or (output none) in place.
// The size must hold the text as it would be after the replacement, whether or not the search
// text occurs (else ERR_NOT_ENOUGH_MEMORY, -1). 1 replaced, 0 not found (nothing written), -1.
int KVLIBCStrReplace(char* szText, const char* szSearch, const char* szReplacement, char* szOutput,
                     size_t cbOutput);
// KVLIBCStrReplace with an empty replacement.
int KVLIBCStrCut(char* szText, const char* szSearch, char* szOutput, size_t cbOutput);

// Appends the text to a heap buffer, allocating it (zero-filled, at least 1024 bytes) when it is
// missing and growing it when the text does not fit. 0 or -1; on failure the buffer and its
// recorded size stay as they were.
int KVLIBCStrCat(char** pszBuffer, int* pcbBuffer, const char* szText);
// A new heap string formatted like printf; none on error. Free with KVLIBCStrFree.
char* KVLIBCStrGet(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
// Formats into the caller's heap buffer (none: a new one), enlarging it as needed. Returns the
// buffer, which may have moved; writes back its size and, when asked, the formatted length. On
// failure the buffer is freed and none is returned, so callers assign the result to their
// pointer.
char* KVLIBCStrSet(char* szBuffer, int* pcbBuffer, int* pcchLength, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));
void KVLIBCStrFree(char* szText);

// Lower-cases ASCII letters, in place (output none) or into the output; returns the result or
// none. The second argument is not used.
char* KVLIBCStrCaseLower(char* szText, int unused, char* szOutput, size_t cbOutput);
// Decodes ";," to ':' and ";;" to ';'; any other ';' ends the output. Returns the output
// length, or -1.
int KVLIBCStrDecodeColon(const char* szText, char* szOutput, size_t cbOutput);
// Writes every character preceded by a backslash. 0, or -1 when it did not fit (the output then
// ends after the last complete pair).
int KVLIBCStrEscapeAll(const char* szText, char* szOutput, size_t cbOutput);

// Makes a heap buffer hold at least cbNeed bytes: allocates a missing one zero-filled, resizes
// a smaller one to exactly cbNeed. 0, or -1 (on a failed resize the buffer is freed and the
// pointer becomes none).
int KVLIBCCheckAndRealloc(void** ppData, size_t* pcbAlloc, size_t cbNeed);
// Resizes a heap buffer: size 0 frees it and gives none; none allocates; on failure the old
// buffer is freed and none is returned.
void* KVLIBCRealloc(void* pData, size_t cbSize);

namespace kivo {

// Trims a view by the rule of KVLIBCStrTrimSpace, without copying.
std::string_view TrimSpace(std::string_view text);

}  // namespace kivo
