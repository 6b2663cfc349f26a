// Reads a stream line by line into a growing buffer: no line length limit.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kivo {

class LineReader {
public:
    explicit LineReader(FILE* stream) : stream_(stream) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;
    ~LineReader() { std::free(buffer_); }

    // Reads the next line, newline included when the file has one. False at the end of the
    // file or on a read error (AtEnd tells which).
    bool Next() {
        length_ = getline(&buffer_, &capacity_, stream_);
        return length_ >= 0;
    }
    // The line as read, embedded NUL bytes included.
    [[nodiscard]] std::string_view Line() const {
        return length_ > 0 ? std::string_view(buffer_, static_cast<size_t>(length_))
                           : std::string_view();
    }
    // The same bytes, NUL-terminated and writable.
    [[nodiscard]] char* Data() const { return buffer_; }
    // True when the whole stream was read without error.
    [[nodiscard]] bool AtEnd() const { return std::feof(stream_) != 0 && std::ferror(stream_) == 0; }

private:
    FILE* stream_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    ssize_t length_ = -1;
};

}  // namespace kivo
