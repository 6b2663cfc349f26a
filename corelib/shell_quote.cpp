/*
 * Wraps a value in single quotes, closing and reopening them around each inner quote: it's becomes
 * 'it'\''s'.
 */
#include "corelib/shell_quote.h"

namespace kivo {

std::string ShellQuote(std::string_view value) {
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '\'';
    for (const char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace kivo
