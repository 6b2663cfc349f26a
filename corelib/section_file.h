// Sectioned configuration files: "[name]" header lines, each followed by key=value lines up to
// the next line that starts with '['. Lines before the first header belong to no section. A
// section in memory is a string hash; writers emit its pairs in the hash's slot order. Every
// change goes through the atomic rewrite; everything outside the addressed section is copied
// byte for byte.
#pragma once

#include <cstddef>
#include <cstdio>

#include "corelib/string_hash.h"
#include "corelib/string_list.h"

// Flag of KVLIBCFileModifySection: write the header and the hash's pairs in place of each
// matching section (without it, matching sections are removed).
inline constexpr int KVLIB_SECTION_WRITE_PAIRS = 0x1;

// Appends every section name, in file order. The list's item count afterwards, or -1 (also for
// a header line of 1024 bytes or more).
int KVLIBCFileEnumSection(const char* szFile, KVLIBSZLIST** ppList);

// Reads the pairs of the first section of that name into the hash (a later line of a key
// overwrites an earlier one). The hash's pair count (unchanged when there is no such section),
// or -1.
int KVLIBCFileGetSection(const char* szFile, const char* szSection, KVLIBSZHASH** ppHash);

// Copies one value of a section into the buffer. 0, or -1: ERR_SECTION_NOT_FOUND for a missing
// or empty section, ERR_KEY_NOT_FOUND for a missing key, ERR_NOT_ENOUGH_MEMORY when the value
// does not fit (nothing copied).
int KVLIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey,
                              char* szValue, int cbValue);

// Replaces every section of that name by the hash's pairs, renaming it when a new name is
// given. 1 replaced, 0 no such section (ERR_KEY_NOT_FOUND, file untouched), -1.
int KVLIBCFileSetSection(const char* szFile, const char* szSection, const char* szNewName,
                         const KVLIBSZHASH* pHash, const char* szFormat);

// Sets one key of an existing, non-empty section (the whole section is rewritten in slot
// order). 0, or -1.
int KVLIBCFileSetSectionValue(const char* szFile, const char* szSection, const char* szKey,
                              const char* szValue, const char* szFormat);

// Appends a section (the file is created when missing). 1 appended, 0 a section of that name
// exists already, -1.
int KVLIBCFileAddSection(const char* szFile, const char* szSection, const KVLIBSZHASH* pHash,
                         const char* szFormat);

// Removes every section of that name; its comment lines stay. 1 removed, 0 no such section
// (ERR_KEY_NOT_FOUND, file untouched), -1.
int KVLIBCFileRemoveSection(const char* szFile, const char* szSection);

// The rewrite behind set and remove. Comment lines of an addressed section are kept (after the
// new pairs); its other lines are dropped up to the next section header.
int KVLIBCFileModifySection(const char* szFile, const char* szSection, const char* szNewName,
                            const KVLIBSZHASH* pHash, int flags, const char* szFormat);

// Writes "[name]\n" (when a name is given) and every live pair of the hash, in slot order, with
// the pair format (none: "%s=%s\n"). 0, or -1.
int KVLIBCFileHash2File(FILE* pStream, const char* szSection, const KVLIBSZHASH* pHash,
                        const char* szFormat);

// 1 if the pair format is usable: "%s", then '=', then "%s", then a newline, and no conversion
// other than those two "%s" and "%%". 0 otherwise (ERR_FORMAT_ERROR); none is usable.
int KVLIBCFileCheckFormat(const char* szFormat);

// 1 if the line is a section header: '[' first, ']' as the last character other than
// whitespace (a lone "[" is not a header, "[]" is).
int KVLIBCFileIsSectionLine(const char* szLine, size_t cchLine);

// 1 if the line is the header of exactly that section ('[', the name, ']', then only
// whitespace), 0 if not, -1 for a null line or name (ERR_BAD_PARAMETERS).
int KVLIBCFileMatchSection(const char* szLine, size_t cchLine, const char* szSection);
