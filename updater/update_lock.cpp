#include "updater/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/private_file.h"
#include "corelib/log.h"

namespace kivo {

namespace {

// Removing a file that is not ours, or that another run replaced meanwhile, and trying again
// settles within a few rounds; more means something keeps planting entries.
constexpr int kAttempts = 4;

// Entries in the directory can only be made by root (or the group root).
bool OnlyRootMayChange(const struct stat& directory) {
    if (directory.st_uid != geteuid()) return false;
    if ((directory.st_mode & S_IWOTH) != 0) return false;
    return (directory.st_mode & S_IWGRP) == 0 || directory.st_gid == 0;
}

// True while the name still refers to the locked file: a run that replaced the entry after we
// opened it has made our lock worthless.
bool StillNamed(int directory, const struct stat& locked) {
    struct stat named {};
    return fstatat(directory, kUpdateLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

}  // namespace

UpdateLock::Result UpdateLock::Acquire() {
    const Fd directory(open(kUpdateLockDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!directory || fstat(directory.get(), &status) != 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to open %s for the update lock, errno = %d, %s",
                     kUpdateLockDirectory, err, std::strerror(err));
        return Result::kFailed;
    }
    if (!OnlyRootMayChange(status)) {
        KIVO_LOG_ERR("%s:%d %s may be changed by other users (mode %04o), no update lock there",
                     kUpdateLockDirectory, static_cast<unsigned>(status.st_mode & 07777));
        return Result::kFailed;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Fd fd(openat(directory.get(), kUpdateLockName,
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
        struct stat file {};
        if (!fd || fstat(fd.get(), &file) != 0 || !IsPrivateFile(file)) {
            const int err = fd ? 0 : errno;
            const bool planted = fd || err == ELOOP || err == ENXIO || err == EISDIR;
            fd.Reset();
            if (!planted) {
                KIVO_LOG_ERR("%s:%d fail to open %s/%s, errno = %d, %s", kUpdateLockDirectory,
                             kUpdateLockName, err, std::strerror(err));
                return Result::kFailed;
            }
            KIVO_LOG_ERR("%s:%d %s/%s is not a regular file of its own, removed",
                         kUpdateLockDirectory, kUpdateLockName);
            const int flags = err == EISDIR ? AT_REMOVEDIR : 0;
            if (unlinkat(directory.get(), kUpdateLockName, flags) != 0 && errno != ENOENT) {
                const int removeError = errno;
                KIVO_LOG_ERR("%s:%d fail to remove %s/%s, errno = %d, %s", kUpdateLockDirectory,
                             kUpdateLockName, removeError, std::strerror(removeError));
                return Result::kFailed;
            }
            continue;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return Result::kBusy;
            const int err = errno;
            KIVO_LOG_ERR("%s:%d fail to lock %s/%s, errno = %d, %s", kUpdateLockDirectory,
                         kUpdateLockName, err, std::strerror(err));
            return Result::kFailed;
        }
        if (!StillNamed(directory.get(), file)) continue;
        fd_ = std::move(fd);
        return Result::kHeld;
    }
    KIVO_LOG_ERR("%s:%d %s/%s keeps changing, no update lock taken", kUpdateLockDirectory,
                 kUpdateLockName);
    return Result::kFailed;
}

}  // namespace kivo
