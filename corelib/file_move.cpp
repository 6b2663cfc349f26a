#include "corelib/file_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "corelib/atomic_rewrite.h"
#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"

namespace kivo {

namespace {

constexpr size_t kCopyBlockSize = 128 * 1024;

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Records the error and answers -1, keeping errno.
int Fail(int code) {
    const int saved = errno;
    KIVO_ERROR(code);
    errno = saved;
    return -1;
}

// Removes the entry `name` of the open folder: a folder with its tree, anything else itself.
int RemoveEntry(int folder, const char* name) {
    struct stat status {};
    if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(status.st_mode)) return unlinkat(folder, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    const int inner = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) return -1;
    Dir dir(fdopendir(inner));
    if (!dir) {
        close(inner);
        return -1;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        if (RemoveEntry(dirfd(dir.get()), entry->d_name) != 0) return -1;
        errno = 0;
    }
    if (errno != 0) return -1;
    dir = Dir();
    return unlinkat(folder, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

// Keeps what mv keeps of a file or folder: owner and group (where the process may set them),
// permission bits and the access and modification times.
bool KeepAttributes(int fd, const struct stat& source) {
    if (fchown(fd, source.st_uid, source.st_gid) != 0 && errno != EPERM) return false;
    if (fchmod(fd, source.st_mode & 07777) != 0) return false;
    const timespec times[2] = {source.st_atim, source.st_mtim};
    return futimens(fd, times) == 0;
}

class TreeCopy {
  public:
    [[nodiscard]] bool Begin() {
        block_.reset(new (std::nothrow) char[kCopyBlockSize]);
        if (!block_) errno = ENOMEM;
        return block_ != nullptr;
    }

    // Copies the entry `name` of the open folder `from` to the new name `to` in the open folder
    // `into`. Failures are recorded (the code says which side failed).
    [[nodiscard]] bool Entry(int from, const char* name, int into, const char* to) {
        struct stat status {};
        if (fstatat(from, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return Failed(ERR_READ_FAILED);
        if (S_ISREG(status.st_mode)) return File(from, name, status, into, to);
        if (S_ISDIR(status.st_mode)) return Folder(from, name, status, into, to);
        if (S_ISLNK(status.st_mode)) return Link(from, name, into, to);
        errno = EINVAL;  // a FIFO, socket or device has no content to move
        return Failed(ERR_OPEN_FAILED);
    }

  private:
    bool Failed(int code) {
        Fail(code);
        return false;
    }

    bool File(int from, const char* name, const struct stat& status, int into, const char* to) {
        const Fd source(openat(from, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        if (!source || fstat(source.get(), &opened) != 0) return Failed(ERR_OPEN_FAILED);
        if (opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) {
            errno = EINVAL;  // something else took the name
            return Failed(ERR_OPEN_FAILED);
        }
        const Fd copy(openat(into, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy) return Failed(ERR_CREATE_FAILED);
        for (;;) {
            const ssize_t count = read(source.get(), block_.get(), kCopyBlockSize);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) return Failed(ERR_READ_FAILED);
            if (count == 0) break;
            if (!WriteAll(copy.get(), std::string_view(block_.get(), static_cast<size_t>(count)))) {
                return Failed(ERR_WRITE_FAILED);
            }
        }
        if (!KeepAttributes(copy.get(), opened)) return Failed(ERR_WRITE_FAILED);
        return true;
    }

    bool Folder(int from, const char* name, const struct stat& status, int into, const char* to) {
        if (mkdirat(into, to, 0700) != 0) return Failed(ERR_CREATE_FAILED);
        const Fd copy(openat(into, to, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int inner = openat(from, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (!copy || inner < 0) {
            if (inner >= 0) close(inner);
            return Failed(ERR_OPEN_FAILED);
        }
        Dir dir(fdopendir(inner));
        if (!dir) {
            close(inner);
            return Failed(ERR_OPEN_FAILED);
        }
        errno = 0;
        while (const dirent* entry = readdir(dir.get())) {
            const std::string_view child = entry->d_name;
            if (child == "." || child == "..") continue;
            if (!Entry(dirfd(dir.get()), entry->d_name, copy.get(), entry->d_name)) return false;
            errno = 0;
        }
        if (errno != 0) return Failed(ERR_READ_FAILED);
        // The folder's own bits last: a folder without write permission takes no entries.
        if (!KeepAttributes(copy.get(), status)) return Failed(ERR_WRITE_FAILED);
        return true;
    }

    bool Link(int from, const char* name, int into, const char* to) {
        char target[4096];
        const ssize_t length = readlinkat(from, name, target, sizeof target);
        if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
            return Failed(ERR_READ_FAILED);
        }
        target[length] = '\0';
        if (symlinkat(target, into, to) != 0) return Failed(ERR_CREATE_FAILED);
        return true;
    }

    std::unique_ptr<char[]> block_;
};

// Removes the temporary copies of interrupted moves to this destination.
void RemoveAbandonedCopies(int folder, const std::string& name) {
    const int listing = dup(folder);
    if (listing < 0) return;
    Dir dir(fdopendir(listing));
    if (!dir) {
        close(listing);
        return;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(dir.get())) {
        if (AtomicRewrite::IsAbandonedTemporary(entry->d_name, name, self)) {
            (void)RemoveEntry(folder, entry->d_name);
        }
    }
}

// Whether the file system says the name is taken.
bool Exists(const char* path, struct stat& status) {
    return lstat(path, &status) == 0;
}

// The rename into place: over whatever name is there (kReplace; only a regular file can be
// there by then) or only onto a free name (kRefuse).
int RenameIntoPlace(int fromFolder, const char* from, int toFolder, const char* to,
                    Existing existing) {
    if (existing == Existing::kReplace) return renameat(fromFolder, from, toFolder, to);
    if (renameat2(fromFolder, from, toFolder, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat status {};
    if (fstatat(toFolder, to, &status, AT_SYMLINK_NOFOLLOW) == 0) return errno = EEXIST, -1;
    return renameat(fromFolder, from, toFolder, to);
}

// Syncs the moved content and both folders; the sync's errno on failure.
int SyncMoved(const std::string& source, const std::string& destination) {
    if (SyncTree(destination.c_str()) != 0 || SyncEntry(destination.c_str()) != 0 ||
        SyncPath(FolderOf(source).c_str()) != 0) {
        return Fail(ERR_WRITE_FAILED);
    }
    return 0;
}

// The copy across file systems: to "<destination>.tmp.<pid>", synced, renamed into place.
int CopyAcross(const std::string& source, const std::string& destination, Existing existing) {
    const Fd from(open(FolderOf(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Fd into(open(FolderOf(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!from || !into) return Fail(ERR_OPEN_FAILED);
    const std::string name = NameOf(destination);
    RemoveAbandonedCopies(into.get(), name);
    const std::string temporary = AtomicRewrite::TemporaryNameOf(name.c_str());
    TreeCopy copy;
    const std::string temporaryPath = FolderOf(destination) + "/" + temporary;
    const auto removeCopy = [&] {
        const int saved = errno;
        (void)RemoveEntry(into.get(), temporary.c_str());
        errno = saved;
    };
    if (!copy.Begin() ||
        !copy.Entry(from.get(), NameOf(source).c_str(), into.get(), temporary.c_str())) {
        removeCopy();
        return -1;
    }
    if (SyncTree(temporaryPath.c_str()) != 0) {
        removeCopy();
        return Fail(ERR_WRITE_FAILED);
    }
    if (RenameIntoPlace(into.get(), temporary.c_str(), into.get(), name.c_str(), existing) != 0) {
        removeCopy();
        return Fail(errno == EEXIST ? ERR_OPEN_FAILED : ERR_RENAME_FAILED);
    }
    NoteChange(destination.c_str());
    // The copy is on the disk under its name before the source goes.
    if (SyncEntry(destination.c_str()) != 0) return Fail(ERR_WRITE_FAILED);
    return RemoveTreeDurably(source.c_str());
}

}  // namespace

int RemoveTreeDurably(const char* path) {
    if (path == nullptr) return errno = EINVAL, Fail(ERR_BAD_PARAMETERS);
    const std::string whole(path);
    struct stat status {};
    if (!Exists(path, status)) return errno == ENOENT ? 0 : Fail(ERR_WRITE_FAILED);
    const Fd folder(open(FolderOf(whole).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || RemoveEntry(folder.get(), NameOf(whole).c_str()) != 0) {
        return Fail(ERR_WRITE_FAILED);
    }
    NoteChange(path);
    if (fsync(folder.get()) != 0) return Fail(ERR_WRITE_FAILED);
    return 0;
}

int MoveDurably(const char* source, const char* destination, Existing existing) {
    if (source == nullptr || destination == nullptr || NameOf(source).empty() ||
        NameOf(destination).empty()) {
        return errno = EINVAL, Fail(ERR_BAD_PARAMETERS);
    }
    struct stat from {};
    if (!Exists(source, from)) return Fail(ERR_OPEN_FAILED);
    if (!S_ISREG(from.st_mode) && !S_ISDIR(from.st_mode)) {
        errno = S_ISLNK(from.st_mode) ? ELOOP : EINVAL;
        return Fail(ERR_OPEN_FAILED);
    }
    struct stat to {};
    if (Exists(destination, to)) {
        if (existing == Existing::kRefuse) return errno = EEXIST, Fail(ERR_OPEN_FAILED);
        if (to.st_dev == from.st_dev && to.st_ino == from.st_ino) {
            return errno = EINVAL, Fail(ERR_BAD_PARAMETERS);  // the same file under two names
        }
        // A regular file gives way to the final rename; anything else goes first.
        if (!(S_ISREG(to.st_mode) && S_ISREG(from.st_mode)) &&
            RemoveTreeDurably(destination) != 0) {
            return -1;
        }
    } else if (errno != ENOENT) {
        return Fail(ERR_OPEN_FAILED);
    }
    if (RenameIntoPlace(AT_FDCWD, source, AT_FDCWD, destination, existing) == 0) {
        NoteChange(destination);
        NoteChange(source);
        return SyncMoved(source, destination);
    }
    if (errno != EXDEV) return Fail(errno == EEXIST ? ERR_OPEN_FAILED : ERR_RENAME_FAILED);
    return CopyAcross(source, destination, existing);
}

}  // namespace kivo
