// Key-value configuration files: lines of key=value, '#' or ';' comment lines, values trimmed
// and stripped of one pair of enclosing double quotes when read. Every edit goes through the
// atomic rewrite, so readers never see a half-written file.
#pragma once

#include <cstddef>

// Flag word of the reading and pattern operations.
enum KVLIB_FILE_FLAG : int {
    KVLIB_FLAG_LAST_MATCH = 0x1,      // the last matching line decides instead of the first
    KVLIB_FLAG_MATCH_START = 0x2,     // the pattern must match at the start of the line
    KVLIB_FLAG_MATCH_END = 0x4,       // the pattern must match at the end of the line
    KVLIB_FLAG_INSERT_AFTER = 0x200,  // insert after the matching line
    KVLIB_FLAG_CASE_FOLD = 0x400,     // compare ignoring case (UTF-8)
};

// The line format of the settings files: every value quoted.
inline constexpr char kKeyValueQuotedFormat[] = "%s=\"%s\"\n";

// Reads the value of a key into the buffer. Returns the value length plus 1; 0 when the key has
// no value line (ERR_KEY_NOT_FOUND); -1 on error (ERR_NOT_ENOUGH_MEMORY when the buffer is too
// small, nothing copied). A null buffer with size 0 asks for the length only.
int KVLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, size_t cbValue,
                          int flags);

// Sets a key: the first line of the key is replaced by the formatted line, later ones dropped;
// an absent key is appended; a missing file is created. Format none means "%s=%s\n".
// 1 on success, -1 on error.
int KVLIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue,
                          const char* szFormat);

// 1 if the line's key part equals the key, else 0. The line is cut at its first '=': pass a
// private copy.
int KVLIBCFileLineKeyMatch(char* szLine, const char* szKey);

// 1 if the line matches the pattern under the flags (KVLIB_FLAG_MATCH_START, KVLIB_FLAG_MATCH_END,
// KVLIB_FLAG_CASE_FOLD; otherwise the pattern may occur anywhere, the newline included), else 0.
// Comment lines never match. Null arguments or negative flags give 0 (ERR_BAD_PARAMETERS).
int KVLIBCFileLineMatch(const char* szLine, const char* szPattern, int flags);

// 1 if the path names a regular file (symbolic links followed), else 0.
int KVLIBCFileExist(const char* szPath);
