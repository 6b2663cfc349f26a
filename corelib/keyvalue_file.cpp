#include "corelib/keyvalue_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/line_format.h"
#include "corelib/line_reader.h"
#include "corelib/string_util.h"
#include "corelib/unicode.h"

namespace {

constexpr char kDefaultFormat[] = "%s=%s\n";

bool IsCommentLine(const char* line) {
    return line[0] == '#' || line[0] == ';';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Tests the key of a line without touching the caller's bytes.
bool LineHasKey(std::string_view line, const char* key) {
    std::string copy(line);
    return KVLIBCFileLineKeyMatch(copy.data(), key) == 1;
}

// The value part of a line: the bytes after the first '='. False when the line has no value
// (no '=', or nothing but blanks after it); a value of two quotes is the empty string.
bool ValuePart(char* line, char** value) {
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) return false;
    char* rest = equals + 1;
    const char* p = rest;
    while (*p != '\0' && IsBlank(*p)) ++p;
    if (*p == '\0') return false;
    *value = rest;
    return true;
}

mode_t DefaultCreationMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Writes a new file holding one line, through a temporary file so that nothing is written
// through a name that may be a planted link.
int CreateWithLine(const char* path, const std::string& line) {
    kivo::AtomicRewrite rewrite;
    if (rewrite.BeginFresh(path, DefaultCreationMode()) != 0) return -1;
    if (!rewrite.Put(line)) return -1;
    return rewrite.Commit(ERR_WRITE_FAILED, kivo::AtomicRewrite::OnRenameFailure::kRemoveTemporary);
}

}  // namespace

int KVLIBCFileLineKeyMatch(char* szLine, const char* szKey) {
    if (szLine == nullptr || szKey == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    if (IsCommentLine(szLine)) return 0;
    char* save = nullptr;
    char* keyPart = strtok_r(szLine, "=", &save);
    if (keyPart == nullptr) return 0;
    std::string key(keyPart);
    KVLIBCStrTrimSpace(key.data(), nullptr);
    return std::strcmp(key.c_str(), szKey) == 0 ? 1 : 0;
}

int KVLIBCFileLineMatch(const char* szLine, const char* szPattern, int flags) {
    if (szLine == nullptr || szPattern == nullptr || flags < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    if (IsCommentLine(szLine)) return 0;
    std::string_view line(szLine);
    std::string_view pattern(szPattern);
    std::string upperLine;
    std::string upperPattern;
    if ((flags & KVLIB_FLAG_CASE_FOLD) != 0) {
        if (!kivo::Utf8ToUpper(line, upperLine) || !kivo::Utf8ToUpper(pattern, upperPattern)) {
            return 0;
        }
        line = upperLine;
        pattern = upperPattern;
    }
    if ((flags & KVLIB_FLAG_MATCH_START) != 0) return line.starts_with(pattern) ? 1 : 0;
    if ((flags & KVLIB_FLAG_MATCH_END) != 0) {
        return line.substr(0, line.find('\n')).ends_with(pattern) ? 1 : 0;
    }
    return line.find(pattern) != std::string_view::npos ? 1 : 0;
}

int KVLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, size_t cbValue,
                          int flags) {
    if (szFile == nullptr || szKey == nullptr || flags < 0 ||
        (szValue == nullptr && cbValue != 0)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::File file(std::fopen(szFile, "r"));
    if (!file) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    size_t resultLength = 0;
    bool copying = true;
    kivo::LineReader reader(file.get());
    while (reader.Next()) {
        if (!LineHasKey(reader.Line(), szKey)) continue;
        char* value = nullptr;
        if (!ValuePart(reader.Data(), &value)) {
            copying = false;
        } else {
            resultLength = static_cast<size_t>(KVLIBCStrTrimSpace(value, nullptr)) + 1;
            if (copying && szValue != nullptr && resultLength <= cbValue) {
                std::memcpy(szValue, value, resultLength);
            }
        }
        if ((flags & KVLIB_FLAG_LAST_MATCH) == 0) break;
    }
    if (szValue != nullptr && resultLength > cbValue) {
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    if (resultLength == 0) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), 0;
    }
    return static_cast<int>(resultLength);
}

int KVLIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue,
                          const char* szFormat) {
    if (szFile == nullptr || szKey == nullptr || szValue == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const auto line =
        kivo::FormatLine(szFormat != nullptr ? szFormat : kDefaultFormat, szKey, szValue);
    if (!line) {
        return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    }

    kivo::AtomicRewrite rewrite;
    switch (rewrite.Begin(szFile)) {
        case kivo::AtomicRewrite::Start::kOk:
            break;
        case kivo::AtomicRewrite::Start::kCannotOpen:
            // Only a missing file is created: an existing file that cannot be read is refused
            // rather than replaced by a file holding one line.
            if (errno != ENOENT) return -1;
            return CreateWithLine(szFile, *line) == 0 ? 1 : -1;
        case kivo::AtomicRewrite::Start::kFailed:
            return -1;
    }

    bool replaced = false;
    bool endsWithNewline = true;
    bool empty = true;
    kivo::LineReader reader(rewrite.Input());
    while (reader.Next()) {
        const std::string_view current = reader.Line();
        empty = false;
        endsWithNewline = current.back() == '\n';
        if (!LineHasKey(current, szKey)) {
            if (!rewrite.Put(current)) return -1;
        } else if (!replaced) {
            if (!rewrite.Put(*line)) return -1;
            replaced = true;
        }
    }
    if (!replaced) {
        if (!empty && !endsWithNewline && !rewrite.Put("\n")) return -1;
        if (!rewrite.Put(*line)) return -1;
    }
    if (rewrite.Commit(ERR_WRITE_FAILED, kivo::AtomicRewrite::OnRenameFailure::kRemoveTemporary) !=
        0) {
        return -1;
    }
    return 1;
}

int KVLIBCFileExist(const char* szPath) {
    if (szPath == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    struct stat status {};
    return stat(szPath, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
}
