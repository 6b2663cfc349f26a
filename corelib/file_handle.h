// RAII owners for descriptors, streams and directories, and the whole-buffer write on a
// descriptor.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

namespace kivo {

// Move-only owner of a file descriptor. Closing keeps errno, so a failure's errno survives the
// clean-up on the way out.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Move-only owner of a stdio stream. Close() reports the result of fclose for writers that must
// know whether the last buffered bytes reached the file.
class File {
public:
    File() = default;
    explicit File(FILE* stream) : stream_(stream) {}
    File(File&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            Discard();
            stream_ = std::exchange(other.stream_, nullptr);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { Discard(); }

    [[nodiscard]] FILE* get() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }
    [[nodiscard]] FILE* release() { return std::exchange(stream_, nullptr); }
    // Closes the stream; 0 or EOF as fclose.
    int Close() { return stream_ != nullptr ? std::fclose(std::exchange(stream_, nullptr)) : 0; }

private:
    void Discard() {
        if (stream_ != nullptr) {
            const int saved = errno;
            std::fclose(std::exchange(stream_, nullptr));
            errno = saved;
        }
    }
    FILE* stream_ = nullptr;
};

// Move-only owner of a directory stream.
class Dir {
public:
    Dir() = default;
    explicit Dir(DIR* dir) : dir_(dir) {}
    Dir(Dir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
    Dir& operator=(Dir&& other) noexcept {
        if (this != &other) {
            Discard();
            dir_ = std::exchange(other.dir_, nullptr);
        }
        return *this;
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() { Discard(); }

    [[nodiscard]] DIR* get() const { return dir_; }
    explicit operator bool() const { return dir_ != nullptr; }

private:
    void Discard() {
        if (dir_ != nullptr) {
            const int saved = errno;
            ::closedir(std::exchange(dir_, nullptr));
            errno = saved;
        }
    }
    DIR* dir_ = nullptr;
};

// Runs a callable when the scope ends, unless dismissed.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (active_) fn_();
    }
    void Dismiss() { active_ = false; }

private:
    F fn_;
    bool active_ = true;
};

// Writes every byte to the descriptor, going on after a short or interrupted write. False (errno
// set) when a write fails.
inline bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace kivo
