#include "corelib/keyvalue_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "corelib/regular_file.h"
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

namespace {

// The key's bytes at the start of the text; the last byte is compared first because the keys of
// one file often share their beginnings.
bool StartsWithKey(std::string_view text, std::string_view key) {
    return text.size() >= key.size() && text[key.size() - 1] == key.back() &&
           text.compare(0, key.size(), key) == 0;
}

}  // namespace

bool LineHasKey(std::string_view line, std::string_view key) {
    if (!key.empty()) {
        size_t start = 0;
        while (start < line.size() && line[start] == '=') ++start;
        while (start < line.size() && IsBlank(line[start])) ++start;
        const std::string_view rest = line.substr(start);
        if (!StartsWithKey(rest, key) &&
            !(rest.starts_with('"') && StartsWithKey(rest.substr(1), key))) {
            return false;
        }
    }
    const auto lineKey = KeyOfLine(line);
    return lineKey && *lineKey == key;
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
    return SplitPairWithoutZero(CText(line), key, value);
}

bool SplitPairWithoutZero(std::string_view line, std::string_view& key, std::string_view& value) {
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return false;
    key = TrimSpace(line.substr(0, equals));
    if (key.empty()) return false;
    value = TrimSpace(line.substr(equals + 1));
    return true;
}

size_t FindBytes(std::string_view haystack, std::string_view needle, size_t from) {
    if (from > haystack.size()) return std::string_view::npos;
    const size_t length = needle.size();
    if (length < 2) return haystack.find(needle, from);
    // Sixteen positions at a time: a position is a candidate when the needle's first byte and
    // its last byte are where they belong; only candidates are compared in full. The keys of a
    // settings file share long beginnings, which makes searches that advance from the first
    // byte slow. (GCC vector extension: SIMD where the target has it, plain code elsewhere.)
    using Block = unsigned char __attribute__((vector_size(16)));
    Block first;
    Block last;
    for (int lane = 0; lane < 16; ++lane) {
        first[lane] = static_cast<unsigned char>(needle.front());
        last[lane] = static_cast<unsigned char>(needle.back());
    }
    const char* text = haystack.data();
    size_t position = from;
    while (position + 16 + length - 1 <= haystack.size()) {
        Block head;
        Block tail;
        std::memcpy(&head, text + position, sizeof head);
        std::memcpy(&tail, text + position + length - 1, sizeof tail);
        const Block candidates = (head == first) & (tail == last);
        std::uint64_t halves[2];
        std::memcpy(halves, &candidates, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            for (size_t lane = 0; lane < 16; ++lane) {
                if (candidates[lane] != 0 &&
                    std::memcmp(text + position + lane + 1, needle.data() + 1, length - 2) == 0) {
                    return position + lane;
                }
            }
        }
        position += 16;
    }
    return haystack.find(needle, position);
}

File OpenForReading(const char* path) {
    // A link is followed (settings files may be links to files elsewhere); a FIFO, device or
    // folder is refused without being opened.
    return OpenRegularFileForReading(path, LinkPolicy::kFollow);
}

mode_t DefaultCreationMode() {
    return CreationMode(0666);
}

bool ReadAll(FILE* stream, std::string& content) {
    // One read of the size the file has now, then on until the end in case it grew.
    struct stat status {};
    size_t chunk = 64 * 1024;
    if (fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode)) {
        chunk = static_cast<size_t>(status.st_size) + 1;
    }
    try {
        size_t used = content.size();
        for (;;) {
            content.resize(used + chunk);
            const size_t n = std::fread(content.data() + used, 1, chunk, stream);
            used += n;
            if (n < chunk) break;
        }
        content.resize(used);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return std::ferror(stream) == 0 && std::feof(stream) != 0;
}

bool ReadAll(int fd, std::size_t expectedSize, std::string& content) {
    constexpr std::size_t kGrowth = 64 * 1024;
    try {
        std::size_t used = content.size();
        std::size_t room = expectedSize + 1;
        for (;;) {
            content.resize(used + room);
            const ssize_t n = read(fd, content.data() + used, room);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                content.resize(used);
                return false;
            }
            used += static_cast<std::size_t>(n);
            if (n == 0) break;
            room =
                static_cast<std::size_t>(n) < room ? room - static_cast<std::size_t>(n) : kGrowth;
        }
        content.resize(used);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

long EditKeyLines(std::string& content, std::string_view key,
                  const std::optional<std::string_view>& replacement) {
    // The later lines of the key are dropped while the scan goes on: the text between them moves
    // down over them, front to back, in the content's own buffer (no second copy of a large
    // file, and no list of the lines). A move writes only before the line just reported, which
    // the scan no longer reads.
    char* const text = content.data();
    long count = 0;
    size_t first = 0;
    size_t firstLength = 0;
    size_t kept = 0;   // the kept text ends here
    size_t done = 0;   // the text before this offset is kept or dropped
    ForEachKeyLine(content, key, [&](size_t start, std::string_view line) {
        if (count == 0) {
            first = start;
            firstLength = line.size();
            kept = start + line.size();
        } else {
            std::memmove(text + kept, text + done, start - done);
            kept += start - done;
        }
        done = start + line.size();
        ++count;
        return true;
    });
    if (count == 0) return 0;
    std::memmove(text + kept, text + done, content.size() - done);
    kept += content.size() - done;
    content.resize(kept);
    try {
        content.replace(first, firstLength, replacement.value_or(std::string_view()));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return count;
}

bool SetKeyLine(std::string& content, std::string_view key, std::string_view line) {
    const long count = EditKeyLines(content, key, line);
    if (count != 0) return count > 0;
    try {
        if (!content.empty() && content.back() != '\n') content += '\n';
        content.append(line);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace kivo
