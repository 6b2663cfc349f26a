#include "common/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corelib/keyvalue_line.h"

namespace kivo {

bool IsPrivateFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_uid == geteuid() && status.st_nlink == 1;
}

PrivateFile OpenPrivateFile(int dirFd, const char* path, int access) {
    PrivateFile result;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes
    // nothing for the regular files that are accepted.
    result.fd.Reset(openat(dirFd, path, access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!result.fd) {
        result.error = errno;
        switch (result.error) {
            case ENOENT:
                result.found = FoundFile::kAbsent;
                break;
            case ELOOP:   // a symbolic link
            case ENXIO:   // a socket, or a FIFO without a reader for write-only access
            case EISDIR:  // a directory asked for writing
            case ENODEV:  // a device without a driver
            case EACCES:  // another user's file under protected_regular or a mode root lacks
            case EPERM:
                result.found = FoundFile::kOther;
                break;
            default:
                result.found = FoundFile::kError;
                break;
        }
        return result;
    }
    if (fstat(result.fd.get(), &result.status) != 0) {
        result.error = errno;
        result.fd.Reset();
        result.found = FoundFile::kError;
        return result;
    }
    if (!IsPrivateFile(result.status)) {
        result.fd.Reset();
        result.found = FoundFile::kOther;
        return result;
    }
    result.found = FoundFile::kPrivate;
    return result;
}

bool MoveFolderAside(const char* path, std::string& aside) {
    aside = std::string(path) + ".XXXXXX";
    if (mkdtemp(aside.data()) == nullptr) return false;
    // An empty folder at the new name is replaced by the rename, atomically.
    if (std::rename(path, aside.c_str()) != 0) {
        const int err = errno;
        rmdir(aside.c_str());
        errno = err;
        return false;
    }
    return true;
}

bool ReplaceWithEmptyFile(const char* path, std::string* movedTo) {
    if (movedTo != nullptr) movedTo->clear();
    struct stat status {};
    if (lstat(path, &status) == 0 && S_ISDIR(status.st_mode)) {
        std::string aside;
        if (!MoveFolderAside(path, aside)) return false;
        if (movedTo != nullptr) *movedTo = aside;
    }
    std::string name = std::string(path) + ".XXXXXX";
    const Fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return false;
    if (fchmod(fd.get(), DefaultCreationMode()) != 0 || std::rename(name.c_str(), path) != 0) {
        const int err = errno;
        unlink(name.c_str());
        errno = err;
        return false;
    }
    return true;
}

}  // namespace kivo
