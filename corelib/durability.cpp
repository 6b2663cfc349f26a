#include "corelib/durability.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "corelib/file_handle.h"

namespace kivo {

namespace {

// The file systems changed since the last sync: device and an existing folder on it.
std::vector<std::pair<dev_t, std::string>>& ChangedFileSystems() {
    static std::vector<std::pair<dev_t, std::string>> changed;
    return changed;
}

bool IsSyncable(mode_t mode) {
    return S_ISREG(mode) || S_ISDIR(mode);
}

// Opens what stands at the name relative to the folder (AT_FDCWD: the current one) for a sync:
// a regular file or a folder, never through a final link, never waiting on a FIFO. The kind is
// looked at before the open, so a device or FIFO is never opened at all, and once more after it.
Fd OpenForSync(int folder, const char* name) {
    struct stat before {};
    if (fstatat(folder, name, &before, AT_SYMLINK_NOFOLLOW) != 0) return Fd();
    if (!IsSyncable(before.st_mode)) {
        errno = S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
        return Fd();
    }
    Fd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat after {};
    if (!fd || fstat(fd.get(), &after) != 0) return Fd();
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        errno = EINVAL;  // something else took the name in between
        return Fd();
    }
    return fd;
}

int SyncOpen(const Fd& fd) {
    if (!fd) return -1;
    return fsync(fd.get());
}

// The folder part of a path ("." for a bare name, "/" for a name in the root).
std::string FolderOf(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

// The real path of an existing folder (links resolved), or "" with errno.
std::string RealFolder(const std::string& folder) {
    char resolved[PATH_MAX];
    if (realpath(folder.c_str(), resolved) == nullptr) return {};
    return resolved;
}

// Starts the writing of a file's data (not waiting for it): a later sync of it, or of any file
// of the same file system, finds it under way. What fails here shows at the sync.
void StartWriting(int fd) {
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Walks the tree below an open folder: starts the writing of every file (`start`), or syncs
// every file and then the folder (not `start`).
int SyncFolderTree(int folder, bool start) {
    const int listing = dup(folder);
    if (listing < 0) return -1;
    Dir dir(fdopendir(listing));
    if (!dir) {
        close(listing);
        return -1;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat status {};
        if (fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!IsSyncable(status.st_mode)) continue;  // a link, FIFO or device holds no data of ours
        const Fd child = OpenForSync(folder, name.c_str());
        if (!child) return -1;
        if (S_ISDIR(status.st_mode)) {
            if (SyncFolderTree(child.get(), start) != 0) return -1;
        } else if (start) {
            StartWriting(child.get());
        } else if (fsync(child.get()) != 0) {
            return -1;
        }
        errno = 0;
    }
    if (errno != 0) return -1;
    return start ? 0 : fsync(folder);
}

}  // namespace

int SyncPath(const char* path) {
    if (path == nullptr) return errno = EINVAL, -1;
    return SyncOpen(OpenForSync(AT_FDCWD, path));
}

int SyncEntry(const char* path) {
    if (path == nullptr) return errno = EINVAL, -1;
    std::string folder = RealFolder(FolderOf(path));
    if (folder.empty()) return -1;
    for (;;) {
        struct stat here {};
        const Fd fd = OpenForSync(AT_FDCWD, folder.c_str());
        if (!fd || fstat(fd.get(), &here) != 0 || fsync(fd.get()) != 0) return -1;
        if (folder == "/") return 0;
        const std::string parent = FolderOf(folder);
        struct stat above {};
        if (stat(parent.c_str(), &above) != 0) return -1;
        // The root of a file system: its own entry belongs to the file system it is mounted on.
        if (above.st_dev != here.st_dev) return 0;
        folder = parent;
    }
}

int SyncFiles(const std::vector<std::string>& paths) {
    std::vector<Fd> files;
    for (const std::string& path : paths) {
        files.push_back(OpenForSync(AT_FDCWD, path.c_str()));
        if (!files.back()) return -1;
        StartWriting(files.back().get());
    }
    for (const Fd& file : files) {
        if (fsync(file.get()) != 0) return -1;
    }
    return 0;
}

int SyncTree(const char* path) {
    if (path == nullptr) return errno = EINVAL, -1;
    struct stat status {};
    if (lstat(path, &status) != 0) return -1;
    if (S_ISLNK(status.st_mode)) return 0;
    const Fd fd = OpenForSync(AT_FDCWD, path);
    if (!fd) return -1;
    if (!S_ISDIR(status.st_mode)) return fsync(fd.get());
    return SyncFolderTree(fd.get(), true) == 0 ? SyncFolderTree(fd.get(), false) : -1;
}

int UnlinkDurably(const char* path) {
    if (path == nullptr) return errno = EINVAL, -1;
    if (unlink(path) != 0) return errno == ENOENT ? 0 : -1;
    NoteChange(path);
    return SyncPath(FolderOf(path).c_str());
}

int MakeFolderDurably(const char* path, unsigned mode) {
    if (path == nullptr) return errno = EINVAL, -1;
    const bool made = mkdir(path, static_cast<mode_t>(mode)) == 0;
    if (!made && errno != EEXIST) return -1;
    if (made) NoteChange(path);
    if (SyncEntry(path) != 0) return -1;
    if (!made) errno = EEXIST;
    return 0;
}

void NoteChange(const char* path) {
    if (path == nullptr) return;
    // The change is on the file system of the folder that holds the entry; when that folder went
    // (a tree removed), the nearest one above that is still there.
    std::string folder = FolderOf(path);
    struct stat status {};
    while (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        if (folder == "/" || folder == ".") return;
        folder = FolderOf(folder);
    }
    auto& changed = ChangedFileSystems();
    for (const auto& noted : changed) {
        if (noted.first == status.st_dev) return;
    }
    // Only status calls here: noting must not be a way for a finished change to fail.
    changed.emplace_back(status.st_dev, folder);
}

int SyncChangedFileSystems() {
    std::vector<std::pair<dev_t, std::string>> changed;
    changed.swap(ChangedFileSystems());
    int result = 0;
    int firstError = 0;
    for (const auto& [device, folder] : changed) {
        const Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || syncfs(fd.get()) != 0) {
            if (result == 0) firstError = errno;
            result = -1;
        }
    }
    if (result != 0) errno = firstError;
    return result;
}

bool HaveChanges() {
    return !ChangedFileSystems().empty();
}

}  // namespace kivo
