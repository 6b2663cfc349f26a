#include "corelib/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "corelib/atomic_rewrite.h"
#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/regular_file.h"

namespace kivo {

namespace {

constexpr size_t kCopyBlockSize = 64 * 1024;

// Enters (making it first when missing) one folder below an open folder, never through a link.
// A folder made here is synced into its parent at once: what is later written into it must not
// lose its way to the disk with the folder's own entry.
Fd EnterFolder(int parent, std::string_view name, const std::string& path) {
    const std::string folder(name);
    if (mkdirat(parent, folder.c_str(), 0777) == 0) {
        NoteChange(path.c_str());
        if (fsync(parent) != 0) return Fd();
    } else if (errno != EEXIST) {
        return Fd();
    }
    return Fd(openat(parent, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Streams an open file into the rewrite. False with the error recorded.
bool CopyContent(int source, AtomicRewrite& rewrite) {
    char block[kCopyBlockSize];
    for (;;) {
        const ssize_t count = read(source, block, sizeof block);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            KIVO_ERROR(ERR_READ_FAILED);
            return false;
        }
        if (count == 0) return true;
        if (!rewrite.Put(std::string_view(block, static_cast<size_t>(count)))) return false;
    }
}

}  // namespace

Fd MakeFolders(const char* base, const char* folders) {
    Fd current(open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string path(base);
    std::string_view rest(folders);
    while (current && !rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EINVAL;  // the folders lie below base, never beside it
            current.Reset();
            break;
        }
        path.append("/").append(name);
        current = EnterFolder(current.get(), name, path);
    }
    if (!current) KIVO_ERROR(ERR_MKDIR_FAILED);
    return current;
}

int CopyRegularFile(const char* source, const CopyDestination& destination) {
    if (source == nullptr || destination.base == nullptr || destination.folders == nullptr ||
        destination.name == nullptr || destination.name[0] == '\0' ||
        std::string_view(destination.name).find('/') != std::string_view::npos) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const Fd input = OpenRegularFile(source, O_RDONLY, LinkPolicy::kRefuse);
    struct stat status {};
    if (!input || fstat(input.get(), &status) != 0) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    if (!MakeFolders(destination.base, destination.folders)) return -1;

    std::string path(destination.base);
    if (destination.folders[0] != '\0') path.append("/").append(destination.folders);
    path.append("/").append(destination.name);
    // What stands at the name is refused here already, so that errno says what it is.
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        errno = RefusalOf(existing.st_mode);
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    WholeFileOptions options;
    options.newFileMode = CreationMode(status.st_mode & 0777);
    options.refuseSymbolicLink = true;
    AtomicRewrite rewrite;
    if (rewrite.BeginReplacement(path.c_str(), options) != 0) return -1;
    if (!CopyContent(input.get(), rewrite)) return -1;
    return rewrite.Commit(ERR_WRITE_FAILED, AtomicRewrite::OnRenameFailure::kRemoveTemporary);
}

}  // namespace kivo
