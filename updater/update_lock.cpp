#include "updater/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/private_file.h"
#include "corelib/log.h"

namespace kivo {

namespace {

// Removing a file that is not ours, or that another run replaced meanwhile, and trying again
// settles within a few rounds; more means something keeps planting entries.
constexpr int kAttempts = 4;
// How often a run that waits for the lock looks again.
constexpr long kRetryPauseNs = 50'000'000;

// True when a user other than root (or the updater's own) may remove or rename the lock file:
// the directory's owner always may, anyone who may write to it unless the sticky bit is set.
bool OthersMayReplaceEntries(const struct stat& directory) {
    if (directory.st_uid != 0 && directory.st_uid != geteuid()) return true;
    if ((directory.st_mode & S_ISVTX) != 0) return false;
    return (directory.st_mode & S_IWOTH) != 0 ||
           ((directory.st_mode & S_IWGRP) != 0 && directory.st_gid != 0);
}

// True while the name still refers to the locked file: a run that replaced the entry after we
// opened it has made our lock worthless.
bool StillNamed(int directory, const struct stat& locked) {
    struct stat named {};
    return fstatat(directory, kUpdateLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

// Makes the lock file where there is none; never over an entry that appeared meanwhile.
Fd CreateLockFile(int directory) {
    return Fd(openat(directory, kUpdateLockName,
                     O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
}

// Removes what took the lock file's name; a folder with something in it is moved aside whole
// instead. False (logged) when that fails.
bool RemovePlanted(int directory) {
    struct stat planted {};
    const bool isDirectory =
        fstatat(directory, kUpdateLockName, &planted, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(planted.st_mode);
    if (unlinkat(directory, kUpdateLockName, isDirectory ? AT_REMOVEDIR : 0) == 0 ||
        errno == ENOENT) {
        KIVO_LOG_ERR("%s:%d %s/%s is not a regular file of its own, removed", kUpdateLockDirectory,
                     kUpdateLockName);
        return true;
    }
    if (isDirectory && (errno == ENOTEMPTY || errno == EEXIST)) {
        const std::string path = std::string(kUpdateLockDirectory) + "/" + kUpdateLockName;
        std::string aside;
        if (MoveFolderAside(path.c_str(), aside)) {
            KIVO_LOG_ERR("%s:%d %s is a folder, moved to %s", path.c_str(), aside.c_str());
            return true;
        }
    }
    const int err = errno;
    KIVO_LOG_ERR("%s:%d fail to remove %s/%s, errno = %d, %s", kUpdateLockDirectory,
                 kUpdateLockName, err, std::strerror(err));
    return false;
}

void PauseBeforeRetry() {
    timespec delay{0, kRetryPauseNs};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

}  // namespace

UpdateLock::Result UpdateLock::Acquire(std::chrono::milliseconds wait) {
    const Fd directory(open(kUpdateLockDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (!directory || fstat(directory.get(), &status) != 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to open %s for the update lock, errno = %d, %s",
                     kUpdateLockDirectory, err, std::strerror(err));
        return Result::kUnavailable;
    }
    if (OthersMayReplaceEntries(status)) {
        KIVO_LOG_ERR(
            "%s:%d %s may be changed by other users (mode %04o): they could remove the "
            "update lock",
            kUpdateLockDirectory, static_cast<unsigned>(status.st_mode & 07777));
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const Result result = TryOnce(directory.get());
        const bool waiting = result == Result::kBusy || result == Result::kOccupied;
        if (!waiting || std::chrono::steady_clock::now() >= deadline) return result;
        PauseBeforeRetry();
    }
}

UpdateLock::Result UpdateLock::TryOnce(int directory) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        PrivateFile existing = OpenPrivateFile(directory, kUpdateLockName, O_RDONLY);
        Fd fd;
        switch (existing.found) {
            case FoundFile::kPrivate:
                fd = std::move(existing.fd);
                break;
            case FoundFile::kAbsent:
                fd = CreateLockFile(directory);
                if (!fd && errno == EEXIST) continue;
                break;
            case FoundFile::kOther:
                // A name that cannot be cleared is no reason to go on unguarded: another run
                // would find it the same way.
                if (!RemovePlanted(directory)) return Result::kOccupied;
                continue;
            case FoundFile::kError:
                errno = existing.error;
                break;
        }
        struct stat file {};
        if (!fd || fstat(fd.get(), &file) != 0) {
            const int err = errno;
            KIVO_LOG_ERR("%s:%d fail to open %s/%s, errno = %d, %s", kUpdateLockDirectory,
                         kUpdateLockName, err, std::strerror(err));
            return Result::kUnavailable;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return Result::kBusy;
            const int err = errno;
            KIVO_LOG_ERR("%s:%d fail to lock %s/%s, errno = %d, %s", kUpdateLockDirectory,
                         kUpdateLockName, err, std::strerror(err));
            return Result::kUnavailable;
        }
        if (!StillNamed(directory, file)) continue;
        fd_ = std::move(fd);
        return Result::kHeld;
    }
    KIVO_LOG_ERR("%s:%d %s/%s keeps changing, no update lock taken", kUpdateLockDirectory,
                 kUpdateLockName);
    return Result::kUnavailable;
}

}  // namespace kivo
