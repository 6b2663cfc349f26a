// Key-value configuration files: lines of key=value, '#' or ';' comment lines, values trimmed
// and stripped of one pair of enclosing double quotes when read. Every edit goes through the
// atomic rewrite, so readers never see a half-written file.
#pragma once

#include <cstddef>
#include <cstdio>

#include "corelib/string_hash.h"
#include "corelib/string_list.h"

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
// The same on a stream the caller opened, read from where it stands to its end (for a file that
// must stay the one opened, read for more than one key).
int KVLIBIStreamGetKeyValue(FILE* pStream, const char* szKey, char* szValue, size_t cbValue,
                            int flags);

// Sets a key: the first line of the key is replaced by the formatted line, later ones dropped;
// an absent key is appended; a missing file is created. Format none means "%s=%s\n"; a format
// may hold only "%s" (key, then value) and "%%" (else ERR_FORMAT_ERROR). 1 on success, -1.
int KVLIBCFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue,
                          const char* szFormat);

// Drops every line of the key. Returns the number of lines dropped; 0 when there was none
// (ERR_KEY_NOT_FOUND, the file is left untouched); -1 on error.
int KVLIBCFileRemoveKey(const char* szFile, const char* szKey);

// 1 if the key's value equals the expected text ignoring ASCII case, 0 if not or on a read
// error, the default when the key is absent.
int KVLIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpected,
                            int defaultResult);

// Reads key<separator>value pairs into the hash. Without a wanted list every pair is stored
// (later lines overwrite); with one only the first line of each wanted key. Returns the hash's
// pair count, or -1.
int KVLIBCFileGetKeys(const char* szFile, const KVLIBSZLIST* pWanted, KVLIBSZHASH** ppHash,
                      const char* szSeparator);

// Rewrites the keys of the set hash in place (appending the ones the file lacks, in slot
// order) and drops the lines of the keys in the delete hash; a missing file is created with
// mode 0644. Keys replaced in place or deleted are removed from their hash. Returns the number
// of key lines written or dropped, or -1.
int KVLIBCFileSetKeys(const char* szFile, KVLIBSZHASH* pSet, KVLIBSZHASH* pDelete,
                      const char* szFormat);

// One line of KVLIBCFileSetKeys: 1 if the line was consumed (its key was in the delete hash,
// or was in the set hash and the formatted line was written to the stream), 0 if it is to be
// copied unchanged, -1 on error.
int KVLIBILineKeyMoveHash2File(FILE* pStream, const char* szLine, KVLIBSZHASH* pSet,
                               KVLIBSZHASH* pDelete, const char* szFormat);

// Reads every key=value line (of every section) into the hash. The pair count, or -1.
int KVLIBCFileGetPair(const char* szFile, KVLIBSZHASH** ppHash);

// Inserts the text as a line before (KVLIB_FLAG_INSERT_AFTER: after) the first (last with
// KVLIB_FLAG_LAST_MATCH) line matching the pattern; without a pattern at the top (or the
// bottom). A missing file is created holding the line. 1 added, 0 pattern not found
// (ERR_KEY_NOT_FOUND), -1.
int KVLIBCFileAddLine(const char* szFile, const char* szPattern, const char* szText, int flags);

// Copies the first (last) line matching the pattern, without its newline, into the buffer.
// Returns its length plus 1; 0 not found (ERR_KEY_NOT_FOUND); -1 (ERR_NOT_ENOUGH_MEMORY when it
// does not fit).
int KVLIBCFileGetLine(const char* szFile, const char* szPattern, char* szLine, int cbLine,
                      int flags);

// Replaces the first (last) line matching the pattern by the replacement and a newline, or
// removes it when the replacement is none. A missing file is created holding the replacement.
// 1 replaced or removed, 0 not found (ERR_KEY_NOT_FOUND), -1.
int KVLIBCFileSetLine(const char* szFile, const char* szPattern, const char* szReplacement,
                      int flags);

// Appends the file to the list in pieces of at most 1023 bytes (a longer line becomes several
// items), newlines included. 0 at the end of the file, -1 on error.
int KVLIBCFileReadLines(const char* szFile, KVLIBSZLIST** ppList);

// 1 if the line matches the pattern under the flags (KVLIB_FLAG_MATCH_START, KVLIB_FLAG_MATCH_END,
// KVLIB_FLAG_CASE_FOLD; otherwise the pattern may occur anywhere, the newline included), else 0.
// Comment lines never match. Null arguments or negative flags give 0 (ERR_BAD_PARAMETERS).
int KVLIBCFileLineMatch(const char* szLine, const char* szPattern, int flags);

// 1 if the line's key part equals the key, else 0. The line is cut at its first '=': pass a
// private copy.
int KVLIBCFileLineKeyMatch(char* szLine, const char* szKey);

// 1 if the path names a regular file (symbolic links followed), else 0.
int KVLIBCFileExist(const char* szPath);
