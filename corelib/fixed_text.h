// Text in the fixed-size fields of the services' records (char arrays of a given size): read up
// to the first NUL but never past the field, written cut to the field's size.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kivo {

// The field's text: up to its first NUL, never beyond its size.
template <size_t N>
std::string_view FixedText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

// Copies the text into the field, cut to N - 1 bytes and NUL-terminated; false when it was cut.
template <size_t N>
bool CopyToField(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const size_t length = text.size() < N ? text.size() : N - 1;
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
    return length == text.size();
}

}  // namespace kivo
