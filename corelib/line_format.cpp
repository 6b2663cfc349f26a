/*
 * Builds one settings line in a single pass over the format string.
 */
#include "corelib/line_format.h"

namespace kivo {

std::optional<std::string> FormatLine(const char* format, const char* key, const char* value) {
    const char* const fills[] = {key, value};
    int used = 0;
    std::string line;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            line += *p;
            continue;
        }
        ++p;
        // After a trailing '%', p is on the terminator; the nullopt return keeps the loop from
        // stepping past it.
        if (*p == '%') {
            line += '%';
        } else if (*p == 's' && used < 2) {
            line += fills[used++];
        } else {
            return std::nullopt;
        }
    }
    return line;
}

}  // namespace kivo
