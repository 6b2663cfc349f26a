#include "corelib/section_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/argument_check.h"
#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_line.h"
#include "corelib/line_format.h"
#include "corelib/line_reader.h"
#include "corelib/string_util.h"

namespace {

constexpr char kDefaultFormat[] = "%s=%s\n";
// Checked only when sections are listed, not when one is read or rewritten.
constexpr size_t kHeaderLineLimit = 1024;
// Only a starting size in bytes: KVLIBCSzHashSetValue rebuilds the hash with a larger pool when
// the strings of a section need it.
constexpr int kValueHashPool = 1024;

using kivo::AtomicRewrite;

// The same characters as isspace in the "C" locale, but independent of the current locale and
// defined for negative char values.
bool IsSectionWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsHeader(std::string_view line) {
    return KVLIBCFileIsSectionLine(line.data(), line.size()) == 1;
}

// Comparing with 1 turns the -1 for a null argument into a plain "no match".
bool MatchesSection(std::string_view line, const char* name) {
    return KVLIBCFileMatchSection(line.data(), line.size(), name) == 1;
}

bool EndsWithNewline(std::string_view line) {
    return !line.empty() && line.back() == '\n';
}

// A line whose last character before the line end and trailing blanks is a backslash.
bool EndsWithBackslash(std::string_view line) {
    const size_t last = line.find_last_not_of(" \t\r\n");
    return last != std::string_view::npos && line[last] == '\\';
}

// A continuation line without its leading blanks and its line end.
std::string_view TrimContinuation(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    line.remove_prefix(first);
    const size_t last = line.find_last_not_of("\r\n");
    // Only the line end is cut, so blanks at the end stay part of the value: "  b c \r\n" becomes
    // "b c ".
    return line.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

bool Write(FILE* stream, std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

bool IsValueBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The value part of a pair line with only the blanks around it trimmed.
std::string_view ValueAsWritten(std::string_view line) {
    std::string_view value = line.substr(line.find('=') + 1);
    while (!value.empty() && IsValueBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && IsValueBlank(value.back())) value.remove_suffix(1);
    return value;
}

// Stores the pair of a body line in the hash; lines without a pair are skipped. False when the
// hash cannot take it.
bool AddPair(KVLIBSZHASH** ppHash, std::string_view line, const kivo::SectionSyntax& syntax) {
    std::string_view key;
    std::string_view value;
    if (kivo::IsCommentLine(line) || !kivo::SplitPair(line, key, value)) return true;
    if (syntax.valuesAsWritten) value = ValueAsWritten(line);
    return KVLIBCSzHashSetValue(ppHash, std::string(key).c_str(), std::string(value).c_str()) >= 0;
}

// Where a rewrite is relative to the section it addresses.
enum class Place { kBefore, kInside, kAfter };

int RewriteSection(const char* szFile, const char* szSection, const char* szNewName,
                   const KVLIBSZHASH* pHash, int flags, const char* szFormat,
                   const kivo::SectionSyntax& syntax) {
    if (szFile == nullptr || szSection == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    AtomicRewrite rewrite;
    if (rewrite.Begin(szFile) != AtomicRewrite::Start::kOk) return -1;
    const char* header = szNewName != nullptr ? szNewName : szSection;
    Place place = Place::kBefore;
    bool continued = false;  // the last pair line of the section went on in this one
    kivo::LineReader reader(rewrite.Input());
    while (reader.Next()) {
        const std::string_view raw = reader.Line();
        const std::string_view line = kivo::CText(raw);
        if (place == Place::kInside) {
            if (kivo::EndsSectionBody(line)) {
                place = Place::kAfter;
            } else if (continued || !kivo::IsCommentLine(line)) {
                // The section's pairs (with the lines they go on in) make way for the new ones;
                // its comment lines stay.
                continued = syntax.continuedLines && EndsWithBackslash(line);
                continue;
            }
        } else if (place == Place::kBefore && IsHeader(line) && MatchesSection(line, szSection)) {
            place = Place::kInside;
            if ((flags & KVLIB_SECTION_WRITE_PAIRS) != 0 &&
                KVLIBCFileHash2File(rewrite.Output(), header, pHash, szFormat) != 0) {
                return -1;
            }
            continue;
        }
        if (!rewrite.Put(raw)) return -1;
    }
    if (place == Place::kBefore && reader.AtEnd()) {
        // Nothing to change: the file is left as it is rather than rewritten identically.
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), 0;
    }
    if (rewrite.Commit(ERR_READ_FAILED) != 0) return -1;
    return 1;
}

}  // namespace

namespace kivo {

bool EndsSectionBody(std::string_view line) {
    const size_t first = line.find_first_not_of(" \t");
    return first != std::string_view::npos && line[first] == '[';
}

int ReadSection(const char* szFile, const char* szSection, KVLIBSZHASH** ppHash,
                const SectionSyntax& syntax) {
    if (szFile == nullptr || szSection == nullptr || ppHash == nullptr || *ppHash == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    File file = OpenForReading(szFile);
    if (!file) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    LineReader reader(file.get());
    bool found = false;
    bool continuing = false;  // the pair line read last goes on in the next one
    std::string pair;         // that pair line, with the lines it went on in so far
    while (reader.Next()) {
        const std::string_view line = CText(reader.Line());
        if (!found) {
            found = IsHeader(line) && MatchesSection(line, szSection);
            continue;
        }
        if (EndsSectionBody(line)) break;
        if (continuing) {
            pair += TrimContinuation(line);
        } else if (IsCommentLine(line)) {
            continue;
        } else {
            pair = line;
        }
        continuing = syntax.continuedLines && EndsWithBackslash(line);
        if (continuing) {
            pair.erase(pair.find_last_of('\\'));
            continue;
        }
        if (!AddPair(ppHash, pair, syntax)) return -1;
    }
    if (continuing && !AddPair(ppHash, pair, syntax)) return -1;
    if (std::ferror(file.get()) != 0 || reader.TooLong()) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    return found ? 1 : 0;
}

int ReplaceSection(const char* szFile, const char* szSection, const KVLIBSZHASH* pHash,
                   const char* szFormat, const SectionSyntax& syntax) {
    if (pHash == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    return RewriteSection(szFile, szSection, nullptr, pHash, KVLIB_SECTION_WRITE_PAIRS, szFormat,
                          syntax);
}

}  // namespace kivo

int KVLIBCFileIsSectionLine(const char* szLine, size_t cchLine) {
    if (szLine == nullptr || cchLine == 0 || szLine[0] != '[') return 0;
    // The scan stops at index 0, so it cannot run below the '['. For "[a] \n" it moves from 4 to 2
    // and finds the ']'; for "[" it stays at 0, which the last test rejects.
    size_t last = cchLine - 1;
    while (last > 0 && IsSectionWhitespace(szLine[last])) --last;
    return last > 0 && szLine[last] == ']' ? 1 : 0;
}

int KVLIBCFileMatchSection(const char* szLine, size_t cchLine, const char* szSection) {
    if (szLine == nullptr || szSection == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const std::string_view line(szLine, cchLine);
    const std::string_view name(szSection);
    // The length test comes first because the later ones index up to name.size() + 1. With the
    // name "net", "[net]\n" has its ']' at index 4, while "[network]" has a 'w' there and fails.
    if (line.size() < name.size() + 2 || line[0] != '[' || line.substr(1, name.size()) != name ||
        line[name.size() + 1] != ']') {
        return 0;
    }
    for (const char c : line.substr(name.size() + 2)) {
        if (!IsSectionWhitespace(c)) return 0;
    }
    return 1;
}

int KVLIBCFileCheckFormat(const char* szFormat) {
    if (szFormat == nullptr) return 1;
    const std::string_view format(szFormat);
    // Each search starts behind the previous hit, and npos is handed down the chain, so one
    // missing piece shows up as a missing newline at the end. For "%s=%s\n" the hits are 0, 2, 3
    // and 5.
    const size_t key = format.find("%s");
    const size_t equals = key == std::string_view::npos ? key : format.find('=', key + 2);
    const size_t value = equals == std::string_view::npos ? equals : format.find("%s", equals + 1);
    const size_t newline = value == std::string_view::npos ? value : format.find('\n', value + 2);
    // The format is applied without printf: only the two "%s" and "%%" can be filled.
    if (newline == std::string_view::npos || !kivo::FormatLine(szFormat, "", "")) {
        return KIVO_ERROR(ERR_FORMAT_ERROR), 0;
    }
    return 1;
}

int KVLIBCFileHash2File(FILE* pStream, const char* szSection, const KVLIBSZHASH* pHash,
                        const char* szFormat) {
    const char* format = szFormat != nullptr ? szFormat : kDefaultFormat;
    // The format is checked before the first write, so an unusable one leaves the stream without
    // even a header.
    if (pStream == nullptr || KVLIBCFileCheckFormat(format) != 1) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (szSection != nullptr) {
        const std::string header = std::string("[") + szSection + "]\n";
        if (!Write(pStream, header)) {
            return KIVO_ERROR(ERR_WRITE_FAILED), -1;
        }
    }
    // A null hash is accepted and gives a bare header.
    if (pHash == nullptr) return 0;
    const bool complete = kivo::ForEachPair(pHash, [&](const char* key, const char* value) {
        // The unchecked dereference relies on KVLIBCFileCheckFormat having accepted this format
        // above.
        return Write(pStream, *kivo::FormatLine(format, key, value));
    });
    if (!complete) {
        return KIVO_ERROR(ERR_WRITE_FAILED), -1;
    }
    return 0;
}

// Names pushed before a failure stay in the list.
int KVLIBCFileEnumSection(const char* szFile, KVLIBSZLIST** ppList) {
    if (szFile == nullptr || ppList == nullptr || *ppList == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::File file = kivo::OpenForReading(szFile);
    if (!file) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    kivo::LineReader reader(file.get());
    while (reader.Next()) {
        const std::string_view line = kivo::CText(reader.Line());
        if (!IsHeader(line)) continue;
        // An over-long header ends the listing; by design no code is recorded for it.
        if (reader.Line().size() >= kHeaderLineLimit) return -1;
        // The name lies between the first '[' and the last ']' of the trimmed line.
        const std::string_view trimmed = kivo::TrimSpace(line);
        // IsHeader has already ensured the closing ']'. Taking the last one keeps brackets inside
        // a name: "[a]b]" gives "a]b", and "[]" gives an empty name.
        const std::string name(trimmed.substr(1, trimmed.rfind(']') - 1));
        if (KVLIBCSzListPush(ppList, name.c_str()) < 0) return -1;
    }
    // Next() also returns false when reading stops early, so AtEnd() decides whether the list is
    // complete.
    if (!reader.AtEnd()) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    return static_cast<int>((*ppList)->nItem);
}

int KVLIBCFileGetSection(const char* szFile, const char* szSection, KVLIBSZHASH** ppHash) {
    if (kivo::ReadSection(szFile, szSection, ppHash, kivo::SectionSyntax{}) < 0) return -1;
    return static_cast<int>((*ppHash)->nPair);
}

int KVLIBCFileGetSectionValue(const char* szFile, const char* szSection, const char* szKey,
                              char* szValue, int cbValue) {
    if (KIVO_BAD_ARGUMENT(szFile != nullptr, "((void *)0) != szFile") ||
        KIVO_BAD_ARGUMENT(szSection != nullptr, "((void *)0) != szSection") ||
        KIVO_BAD_ARGUMENT(szKey != nullptr, "((void *)0) != szKey") ||
        KIVO_BAD_ARGUMENT(szValue != nullptr, "((void *)0) != szValue") ||
        KIVO_BAD_ARGUMENT(0 < cbValue, "0 < cbValue")) {
        return -1;
    }
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(kValueHashPool));
    if (!hash) return -1;
    // An empty section reads like a missing one.
    if (KVLIBCFileGetSection(szFile, szSection, hash.address()) <= 0) {
        return KIVO_ERROR(ERR_SECTION_NOT_FOUND), -1;
    }
    const char* value = kivo::LookupValue(hash.get(), szKey);
    if (value == nullptr) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), -1;
    }
    const size_t length = std::strlen(value);
    // The terminating null counts as well: "yes" needs a cbValue of at least 4. The cast is sound
    // because cbValue was checked to be positive.
    if (length + 1 > static_cast<size_t>(cbValue)) {
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    std::memcpy(szValue, value, length + 1);
    return 0;
}

int KVLIBCFileModifySection(const char* szFile, const char* szSection, const char* szNewName,
                            const KVLIBSZHASH* pHash, int flags, const char* szFormat) {
    return RewriteSection(szFile, szSection, szNewName, pHash, flags, szFormat,
                          kivo::SectionSyntax{});
}

int KVLIBCFileSetSection(const char* szFile, const char* szSection, const char* szNewName,
                         const KVLIBSZHASH* pHash, const char* szFormat) {
    // Refused here because the rewrite below would take a null hash as an order to leave only the
    // header.
    if (pHash == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    return KVLIBCFileModifySection(szFile, szSection, szNewName, pHash, KVLIB_SECTION_WRITE_PAIRS,
                                   szFormat);
}

int KVLIBCFileRemoveSection(const char* szFile, const char* szSection) {
    return KVLIBCFileModifySection(szFile, szSection, nullptr, nullptr, 0, nullptr);
}

int KVLIBCFileSetSectionValue(const char* szFile, const char* szSection, const char* szKey,
                              const char* szValue, const char* szFormat) {
    if (KIVO_BAD_ARGUMENT(szFile != nullptr, "((void *)0) != szFile") ||
        KIVO_BAD_ARGUMENT(szSection != nullptr, "((void *)0) != szSection") ||
        KIVO_BAD_ARGUMENT(szKey != nullptr, "((void *)0) != szKey") ||
        KIVO_BAD_ARGUMENT(szValue != nullptr, "((void *)0) != szValue") ||
        KIVO_BAD_ARGUMENT(szFormat != nullptr, "NULL != szFormat")) {
        return -1;
    }
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(kValueHashPool));
    if (!hash) return -1;
    const int pairs = KVLIBCFileGetSection(szFile, szSection, hash.address());
    if (pairs <= 0) {
        // A key cannot be added to a missing or empty section this way.
        if (pairs == 0) KIVO_ERROR(ERR_SECTION_NOT_FOUND);
        return -1;
    }
    // This may replace the hash block, so the pointer is fetched anew with hash.get() for the
    // write below.
    if (KVLIBCSzHashSetValue(hash.address(), szKey, szValue) < 0) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    // Only 1, a section really replaced, counts as success; 0 would mean that the rewrite did not
    // find it.
    return KVLIBCFileSetSection(szFile, szSection, nullptr, hash.get(), szFormat) == 1 ? 0 : -1;
}

int KVLIBCFileAddSection(const char* szFile, const char* szSection, const KVLIBSZHASH* pHash,
                         const char* szFormat) {
    if (szFile == nullptr || szSection == nullptr || pHash == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // The section is appended through a complete rewrite, so a failure can never leave part of
    // it at the end of the file.
    AtomicRewrite rewrite;
    switch (rewrite.Begin(szFile, AtomicRewrite::Missing::kIsExpected)) {
        case AtomicRewrite::Start::kOk:
            break;
        case AtomicRewrite::Start::kCannotOpen:
            // Only a file that does not exist is created; any other reason for a failed open is an
            // error.
            if (rewrite.OpenError() != ENOENT) return -1;
            if (rewrite.BeginFresh(szFile, kivo::DefaultCreationMode()) != 0) return -1;
            break;
        case AtomicRewrite::Start::kFailed:
            return -1;
    }
    bool empty = true;
    bool endsWithNewline = false;
    if (rewrite.Input() != nullptr) {
        kivo::LineReader reader(rewrite.Input());
        while (reader.Next()) {
            const std::string_view raw = reader.Line();
            const std::string_view line = kivo::CText(raw);
            // Leaving before Commit abandons the lines copied so far, so an existing section can
            // be detected during the copy without a separate pass.
            if (IsHeader(line) && MatchesSection(line, szSection)) return 0;
            if (!rewrite.Put(raw)) return -1;
            empty = false;
            // Overwritten for each line, so the last one decides. For a file ending in "k=v"
            // without a newline it stays false, and a "\n" goes out before the new header.
            endsWithNewline = EndsWithNewline(raw);
        }
        if (!reader.AtEnd()) {
            return KIVO_ERROR(ERR_READ_FAILED), -1;
        }
    }
    // A new section starts on a line of its own, after a blank line in an empty file.
    if ((empty || !endsWithNewline) && !rewrite.Put("\n")) return -1;
    if (KVLIBCFileHash2File(rewrite.Output(), szSection, pHash, szFormat) != 0) return -1;
    if (rewrite.Commit(ERR_READ_FAILED) != 0) return -1;
    return 1;
}
