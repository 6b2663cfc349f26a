// The line grammar shared by the key-value and sectioned file modules, on views of the line as
// read (no copies). Lines are C strings to the grammar: an embedded NUL ends the line's text.
#pragma once

#include <optional>
#include <string_view>

namespace kivo {

// The line's text up to its first NUL byte.
std::string_view CText(std::string_view line);

// '#' or ';' as the very first character.
bool IsCommentLine(std::string_view line);

// The trimmed key part of a line: the text before its first '=' (empty leading parts skipped,
// so for a line starting with '=' it is the text between the first and the next '='), or the
// whole line when it has no '='. None for a comment line or a line with no key part at all.
std::optional<std::string_view> KeyOfLine(std::string_view line);

// The trimmed value part of a line: everything after its first '='. None when the line has no
// value (no '=', or nothing but blanks after it); a value of two quotes is the empty string.
std::optional<std::string_view> ValueOfLine(std::string_view line);

// A key=value pair: the line cut at its first '=', both parts trimmed. False for a line
// without '=' or with an empty key.
bool SplitPair(std::string_view line, std::string_view& key, std::string_view& value);

}  // namespace kivo
