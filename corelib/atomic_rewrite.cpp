#include "corelib/atomic_rewrite.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "corelib/durability.h"
#include "corelib/error.h"

namespace kivo {

namespace {
constexpr size_t kTemporaryNameSize = 4096;  // "<path>.tmp.<pid>" must be shorter
constexpr char kTemporaryInfix[] = ".tmp.";
constexpr size_t kDirectWriteSize = 16 * 1024;
// What Put collects before it writes (a piece of kDirectWriteSize or more is written at once).
constexpr size_t kPendingSize = 64 * 1024;
// The room for directory entries read in one call while looking for leftovers.
constexpr size_t kEntryBufferSize = 8 * 1024;
// A temporary file is made with this mode and gets the target's owner and mode once complete.
constexpr mode_t kTemporaryMode = 0600;

std::string TemporaryName(const char* path, pid_t pid) {
    return std::string(path) + kTemporaryInfix + std::to_string(pid);
}

std::string DirectoryOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string NameOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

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

int AtomicRewrite::BeginReplacement(const char* path, const WholeFileOptions& options) {
    Abandon();
    if (path == nullptr || path[0] == '\0') {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    struct stat status {};
    const int found = options.refuseSymbolicLink ? lstat(path, &status) : stat(path, &status);
    if (found != 0 && errno != ENOENT) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    // A directory, a link where none may be, a FIFO or a device is never replaced by a file.
    if (found == 0 && !S_ISREG(status.st_mode)) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    if (found == 0 && options.keepOwnerAndMode) {
        owner_ = status.st_uid;
        group_ = status.st_gid;
        mode_ = status.st_mode & 07777;
    } else {
        owner_ = getuid();
        group_ = getgid();
        mode_ = options.newFileMode & 07777;
    }
    return CreateTemporary(path);
}

std::string AtomicRewrite::TemporaryNameOf(const char* path) {
    return TemporaryName(path, getpid());
}

bool AtomicRewrite::IsLeftover(const struct stat& status) const {
    const mode_t mode = status.st_mode & 07777;
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == geteuid() &&
           (mode == mode_ || mode == kTemporaryMode);
}

bool AtomicRewrite::IsAbandonedTemporary(std::string_view name, std::string_view base, pid_t self) {
    if (!name.starts_with(base) || !name.substr(base.size()).starts_with(kTemporaryInfix)) {
        return false;
    }
    const std::string_view number = name.substr(base.size() + sizeof kTemporaryInfix - 1);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), pid);
    if (error != std::errc() || end != number.data() + number.size() || pid <= 0 ||
        number.front() == '0') {
        return false;
    }
    return pid == self || (kill(pid, 0) != 0 && errno == ESRCH);
}

void AtomicRewrite::RemoveLeftovers(pid_t self) const {
    alignas(dirent64) char entries[kEntryBufferSize];
    for (;;) {
        const ssize_t size = getdents64(directory_.get(), entries, sizeof entries);
        if (size <= 0) return;
        for (ssize_t at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            if (!IsAbandonedTemporary(entry->d_name, name_, self)) continue;
            // Only what a rewrite leaves: another user's file, a second name of some file or a
            // file of another mode merely has a name of that shape.
            struct stat status {};
            if (fstatat(directory_.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !IsLeftover(status)) {
                continue;
            }
            (void)unlinkat(directory_.get(), entry->d_name, 0);
        }
    }
}

int AtomicRewrite::CreateTemporary(const char* path) {
    if (std::strlen(path) + sizeof kTemporaryInfix + 10 >= kTemporaryNameSize) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    directory_ = Fd(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    path_ = path;
    name_ = NameOf(path);
    // Close-on-exec: a program started while the rewrite is open must not inherit the file.
    Fd fd(openat(directory_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kTemporaryMode));
    std::string name;
    if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No files without a name here: the temporary file is named from the start, created
        // exclusively (never through a link or over a file someone placed there).
        const pid_t self = getpid();
        RemoveLeftovers(self);
        name = TemporaryName(path, self);
        fd = Fd(openat(directory_.get(), NameOf(name).c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kTemporaryMode));
    }
    if (!fd) {
        directory_.Reset();
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    outputFd_ = std::move(fd);
    pending_.clear();
    if (!name.empty()) temporaryPath_ = name;
    return 0;
}

int AtomicRewrite::OutputFd() const {
    return output_ ? fileno(output_.get()) : outputFd_.get();
}

FILE* AtomicRewrite::Output() {
    if (output_ || !outputFd_) return output_.get();
    output_ = File(fdopen(outputFd_.get(), "w"));
    if (!output_) return nullptr;
    (void)outputFd_.release();  // now owned by the stream
    UseWithoutLocking(output_.get());
    // What Put held back goes first; a failed write shows as the stream's error at the commit.
    (void)std::fwrite(pending_.data(), 1, pending_.size(), output_.get());
    pending_.clear();
    return output_.get();
}

bool AtomicRewrite::WritePending() {
    if (pending_.empty()) return true;
    if (!WriteAll(outputFd_.get(), pending_)) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        return false;
    }
    pending_.clear();
    return true;
}

// Links the complete temporary file under its name, right before the rename; leftovers of
// killed rewrites of the same path go first.
bool AtomicRewrite::GiveName() {
    if (!temporaryPath_.empty()) return true;
    const pid_t self = getpid();
    const std::string name = TemporaryName(path_.c_str(), self);
    RemoveLeftovers(self);
    const std::string entry = NameOf(name);
    const int fd = OutputFd();
    if (linkat(fd, "", directory_.get(), entry.c_str(), AT_EMPTY_PATH) != 0) {
        // Linking by descriptor needs a capability that a confined root may lack; the /proc
        // link of the descriptor serves as well.
        char viaProc[64];
        std::snprintf(viaProc, sizeof viaProc, "/proc/self/fd/%d", fd);
        if (linkat(AT_FDCWD, viaProc, directory_.get(), entry.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            return false;
        }
    }
    temporaryPath_ = name;
    return true;
}

bool AtomicRewrite::Put(std::string_view bytes) {
    if (bytes.empty()) return true;
    if (FILE* out = output_.get()) {
        if (bytes.size() < kDirectWriteSize) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) {
                KIVO_ERROR(ERR_WRITE_FAILED);
                return false;
            }
            return true;
        }
        // Large pieces (a whole file edited in memory) go out in one system call, after what
        // the stream holds.
        if (std::fflush(out) != 0 || !WriteAll(fileno(out), bytes)) {
            KIVO_ERROR(ERR_WRITE_FAILED);
            return false;
        }
        return true;
    }
    if (bytes.size() < kDirectWriteSize && pending_.size() + bytes.size() <= kPendingSize) {
        pending_.append(bytes);
        return true;
    }
    if (!WritePending()) return false;
    if (bytes.size() < kDirectWriteSize) {
        pending_.append(bytes);
        return true;
    }
    if (!WriteAll(outputFd_.get(), bytes)) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        return false;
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
    const Fd fd(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return -1;
    return fsync(fd.get());
}

int AtomicRewrite::Commit(int incompleteReadCode, OnRenameFailure onRenameFailure) {
    if (input_ && (std::feof(input_.get()) == 0 || std::ferror(input_.get()) != 0)) {
        KIVO_ERROR(incompleteReadCode);
        Abandon();
        return -1;
    }
    const int fd = OutputFd();
    // A stream keeps the error of any failed write (bytes lost before the end), not only one
    // of the last flush.
    const bool flushed = output_
                             ? std::fflush(output_.get()) == 0 && std::ferror(output_.get()) == 0
                             : WritePending();
    if (!flushed || fsync(fd) != 0 || GiveOwnerAndMode(fd) != 0 || !GiveName()) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        Abandon();
        return -1;
    }
    const int closed = output_ ? output_.Close() : close(outputFd_.release());
    if (closed != 0) {
        KIVO_ERROR(ERR_WRITE_FAILED);
        Abandon();
        return -1;
    }
    input_ = File();
    const Fd directory = std::move(directory_);
    if (renameat(directory.get(), NameOf(temporaryPath_).c_str(), directory.get(), name_.c_str()) !=
        0) {
        KIVO_ERROR(ERR_RENAME_FAILED);
        if (onRenameFailure == OnRenameFailure::kRemoveTemporary) unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
        return -1;
    }
    temporaryPath_.clear();
    NoteChange(path_.c_str());
    if (fsync(directory.get()) != 0) {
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
    outputFd_.Reset();
    pending_.clear();
    input_ = File();
    if (!temporaryPath_.empty()) {
        unlink(temporaryPath_.c_str());
        temporaryPath_.clear();
    }
    directory_.Reset();
}

int ReplaceWholeFile(const char* path, std::string_view content, const WholeFileOptions& options) {
    AtomicRewrite rewrite;
    if (rewrite.BeginReplacement(path, options) != 0 || !rewrite.Put(content)) return -1;
    return rewrite.Commit(ERR_WRITE_FAILED, AtomicRewrite::OnRenameFailure::kRemoveTemporary);
}

}  // namespace kivo
