// Single-line edits of plain configuration files (the system crontab, ntp.conf): the first line
// that contains a pattern (comment lines never match) is replaced, deleted, or the new line is
// appended when none matches. Callers log in their own terms; this module only says which file
// operation failed.
#pragma once

namespace kivo {

enum class LineEditResult {
    kDone,
    kGetFailed,     // the file could not be searched for a matching line
    kAddFailed,     // appending the new line failed
    kSetFailed,     // replacing the matching line failed
    kRemoveFailed,  // deleting the matching line failed
};

// The size of the buffer the matching line is read into. Only whether a line matches is used:
// a longer matching line is replaced or deleted like any other.
inline constexpr int kLineEditReadSize = 128;

// With a new line: replaces the first line containing the pattern, or appends the new line at
// the end of the file when none does. Without one: deletes the first line containing the
// pattern; nothing to delete is not an error. The error record says why an edit failed.
LineEditResult EditFirstMatchingLine(const char* szFile, const char* szPattern, const char* szLine);

}  // namespace kivo
