// Files that the updater, running as root, keeps at fixed names in directories other users can
// write to (/tmp) or that must not be redirected (its lock). Such a name is only used when it is
// what the updater itself would have made: a regular file owned by the user the updater runs as,
// with no second name. A symbolic link, a FIFO, a socket, a file of another user or a hard link
// to some other file is never opened for reading or writing through; the caller replaces it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "corelib/file_handle.h"

namespace kivo {

// What was found at a name.
enum class FoundFile {
    kPrivate,  // a regular file of our own with one link: the descriptor is open
    kAbsent,   // nothing there
    kOther,    // something else (link, FIFO, socket, device, directory, another user's file)
    kError,    // the name could not be looked at (errno of the failed call in `error`)
};

struct PrivateFile {
    FoundFile found = FoundFile::kError;
    Fd fd;                  // open only when found is kPrivate
    struct stat status {};  // of the open file, when found is kPrivate
    int error = 0;
};

// True for a regular file owned by the calling process's effective user with exactly one link.
bool IsPrivateFile(const struct stat& status);

// Opens the name (relative names are taken in the directory dirFd, or the current directory
// with AT_FDCWD) with the access mode (O_RDONLY, O_RDWR ...) when it is a private file. Never
// follows a final symbolic link and never blocks on a FIFO; the descriptor is close-on-exec.
PrivateFile OpenPrivateFile(int dirFd, const char* path, int access);

// Moves the folder at the path aside, whole, to a fresh name beside it ("<path>.XXXXXX", made
// with mkdtemp and replaced by the rename), which goes to aside. The name belongs to the
// updater; what someone kept in the folder is not deleted. False (errno set) when that fails.
bool MoveFolderAside(const char* path, std::string& aside);

// Puts an empty private file (mode 0666 less the umask) in place of whatever is at the path,
// by renaming a fresh file over it: nothing is read or written through the old entry. A folder
// there, which a rename cannot replace, is first moved aside (its new name goes to *movedTo,
// which is emptied otherwise). False (errno set) when that fails.
bool ReplaceWithEmptyFile(const char* path, std::string* movedTo = nullptr);

}  // namespace kivo
