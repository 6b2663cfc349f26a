// Reads a stream line by line into a growing buffer, up to a bound: a line longer than
// kMaxLineLength (or endless input without a newline, such as a device) ends the reading like a
// read error instead of growing the buffer until memory runs out.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kivo {

// The longest line a reader holds. Settings, sectioned and line-edited files have short lines;
// the bound only stops input that is not such a file.
inline constexpr size_t kMaxLineLength = 4 * 1024 * 1024;

class LineReader {
public:
    explicit LineReader(FILE* stream) : stream_(stream) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader() { std::free(buffer_); }

    // Reads the next line, newline included when the file has one. False at the end of the
    // file, on a read error and on a line over the bound (AtEnd tells which).
    bool Next() {
        length_ = 0;
        if (tooLong_) return false;
        for (;;) {
            const int c = getc_unlocked(stream_);
            if (c == EOF) break;
            if (length_ + 1 >= capacity_ && !Grow()) {
                tooLong_ = true;
                length_ = 0;
                return false;
            }
            buffer_[length_++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        if (length_ == 0) return false;
        buffer_[length_] = '\0';
        return true;
    }
    // The line as read, embedded NUL bytes included.
    [[nodiscard]] std::string_view Line() const {
        return length_ > 0 ? std::string_view(buffer_, length_) : std::string_view();
    }
    // The same bytes, NUL-terminated and writable.
    [[nodiscard]] char* Data() const { return buffer_; }
    // True when the whole stream was read without error and without a line over the bound.
    [[nodiscard]] bool AtEnd() const {
        return !tooLong_ && std::feof(stream_) != 0 && std::ferror(stream_) == 0;
    }
    // True when reading stopped at a line over the bound.
    [[nodiscard]] bool TooLong() const { return tooLong_; }

private:
    bool Grow() {
        if (capacity_ > kMaxLineLength) return false;
        size_t capacity = capacity_ < 128 ? 128 : capacity_ * 2;
        if (capacity > kMaxLineLength + 1) capacity = kMaxLineLength + 1;
        void* grown = std::realloc(buffer_, capacity);
        if (grown == nullptr) return false;
        buffer_ = static_cast<char*>(grown);
        capacity_ = capacity;
        return true;
    }

    FILE* stream_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
    bool tooLong_ = false;
};

}  // namespace kivo
