// What the key-value and sectioned file modules share: the line grammar on views of the lines
// as read (no copies; lines are C strings to the grammar: an embedded NUL ends the line's text),
// the search for a key's lines, and reading a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "corelib/file_handle.h"
#include "corelib/line_reader.h"

namespace kivo {

// The line's text up to its first NUL byte.
std::string_view CText(std::string_view line);

// '#' or ';' as the very first character.
bool IsCommentLine(std::string_view line);

// The trimmed key part of a line: the text before its first '=' (empty leading parts skipped,
// so for a line starting with '=' it is the text between the first and the next '='), or the
// whole line when it has no '='. None for a comment line or a line with no key part at all.
std::optional<std::string_view> KeyOfLine(std::string_view line);

// True when the line's key part equals the key (KeyOfLine(line) == key), decided for most lines
// without parsing them: a key part that trims to the key starts, after leading '=' and blanks and
// an optional quote, with the key's own bytes.
bool LineHasKey(std::string_view line, std::string_view key);

// The trimmed value part of a line: everything after its first '='. None when the line has no
// value (no '=', or nothing but blanks after it); a value of two quotes is the empty string.
std::optional<std::string_view> ValueOfLine(std::string_view line);

// A key=value pair: the line cut at its first '=', both parts trimmed. False for a line
// without '=' or with an empty key.
bool SplitPair(std::string_view line, std::string_view& key, std::string_view& value);
// The same for a line known to hold no zero byte.
bool SplitPairWithoutZero(std::string_view line, std::string_view& key, std::string_view& value);

// The first position at or after `from` where the bytes of the needle occur, or npos.
size_t FindBytes(std::string_view haystack, std::string_view needle, size_t from);

// Opens a regular file for reading (corelib/regular_file.h: links followed, never waiting); a
// FIFO, device, socket or folder is refused like a file that cannot be opened. An empty File on
// failure (nothing recorded: the caller records ERR_OPEN_FAILED at its own site).
File OpenForReading(const char* path);

// The mode a file created by this process gets: 0666 less the process's umask.
mode_t DefaultCreationMode();

// Reads a stream to its end. False on a read error.
bool ReadAll(FILE* stream, std::string& content);
// Reads an open file to its end, without a stream: the first read asks for the size the caller
// knows the file to have (from its fstat) and one byte more, so a file that did not change is
// read in one call and its end seen in a second. False (errno set) on a read error.
bool ReadAll(int fd, std::size_t expectedSize, std::string& content);

enum class BlockRead { kEnd, kStopped, kFailed };

// Reads a stream in blocks of whole lines (the file's last line may lack its newline) and calls
// fn(block) for each until it returns false. What is held at a time is one block of 64 KiB and
// the line that runs past it, never the whole file: a line longer than kMaxLineLength (or endless
// input without a newline) ends the reading with kFailed, like a read error or a failed
// allocation.
template <typename F>
BlockRead ForEachLineBlock(FILE* stream, F&& fn) {
    constexpr size_t kBlockSize = 64 * 1024;
    std::string buffer;
    size_t carried = 0;  // the start of a line that the last block did not finish
    try {
        for (;;) {
            buffer.resize(carried + kBlockSize);
            const size_t count = std::fread(buffer.data() + carried, 1, kBlockSize, stream);
            if (count == 0) {
                if (std::ferror(stream) != 0) return BlockRead::kFailed;
                if (carried > 0 && !fn(std::string_view(buffer.data(), carried))) {
                    return BlockRead::kStopped;
                }
                return BlockRead::kEnd;
            }
            const size_t used = carried + count;
            const size_t newline = std::string_view(buffer.data(), used).rfind('\n');
            if (newline == std::string_view::npos) {
                carried = used;
                if (carried > kMaxLineLength) return BlockRead::kFailed;
                continue;
            }
            if (!fn(std::string_view(buffer.data(), newline + 1))) return BlockRead::kStopped;
            carried = used - (newline + 1);
            std::memmove(buffer.data(), buffer.data() + newline + 1, carried);
        }
    } catch (const std::bad_alloc&) {
        return BlockRead::kFailed;
    }
}

// Calls fn(line) for every line of the content, newline included (the last line may lack it).
template <typename F>
void ForEachLine(std::string_view content, F&& fn) {
    while (!content.empty()) {
        const size_t end = content.find('\n');
        const size_t length = end == std::string_view::npos ? content.size() : end + 1;
        fn(content.substr(0, length));
        content.remove_prefix(length);
    }
}

// Calls fn(offset, line) for every line of the content whose key is the key, in file order,
// with the line's offset in the content; stops when fn returns false. Only the places where
// the key's bytes occur are looked at, so files of many lines are scanned at memory speed. The
// scan reads nothing before the end of a line it has reported: fn may rewrite the content that
// lies before that line (in place, without changing its size).
template <typename F>
void ForEachKeyLine(std::string_view content, std::string_view key, F&& fn) {
    if (key.empty()) {
        size_t offset = 0;
        bool more = true;
        ForEachLine(content, [&](std::string_view line) {
            if (more && LineHasKey(line, key)) more = fn(offset, line);
            offset += line.size();
        });
        return;
    }
    size_t from = 0;
    while (from < content.size()) {
        const size_t hit = FindBytes(content, key, from);
        if (hit == std::string_view::npos) return;
        const size_t newlineBefore = content.rfind('\n', hit);
        const size_t start = newlineBefore == std::string_view::npos ? 0 : newlineBefore + 1;
        const size_t newlineAfter = content.find('\n', hit);
        const size_t end =
            newlineAfter == std::string_view::npos ? content.size() : newlineAfter + 1;
        const std::string_view line = content.substr(start, end - start);
        if (LineHasKey(line, key) && !fn(start, line)) return;
        from = end;
    }
}

// Rewrites the key's lines of the content in place, in one pass: the first of them becomes the
// replacement when one is given, the others are dropped, everything else stays as it stands.
// Returns the number of the key's lines (0: the content is unchanged), or -1 when memory ran out
// (nothing recorded; the content is then unspecified).
long EditKeyLines(std::string& content, std::string_view key,
                  const std::optional<std::string_view>& replacement);

// Sets the key to the formatted line in the content: its first line replaced and its other
// lines dropped, or, when it has none, the line appended (after a newline that the last line
// lacks). False when memory ran out (nothing recorded; the content is then unspecified).
bool SetKeyLine(std::string& content, std::string_view key, std::string_view line);

}  // namespace kivo
