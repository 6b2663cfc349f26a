/*
 * Reads and edits text files made of key/value lines, finding a line either by its key or by a
 * text pattern. Readers open the file and walk its lines; editors begin an AtomicRewrite, put the
 * new content and commit it, so a return before the commit leaves the file as it was.
 * KVLIBCFileLineMatch decides for the pattern functions, and KVLIBILineKeyMoveHash2File does the
 * work on each line for KVLIBCFileSetKeys. Most functions return -1 for a failure and a positive
 * number for success; in lookups and single edits 0 means that nothing matched.
 */
#include "corelib/keyvalue_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_line.h"
#include "corelib/line_format.h"
#include "corelib/line_reader.h"
#include "corelib/log.h"
#include "corelib/string_util.h"
#include "corelib/unicode.h"

namespace {

// Takes the key, then the value: "port" and "80" become "port=80" with a newline.
constexpr char kDefaultFormat[] = "%s=%s\n";
// Includes the NUL, so values of up to 511 bytes can be compared; a longer one makes the lookup
// fail and the check answer 0.
constexpr size_t kCheckValueSize = 512;
constexpr int kReadPieceSize = 1024;  // pieces of at most 1023 bytes plus NUL
// Applies to a file that KVLIBCFileSetKeys creates; the other editors that create one use
// kivo::DefaultCreationMode().
constexpr mode_t kSetKeysCreationMode = 0644;

using kivo::AtomicRewrite;

const char* FormatOrDefault(const char* format) {
    return format != nullptr ? format : kDefaultFormat;
}

// An empty view counts as having no newline, and back() is never called on it.
bool EndsWithNewline(std::string_view line) {
    return !line.empty() && line.back() == '\n';
}

// Writes a new file through a temporary file, so that nothing is written through a name that
// may be a planted link. 0 or -1.
int CreateWithContent(const char* path, std::string_view content, mode_t mode) {
    // Nothing appears under the path before the commit, so a failed write leaves no partly written
    // file there.
    AtomicRewrite rewrite;
    if (rewrite.BeginFresh(path, mode) != 0) return -1;
    if (!rewrite.Put(content)) return -1;
    return rewrite.Commit(ERR_WRITE_FAILED, AtomicRewrite::OnRenameFailure::kRemoveTemporary);
}

// Starts a rewrite of an existing file; when there is no such file (and only then), the file
// is created holding `content` instead. kOk: continue with the rewrite; otherwise the call is
// over with the given result.
enum class Opening { kRewrite, kCreated, kFailed };
Opening BeginOrCreate(AtomicRewrite& rewrite, const char* path, std::string_view content) {
    switch (rewrite.Begin(path, AtomicRewrite::Missing::kIsExpected)) {
        case AtomicRewrite::Start::kOk:
            return Opening::kRewrite;
        case AtomicRewrite::Start::kCannotOpen:
            // An existing file that cannot be read is refused rather than replaced.
            if (rewrite.OpenError() != ENOENT) return Opening::kFailed;
            // The new file gets the caller's content alone; there is nothing to merge it with.
            return CreateWithContent(path, content, kivo::DefaultCreationMode()) == 0
                       ? Opening::kCreated
                       : Opening::kFailed;
        case AtomicRewrite::Start::kFailed:
            break;
    }
    return Opening::kFailed;
}

// Index of the first (or, with KVLIB_FLAG_LAST_MATCH, the last) line matching the pattern, or
// -1. False when the stream could not be read to its end.
bool FindPatternLine(FILE* stream, const char* pattern, int flags, long& index) {
    index = -1;
    kivo::LineReader reader(stream);
    // Lines are numbered from 0, comment lines included, so that the callers' copying loops, which
    // count the same way, meet the same line at the same index.
    for (long current = 0; reader.Next(); ++current) {
        if (KVLIBCFileLineMatch(reader.Data(), pattern, flags) != 1) continue;
        index = current;
        if ((flags & KVLIB_FLAG_LAST_MATCH) == 0) break;
    }
    // A search that stops at its first match has not reached the end, so the end is required only
    // when nothing was found. With index -1 and the end reached, the pattern is really absent.
    return index >= 0 || reader.AtEnd();
}

std::string WithNewline(const char* text) {
    std::string line(text);
    line += '\n';
    return line;
}

}  // namespace

