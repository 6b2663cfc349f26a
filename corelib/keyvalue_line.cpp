#include "corelib/keyvalue_line.h"

#include "corelib/string_util.h"

namespace kivo {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string_view CText(std::string_view line) {
    return line.substr(0, line.find('\0'));
}

bool IsCommentLine(std::string_view line) {
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

std::optional<std::string_view> KeyOfLine(std::string_view line) {
    line = CText(line);
    if (IsCommentLine(line)) return std::nullopt;
    const size_t start = line.find_first_not_of('=');
    if (start == std::string_view::npos) return std::nullopt;
    const size_t end = line.find('=', start);
    return TrimSpace(line.substr(start, end == std::string_view::npos ? end : end - start));
}

std::optional<std::string_view> ValueOfLine(std::string_view line) {
    line = CText(line);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view rest = line.substr(equals + 1);
    size_t first = 0;
    while (first < rest.size() && IsBlank(rest[first])) ++first;
    if (first == rest.size()) return std::nullopt;
    return TrimSpace(rest);
}

bool SplitPair(std::string_view line, std::string_view& key, std::string_view& value) {
    line = CText(line);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    key = TrimSpace(line.substr(0, equals));
    if (key.empty()) return false;
    value = TrimSpace(line.substr(equals + 1));
    return true;
}

}  // namespace kivo
