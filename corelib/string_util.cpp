#include "corelib/string_util.h"

#include <cstring>

#include "corelib/error.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

int KVLIBCStrTrimSpace(char* szText, char* szOutput) {
    if (szText == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const size_t length = std::strlen(szText);
    if (szOutput == nullptr) szOutput = szText;
    if (szOutput > szText && szOutput <= szText + length) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const char* first = szText;
    while (*first != '\0' && IsBlank(*first)) ++first;
    if (*first == '\0') {
        *szOutput = '\0';
        return 0;
    }
    const char* last = szText + length - 1;  // the text holds a non-blank, so last >= first
    while (last > first && IsBlank(*last)) --last;
    if (last > first && *first == '"' && *last == '"') {
        ++first;
        --last;
    }
    const size_t count = static_cast<size_t>(last - first + 1);
    std::memmove(szOutput, first, count);
    szOutput[count] = '\0';
    return static_cast<int>(count);
}
