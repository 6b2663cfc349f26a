#include "corelib/atomic_rewrite.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "corelib/error.h"

namespace kivo {

namespace {
constexpr size_t kTemporaryNameSize = 4096;  // "%s.XXXXXX" must fit this buffer

// The streams never leave the calling thread: stdio's per-call locking is pure cost on files of
// thousands of short lines.
void UseWithoutLocking(FILE* stream) {
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
}
}  // namespace

AtomicRewrite::Start AtomicRewrite::Begin(const char* path) {
    Abandon();
    input_ = File(std::fopen(path, "r"));
    if (!input_) {
        openError_ = errno;
        KIVO_ERROR(ERR_OPEN_FAILED);
        return Start::kCannotOpen;
    }
    struct stat status {};
    if (fstat(fileno(input_.get()), &status) != 0) {
        KIVO_ERROR(ERR_STAT_FAILED);
        input_ = File();
        return Start::kFailed;
    }
    if (S_ISDIR(status.st_mode)) {
        KIVO_ERROR(ERR_OPEN_FAILED);
        input_ = File();
        return Start::kFailed;
    }
    UseWithoutLocking(input_.get());
    owner_ = status.st_uid;
    group_ = status.st_gid;
    mode_ = status.st_mode & 07777;
    if (CreateTemporary(path) != 0) {
        input_ = File();
        return Start::kFailed;
    }
    return Start::kOk;
}

int AtomicRewrite::BeginFresh(const char* path, mode_t mode) {
    Abandon();
    owner_ = getuid();
    group_ = getgid();
    mode_ = mode & 07777;
    return CreateTemporary(path);
}

int AtomicRewrite::CreateTemporary(const char* path) {
    char name[kTemporaryNameSize];
    const int length = std::snprintf(name, sizeof name, "%s.XXXXXX", path);
    if (length < 0 || static_cast<size_t>(length) >= sizeof name) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    Fd fd(mkstemp(name));
    if (!fd) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    output_ = File(fdopen(fd.get(), "w"));
    if (!output_) {
        fd.Reset();
        unlink(name);
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    (void)fd.release();  // now owned by the stream
    UseWithoutLocking(output_.get());
    path_ = path;
    temporaryPath_ = name;
    return 0;
}

bool AtomicRewrite::Put(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (std::fwrite(bytes.data(), 1, bytes.size(), output_.get()) != bytes.size()) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        return false;
    }
    return true;
}

int AtomicRewrite::Commit(int incompleteReadCode, OnRenameFailure onRenameFailure) {
    if (input_ && (std::feof(input_.get()) == 0 || std::ferror(input_.get()) != 0)) {
        KIVO_ERROR(incompleteReadCode);
        Abandon();
        return -1;
    }
    FILE* out = output_.get();
    const int fd = fileno(out);
    // Owner before mode: changing the owner clears set-id bits, which the mode then restores.
    if (std::fflush(out) != 0 || fsync(fd) != 0 || fchown(fd, owner_, group_) != 0 ||
        fchmod(fd, mode_) != 0) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        Abandon();
        return -1;
    }
    if (output_.Close() != 0) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        Abandon();
        return -1;
    }
    input_ = File();
    if (std::rename(temporaryPath_.c_str(), path_.c_str()) != 0) {
        KIVO_ERROR(ERR_RENAME_FAILED);
        if (onRenameFailure == OnRenameFailure::kRemoveTemporary) unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
        return -1;
    }
    temporaryPath_.clear();
    return 0;
}

void AtomicRewrite::Abandon() {
    output_ = File();
    input_ = File();
    if (!temporaryPath_.empty()) {
        unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
    }
}

}  // namespace kivo
