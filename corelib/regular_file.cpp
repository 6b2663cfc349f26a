#include "corelib/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace kivo {

int RefusalOf(mode_t mode) {
    if (S_ISREG(mode)) return 0;
    if (S_ISLNK(mode)) return ELOOP;
    if (S_ISDIR(mode)) return EISDIR;
    return EINVAL;
}

Fd OpenRegularFile(const char* path, int flags, LinkPolicy links, mode_t mode) {
    bool noFollow = links == LinkPolicy::kRefuse;
    struct stat status {};
    if ((noFollow ? lstat(path, &status) : stat(path, &status)) == 0) {
        if (!S_ISREG(status.st_mode)) {
            errno = RefusalOf(status.st_mode);
            return Fd();
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return Fd();
    } else if (!noFollow && lstat(path, &status) == 0) {
        // A dangling link: creating would make the file it names, wherever that is.
        errno = ELOOP;
        return Fd();
    } else {
        // Nothing was there: a link that turns up now was not there to follow.
        noFollow = true;
    }
    Fd fd(
        open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0), mode));
    if (!fd) return fd;
    if (fstat(fd.get(), &status) != 0) return Fd();
    if (!S_ISREG(status.st_mode)) {
        fd.Reset();
        errno = RefusalOf(status.st_mode);
        return Fd();
    }
    return fd;
}

File OpenRegularFileForReading(const char* path, LinkPolicy links) {
    Fd fd = OpenRegularFile(path, O_RDONLY, links);
    if (!fd) return File();
    File file(fdopen(fd.get(), "r"));
    if (file) (void)fd.release();
    return file;
}

mode_t CreationMode(mode_t mode) {
    const mode_t mask = umask(0);
    umask(mask);
    return mode & ~mask & 07777;
}

}  // namespace kivo