// Changes the caller's line: strtok_r writes a NUL over the "=" after the key, so the buffer must
// be writable. "port = 80" is left as "port ", which is trimmed for the comparison and matches
// "port". A line without "=" is taken as a key as a whole.
int KVLIBCFileLineKeyMatch(char* szLine, const char* szKey) {
    if (szLine == nullptr || szKey == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    if (kivo::IsCommentLine(szLine)) return 0;
    char* save = nullptr;
    char* keyPart = strtok_r(szLine, "=", &save);
    // Happens for an empty line or one made only of "=" signs.
    if (keyPart == nullptr) return 0;
    return kivo::TrimSpace(keyPart) == szKey ? 1 : 0;
}

// Tests the start, else the end, else anywhere in the line; with both position flags set, the
// start wins. An empty pattern matches any line that is not a comment.
int KVLIBCFileLineMatch(const char* szLine, const char* szPattern, int flags) {
    if (szLine == nullptr || szPattern == nullptr || flags < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    if (kivo::IsCommentLine(szLine)) return 0;
    std::string_view line(szLine);
    std::string_view pattern(szPattern);
    // Declared outside the branch because the two views point into these strings until the
    // function returns.
    std::string upperLine;
    std::string upperPattern;
    if ((flags & KVLIB_FLAG_CASE_FOLD) != 0) {
        // Text that cannot be converted counts as not matching; there is no retry with the exact
        // spelling.
        if (!kivo::Utf8ToUpper(line, upperLine) || !kivo::Utf8ToUpper(pattern, upperPattern)) {
            return 0;
        }
        line = upperLine;
        pattern = upperPattern;
    }
    if ((flags & KVLIB_FLAG_MATCH_START) != 0) return line.starts_with(pattern) ? 1 : 0;
    if ((flags & KVLIB_FLAG_MATCH_END) != 0) {
        // The end is the one before the newline, so the pattern "1" matches "a=1" with or without
        // a newline after it.
        return line.substr(0, line.find('\n')).ends_with(pattern) ? 1 : 0;
    }
    return line.find(pattern) != std::string_view::npos ? 1 : 0;
}

int KVLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szValue, size_t cbValue,
                          int flags) {
    // A null buffer is accepted with size 0, which asks only for the size the value needs.
    if (szFile == nullptr || szKey == nullptr || flags < 0 ||
        (szValue == nullptr && cbValue != 0)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::File file = kivo::OpenForReading(szFile);
    if (!file) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    return KVLIBIStreamGetKeyValue(file.get(), szKey, szValue, cbValue, flags);
}

// Reads from the stream's current position and leaves closing it to the caller. The length
// returned includes the NUL: "80" gives 3 and an empty value gives 1, which keeps 0 free for a key
// that was not found.
int KVLIBIStreamGetKeyValue(FILE* pStream, const char* szKey, char* szValue, size_t cbValue,
                            int flags) {
    if (pStream == nullptr || szKey == nullptr || flags < 0 ||
        (szValue == nullptr && cbValue != 0)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // The file streams through in blocks of whole lines: a huge file costs time, not memory.
    size_t resultLength = 0;
    // Shared by both callbacks: the inner one uses it to stop within a block, the outer one to
    // stop reading further blocks.
    bool searching = true;
    const auto read = kivo::ForEachLineBlock(pStream, [&](std::string_view lines) {
        kivo::ForEachKeyLine(lines, szKey, [&](size_t, std::string_view line) {
            const auto value = kivo::ValueOfLine(line);
            // A line of the key without a value ends the search; the value found so far (if
            // any) stays the result, so the length returned always matches the buffer.
            if (!value) return searching = false;
            resultLength = value->size() + 1;
            // A value that does not fit is not copied, but its length is kept for the check after
            // the loop. With KVLIB_FLAG_LAST_MATCH a later value that fits can still replace it.
            if (szValue != nullptr && resultLength <= cbValue) {
                std::memcpy(szValue, value->data(), value->size());
                szValue[value->size()] = '\0';
            }
            return searching = (flags & KVLIB_FLAG_LAST_MATCH) != 0;
        });
        return searching;
    });
    if (read == kivo::BlockRead::kFailed) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    // Judges the value that was found last: "80" needs 3 bytes, so a buffer of 2 fails here.
    // Without a buffer the needed size is returned instead.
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
    // Formatted before the file is touched, so a bad format neither changes nor creates anything.
    const auto line = kivo::FormatLine(FormatOrDefault(szFormat), szKey, szValue);
    if (!line) {
        return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    }

    AtomicRewrite rewrite;
    switch (BeginOrCreate(rewrite, szFile, *line)) {
        case Opening::kRewrite:
            break;
        case Opening::kCreated:
            // The new file already holds the line, so nothing is left to edit.
            return 1;
        case Opening::kFailed:
            return -1;
    }

    // The file is edited in memory, in one pass, and written in one piece.
    std::string content;
    (void)kivo::ReadAll(rewrite.Input(), content);  // a short read fails the commit
    if (!kivo::SetKeyLine(content, szKey, *line)) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    if (!rewrite.Put(content)) return -1;
    if (rewrite.Commit(ERR_WRITE_FAILED, AtomicRewrite::OnRenameFailure::kRemoveTemporary) != 0) {
        return -1;
    }
    return 1;
}

int KVLIBCFileRemoveKey(const char* szFile, const char* szKey) {
    if (szFile == nullptr || szKey == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    AtomicRewrite rewrite;
    // A missing file is a failure here and is not created, since there is no key to remove from
    // it.
    if (rewrite.Begin(szFile) != AtomicRewrite::Start::kOk) return -1;
    std::string content;
    const bool complete = kivo::ReadAll(rewrite.Input(), content);
    // No replacement line is given, which makes the edit a removal; a negative count means that
    // memory ran out.
    const long removed = kivo::EditKeyLines(content, szKey, std::nullopt);
    if (removed < 0) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    // "Not found" is certain only after a complete read. After a short one the key may stand in
    // the unread part, so the call goes on to the commit, which fails.
    if (removed == 0 && complete) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), 0;  // the temporary file goes, the file stays
    }
    if (!rewrite.Put(content)) return -1;
    if (rewrite.Commit(ERR_WRITE_FAILED) != 0) return -1;
    return static_cast<int>(removed);
}

int KVLIBCFileCheckKeyValue(const char* szFile, const char* szKey, const char* szExpected,
                            int defaultResult) {
    if (szFile == nullptr || szKey == nullptr || szExpected == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    char value[kCheckValueSize];
    // Flags of 0 take the first line of the key.
    const int result = KVLIBCFileGetKeyValue(szFile, szKey, value, sizeof value, 0);
    if (result < 0) {
        KIVO_LOG_DEBUG("%s:%d KVLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", szKey,
                       KIVO_ERROR_RECORD);
        return 0;
    }
    // The default stands in only for a key without a value to compare. A file that cannot be read,
    // or a value that is too long, has already returned 0, whatever the default is.
    if (result == 0) return defaultResult;
    // Letter case is ignored, so "Yes" equals "yes".
    return strcasecmp(value, szExpected) == 0 ? 1 : 0;
}

int KVLIBCFileGetKeys(const char* szFile, const KVLIBSZLIST* pWanted, KVLIBSZHASH** ppHash,
                      const char* szSeparator) {
    if (szFile == nullptr || ppHash == nullptr || *ppHash == nullptr || szSeparator == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // A working copy: names are struck off it as they are found, while the caller's list stays
    // unchanged.
    kivo::SzListOwner wanted(KVLIBCSzListAlloc(512));
    if (!wanted) return -1;
    kivo::File file = kivo::OpenForReading(szFile);
    if (!file) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    if (pWanted != nullptr && KVLIBCSzListOr(wanted.address(), pWanted, 0) == nullptr) {
        KIVO_LOG_ERR("%s:%d KVLIBCSzListOr() failed!! kivoerr=[0x%04X]",
                     static_cast<unsigned>(KVLIBCErrorCode()));
        return -1;
    }
    // A wanted list that is empty from the start wants nothing.
    if (pWanted != nullptr && wanted.get()->nItem == 0) {
        return static_cast<int>((*ppHash)->nPair);
    }

    kivo::LineReader reader(file.get());
    while (reader.Next()) {
        const std::string_view line = kivo::CText(reader.Line());
        if (kivo::IsCommentLine(line)) continue;
        // The key is the first non-empty part before a separator; something other than blanks
        // must follow that separator.
        const size_t start = line.find_first_not_of(szSeparator);
        if (start == std::string_view::npos) continue;
        const size_t end = line.find_first_of(szSeparator, start);
        if (end == std::string_view::npos) continue;
        const std::string_view rest = line.substr(end + 1);
        // A key followed only by blanks is passed over without being struck off, so a later line
        // of the same key can still supply the value.
        if (rest.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
        const std::string key(kivo::TrimSpace(line.substr(start, end - start)));
        if (key.empty()) continue;
        const std::string value(kivo::TrimSpace(rest));

        if (pWanted != nullptr) {
            int index = -1;
            // A name found is removed from the copy, so the first usable line of a wanted key
            // counts and its later lines are ignored.
            for (int i = 0; i < static_cast<int>(wanted.get()->nItem) && index < 0; ++i) {
                if (key == KVLIBCSzListGet(wanted.get(), i)) index = i;
            }
            if (index < 0) continue;
            (void)KVLIBCSzListRemove(wanted.get(), index);
        }
        if (KVLIBCSzHashSetValue(ppHash, key.c_str(), value.c_str()) < 0) return -1;
        // Every wanted key has been found, so the rest of the file need not be read.
        if (pWanted != nullptr && wanted.get()->nItem == 0) break;
    }
    // The loop may stop early on purpose, so not having reached the end is no sign of failure; the
    // stream's error state and an overlong line are checked instead.
    if (std::ferror(file.get()) != 0 || reader.TooLong()) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    return static_cast<int>((*ppHash)->nPair);
}

// Returns 1 when the line is dealt with, either dropped or written anew, and 0 when the caller has
// to copy it unchanged. The hash entry that was used is removed, which is how the caller later
// knows which keys are still to be written.
int KVLIBILineKeyMoveHash2File(FILE* pStream, const char* szLine, KVLIBSZHASH* pSet,
                               KVLIBSZHASH* pDelete, const char* szFormat) {
    if (pStream == nullptr || szLine == nullptr || pSet == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // The whole line is trimmed first: blanks before a '#' or ';' still make a comment, and
    // quotes around the whole line go before the key part is cut out (and trimmed in turn).
    const auto keyPart = kivo::KeyOfLine(kivo::TrimSpace(kivo::CText(szLine)));
    if (!keyPart || keyPart->empty()) return 0;
    const std::string key(*keyPart);
    // Deletion is tested first. With a key in both hashes the old line is dropped and the entry in
    // pSet stays, so a later line of that key is replaced or, without one, KVLIBCFileSetKeys
    // appends it.
    if (pDelete != nullptr && kivo::LookupValue(pDelete, key.c_str()) != nullptr) {
        if (KVLIBCSzHashRemoveKey(pDelete, key.c_str()) == nullptr) {
            KIVO_LOG_ERR("%s:%d KVLIBCSzHashRemoveKey() szKey=%s", key.c_str());
            return -1;
        }
        return 1;
    }
    const char* value = kivo::LookupValue(pSet, key.c_str());
    if (value == nullptr) return 0;
    const auto line = kivo::FormatLine(FormatOrDefault(szFormat), key.c_str(), value);
    if (!line) {
        return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    }
    if (std::fwrite(line->data(), 1, line->size(), pStream) != line->size()) {
        return KIVO_ERROR(ERR_WRITE_FAILED), -1;
    }
    // Removed only after the line is written, so a failed write leaves the entry in pSet.
    if (KVLIBCSzHashRemoveKey(pSet, key.c_str()) == nullptr) {
        KIVO_LOG_ERR("%s:%d KVLIBCSzHashRemoveKey() szKey=%s", key.c_str());
        return -1;
    }
    return 1;
}

// Uses up the caller's hashes: entries that met a line are gone afterwards, even if the call fails
// later, while appended keys remain in pSet. With the lines "a=1" and "b=2", a=5 and c=9 to set
// and b to delete, the file becomes "a=5" and "c=9" and the result is 3.
int KVLIBCFileSetKeys(const char* szFile, KVLIBSZHASH* pSet, KVLIBSZHASH* pDelete,
                      const char* szFormat) {
    if (szFile == nullptr || pSet == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const char* format = FormatOrDefault(szFormat);
    // A trial with empty texts refuses a bad format before the file is opened. The appending loop
    // relies on it and uses its formatted line without another test.
    if (!kivo::FormatLine(format, "", "")) {
        return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    }
    AtomicRewrite rewrite;
    switch (rewrite.Begin(szFile, AtomicRewrite::Missing::kIsExpected)) {
        case AtomicRewrite::Start::kOk:
            break;
        case AtomicRewrite::Start::kCannotOpen:
            if (rewrite.OpenError() != ENOENT) return -1;
            // A fresh rewrite has no input, so the copying loop is skipped and every key is
            // appended.
            if (rewrite.BeginFresh(szFile, kSetKeysCreationMode) != 0) return -1;
            break;
        case AtomicRewrite::Start::kFailed:
            return -1;
    }

    int count = 0;
    // True at the start, so that an empty or new file does not begin with a blank line.
    bool endsWithNewline = true;
    // A key leaves its hash with the first line it consumes: a later line of a deleted (or
    // already set) key is copied as it stands.
    if (rewrite.Input() != nullptr) {
        kivo::LineReader reader(rewrite.Input());
        while (reader.Next()) {
            const std::string_view line = reader.Line();
            endsWithNewline = EndsWithNewline(line);
            const int moved =
                KVLIBILineKeyMoveHash2File(rewrite.Output(), reader.Data(), pSet, pDelete, format);
            if (moved < 0) {
                KIVO_LOG_ERR("%s:%d KVLIBILineKeyMoveHash2File() failed! szBuf=%s, szFormat=%s",
                             reader.Data(), format);
                return -1;
            }
            // Copied byte for byte, so comments and unrelated lines keep their form.
            if (moved == 0 && !rewrite.Put(line)) return -1;
            count += moved;
        }
    }

    // What is left in pSet now had no line of its own in the file.
    kivo::SzListOwner keys(KVLIBCSzListAlloc(0));
    if (!keys || KVLIBCSzHashEnumKey(pSet, keys.address()) < 0) {
        KIVO_LOG_ERR("%s:%d KVLIBCSzHashEnumKey() failed!");
        return -1;
    }
    for (int i = 0; i < static_cast<int>(keys.get()->nItem); ++i) {
        const char* key = KVLIBCSzListGet(keys.get(), i);
        if (*key == '\0') continue;
        const auto line = kivo::FormatLine(format, key, kivo::LookupValue(pSet, key));
        // The new line must not run into a last line that has no newline.
        if (!endsWithNewline && !rewrite.Put("\n")) return -1;
        endsWithNewline = true;
        if (!rewrite.Put(*line)) return -1;
        ++count;
    }
    if (rewrite.Commit(ERR_WRITE_FAILED) != 0) return -1;
    return count;
}

int KVLIBCFileGetPair(const char* szFile, KVLIBSZHASH** ppHash) {
    if (szFile == nullptr || ppHash == nullptr || *ppHash == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::File file = kivo::OpenForReading(szFile);
    if (!file) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    kivo::LineReader reader(file.get());
    while (reader.Next()) {
        std::string_view key;
        std::string_view value;
        // Comments and lines that do not split into a pair are skipped without failing the call.
        if (kivo::IsCommentLine(reader.Line()) || !kivo::SplitPair(reader.Line(), key, value)) {
            continue;
        }
        // The views are not NUL-terminated, so each is copied into a string for the call.
        if (KVLIBCSzHashSetValue(ppHash, std::string(key).c_str(), std::string(value).c_str()) <
            0) {
            return -1;
        }
    }
    // Nothing leaves the loop early without returning, so stopping short of the end can only be a
    // failure. Pairs read before it stay in the caller's hash.
    if (!reader.AtEnd()) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    return static_cast<int>((*ppHash)->nPair);
}

int KVLIBCFileAddLine(const char* szFile, const char* szPattern, const char* szText, int flags) {
    if (szFile == nullptr || szText == nullptr || flags < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const std::string newLine = WithNewline(szText);
    AtomicRewrite rewrite;
    // A missing file is created with the text even when a pattern is given, although no line could
    // match it.
    switch (BeginOrCreate(rewrite, szFile, newLine)) {
        case Opening::kRewrite:
            break;
        case Opening::kCreated:
            return 1;
        case Opening::kFailed:
            return -1;
    }
    const bool after = (flags & KVLIB_FLAG_INSERT_AFTER) != 0;
    long target = -1;  // the line the text goes before or after; -1: top or bottom of the file
    if (szPattern != nullptr) {
        if (!FindPatternLine(rewrite.Input(), szPattern, flags, target)) {
            return KIVO_ERROR(ERR_READ_FAILED), -1;
        }
        // Returning without a commit leaves the file as it was.
        if (target < 0) {
            return KIVO_ERROR(ERR_KEY_NOT_FOUND), 0;
        }
        // The search has read the input, so it must go back to the start or the copy would lose
        // the lines already passed.
        if (!rewrite.RewindInput()) return -1;
    }

    if (target < 0 && !after && !rewrite.Put(newLine)) return -1;
    bool endsWithNewline = true;
    kivo::LineReader reader(rewrite.Input());
    // With the lines A, B, C and target 1, the result is A, new, B, C, or A, B, new, C with
    // KVLIB_FLAG_INSERT_AFTER. A target of -1 equals no index, so the file is then copied whole.
    for (long current = 0; reader.Next(); ++current) {
        const std::string_view line = reader.Line();
        if (current == target && !after && !rewrite.Put(newLine)) return -1;
        if (!rewrite.Put(line)) return -1;
        endsWithNewline = EndsWithNewline(line);
        if (current == target && after) {
            // The matching line may be the last one and lack a newline; the text would otherwise
            // join it.
            if (!endsWithNewline && !rewrite.Put("\n")) return -1;
            if (!rewrite.Put(newLine)) return -1;
            endsWithNewline = true;
        }
    }
    if (target < 0 && after) {
        // Appending must not join the text to a last line that has no newline.
        if (!endsWithNewline && !rewrite.Put("\n")) return -1;
        if (!rewrite.Put(newLine)) return -1;
    }
    if (rewrite.Commit(ERR_READ_FAILED) != 0) return -1;
    return 1;
}

int KVLIBCFileGetLine(const char* szFile, const char* szPattern, char* szLine, int cbLine,
                      int flags) {
    if (szFile == nullptr || szPattern == nullptr || szLine == nullptr || cbLine <= 0 ||
        flags < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::File file = kivo::OpenForReading(szFile);
    if (!file) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    size_t resultLength = 0;
    bool stopped = false;
    kivo::LineReader reader(file.get());
    while (reader.Next()) {
        if (KVLIBCFileLineMatch(reader.Data(), szPattern, flags) != 1) continue;
        std::string_view line = kivo::CText(reader.Line());
        // Taken off before the length is measured, so the newline neither reaches the buffer nor
        // uses up room in it.
        if (EndsWithNewline(line)) line.remove_suffix(1);
        // Cleared for each match, so a last match that is too long leaves an empty buffer and not
        // the text of an earlier one.
        std::memset(szLine, 0, static_cast<size_t>(cbLine));
        // Counts the NUL: "a=1" gives 4, and a matching empty line gives 1, which keeps it apart
        // from no match at all.
        resultLength = line.size() + 1;
        if (resultLength <= static_cast<size_t>(cbLine)) {
            std::memcpy(szLine, line.data(), line.size());
            szLine[line.size()] = '\0';
        }
        if ((flags & KVLIB_FLAG_LAST_MATCH) == 0) {
            stopped = true;
            break;
        }
    }
    // Only a search that ran on must have reached the end; one stopped at its first match is
    // complete.
    if (!stopped && !reader.AtEnd()) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    // With KVLIB_FLAG_LAST_MATCH only the last match has to fit; an earlier one that was too long
    // does no harm.
    if (resultLength > static_cast<size_t>(cbLine)) {
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    if (resultLength == 0) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), 0;
    }
    return static_cast<int>(resultLength);
}

int KVLIBCFileSetLine(const char* szFile, const char* szPattern, const char* szReplacement,
                      int flags) {
    if (szFile == nullptr || szPattern == nullptr || flags < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // A null replacement becomes empty text and removes the line, while an empty string leaves a
    // blank line in its place. For a missing file, null therefore creates an empty one.
    const std::string replacement = szReplacement != nullptr ? WithNewline(szReplacement) : "";
    AtomicRewrite rewrite;
    switch (BeginOrCreate(rewrite, szFile, replacement)) {
        case Opening::kRewrite:
            break;
        case Opening::kCreated:
            return 1;
        case Opening::kFailed:
            return -1;
    }
    long target = -1;
    if (!FindPatternLine(rewrite.Input(), szPattern, flags, target)) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    if (target < 0) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), 0;
    }
    if (!rewrite.RewindInput()) return -1;
    kivo::LineReader reader(rewrite.Input());
    for (long current = 0; reader.Next(); ++current) {
        // The replacement brings its own newline, so a last line that had none gains one when it
        // is replaced.
        if (!rewrite.Put(current == target ? std::string_view(replacement) : reader.Line())) {
            return -1;
        }
    }
    if (rewrite.Commit(ERR_READ_FAILED) != 0) return -1;
    return 1;
}

int KVLIBCFileReadLines(const char* szFile, KVLIBSZLIST** ppList) {
    if (szFile == nullptr || ppList == nullptr || *ppList == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::File file = kivo::OpenForReading(szFile);
    if (!file) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    char piece[kReadPieceSize];
    // A newline is kept in its piece, and a long line is spread over several items: 2000 bytes
    // give pieces of 1023 and 977. Pieces already added stay on the list if a later step fails.
    while (std::fgets(piece, sizeof piece, file.get()) != nullptr) {
        if (KVLIBCSzListPush(ppList, piece) < 0) return -1;
    }
    if (std::ferror(file.get()) != 0) {
        return KIVO_ERROR(ERR_READ_FAILED), -1;
    }
    return 0;
}

int KVLIBCFileExist(const char* szPath) {
    if (szPath == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    struct stat status {};
    // Follows links, so a link to a regular file counts. A directory gives 0, and so does a path
    // that cannot be examined for whatever reason, without an error being recorded.
    return stat(szPath, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
}
