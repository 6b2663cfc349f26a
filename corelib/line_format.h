// Caller-supplied line formats ("%s=\"%s\"\n", "\t%s=%s\n"), applied without printf so that a
// format read from a caller can never consume arguments that are not there.
#pragma once

#include <optional>
#include <string>

namespace kivo {

// Fills the format's "%s" conversions with the key and then the value ("%%" gives '%').
// A format with any other conversion, or with more than two "%s", is unusable: nullopt.
std::optional<std::string> FormatLine(const char* format, const char* key, const char* value);

}  // namespace kivo
