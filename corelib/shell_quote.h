// Quoting of outside values for the few commands that must run through /bin/sh.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The value as one shell word: wrapped in single quotes, each single quote written as '\''.
// Whatever the value holds (blanks, quotes, ';', "$(...)", newlines), the shell passes it on as
// the same bytes and runs nothing of it.
std::string ShellQuote(std::string_view value);

}  // namespace kivo
