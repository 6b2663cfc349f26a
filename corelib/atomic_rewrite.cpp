#include "corelib/atomic_rewrite.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/error.h"

namespace kivo {

namespace {
constexpr size_t kTemporaryNameSize = 4096;  // "%s.XXXXXX" must fit this buffer
constexpr size_t kDirectWriteSize = 16 * 1024;

// The streams never leave the calling thread: stdio's per-call locking is pure cost on files of
// thousands of short lines.
void UseWithoutLocking(FILE* stream) {
    __fsetlocking(stream, FSETLOCKING_BYCALLER);
}
}  // namespace

AtomicRewrite::Start AtomicRewrite::Begin(const char* path, Missing missing) {
    Abandon();
    // The inode read here is replaced by the rename: updating its access time is wasted work.
    // O_NOATIME needs the file's owner (or CAP_FOWNER); anyone else opens it plainly.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    Fd fd(open(path, kFlags | O_NOATIME));
    if (!fd && errno == EPERM) fd = Fd(open(path, kFlags));
    if (fd) {
        input_ = File(fdopen(fd.get(), "r"));
        if (input_) (void)fd.release();
    }
    if (!input_) {
        openError_ = errno;
        if (openError_ != ENOENT || missing == Missing::kIsFailure) KIVO_ERROR(ERR_OPEN_FAILED);
        return Start::kCannotOpen;
    }
    struct stat status {};
    if (fstat(fileno(input_.get()), &status) != 0) {
        KIVO_ERROR(ERR_STAT_FAILED);
        input_ = File();
        return Start::kFailed;
    }
    if (!S_ISREG(status.st_mode)) {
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
    // Close-on-exec: a program started while the rewrite is open must not inherit the file.
    Fd fd(mkostemp(name, O_CLOEXEC));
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
    FILE* out = output_.get();
    if (bytes.size() < kDirectWriteSize) {
        if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
            KIVO_ERROR(ERR_WRITE_FAILED);
            return false;
        }
        return true;
    }
    // Large pieces (a whole file edited in memory) go out in one system call, after what the
    // stream holds.
    if (std::fflush(out) != 0) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        return false;
    }
    while (!bytes.empty()) {
        const ssize_t written = write(fileno(out), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            KIVO_ERROR(ERR_WRITE_FAILED);
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool AtomicRewrite::RewindInput() {
    if (fseeko(input_.get(), 0, SEEK_SET) != 0) {
        KIVO_ERROR(ERR_SEEK_FAILED);
        return false;
    }
    return true;
}

int AtomicRewrite::SyncDirectoryOf(const char* path) {
    const char* slash = std::strrchr(path, '/');
    const std::string directory = slash == nullptr ? "."
                                  : slash == path  ? "/"
                                                   : std::string(path, slash);
    const Fd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return -1;
    return fsync(fd.get());
}

int AtomicRewrite::Commit(int incompleteReadCode, OnRenameFailure onRenameFailure) {
    if (input_ && (std::feof(input_.get()) == 0 || std::ferror(input_.get()) != 0)) {
        KIVO_ERROR(incompleteReadCode);
        Abandon();
        return -1;
    }
    FILE* out = output_.get();
    const int fd = fileno(out);
    if (std::fflush(out) != 0 || fsync(fd) != 0 || GiveOwnerAndMode(fd) != 0) {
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
    if (SyncDirectoryOf(path_.c_str()) != 0) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

int AtomicRewrite::GiveOwnerAndMode(int fd) const {
    // Owner before mode: changing the owner clears set-id bits, which the mode then restores.
    // A change that would leave things as they are is skipped (each one dirties the inode).
    struct stat status {};
    if (fstat(fd, &status) != 0) return -1;
    if ((status.st_uid != owner_ || status.st_gid != group_) && fchown(fd, owner_, group_) != 0) {
        return -1;
    }
    if ((status.st_mode & 07777) != mode_ && fchmod(fd, mode_) != 0) return -1;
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
