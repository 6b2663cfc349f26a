// Sectioned configuration files: "[name]" header lines, each followed by key=value lines up to
// the next line whose first character other than blanks is '[' (a header or not). Lines before
// the first header belong to no section. A section in memory is a string hash; writers emit its
// pairs in the hash's slot order. Every change goes through the atomic rewrite and addresses the
// first section of its name, as the readers do; every other line, later sections of the same
// name included, is copied byte for byte.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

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

// Replaces the first section of that name by the hash's pairs, renaming it when a new name is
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

// Removes the first section of that name; its comment lines stay. 1 removed, 0 no such section
// (ERR_KEY_NOT_FOUND, file untouched), -1.
int KVLIBCFileRemoveSection(const char* szFile, const char* szSection);

// The rewrite behind set and remove. Comment lines of the addressed section are kept (after the
// new pairs); its other lines are dropped up to the line that ends its body.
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

namespace kivo {

// True for a line that ends a section's body: '[' as its first character other than spaces and
// tabs, whether or not the line is a valid header.
bool EndsSectionBody(std::string_view line);

// How the lines of a section are taken. The default is the sectioned files' own grammar; a file
// of another program's grammar (smb.conf: services/sharing/smb_conf.h) asks for more.
struct SectionSyntax {
    // A pair line ending in a backslash goes on in the next line, up to a line without one or
    // the end of the body: the reader joins the lines into one value (the backslash and the
    // blanks that start the next line dropped), and a rewrite of the section replaces them all.
    bool continuedLines = false;
    // Values as they stand, blanks around them trimmed but quotes kept, so that a value written
    // back with a "%s" pair format reads as it did.
    bool valuesAsWritten = false;
};

// Reads the pairs of the first section of that name into the hash, like KVLIBCFileGetSection.
// 1 the section is there (even without pairs), 0 there is none, -1 error.
int ReadSection(const char* szFile, const char* szSection, KVLIBSZHASH** ppHash,
                const SectionSyntax& syntax);

// Replaces the first section of that name, like KVLIBCFileSetSection without a new name.
int ReplaceSection(const char* szFile, const char* szSection, const KVLIBSZHASH* pHash,
                   const char* szFormat, const SectionSyntax& syntax);

}  // namespace kivo
