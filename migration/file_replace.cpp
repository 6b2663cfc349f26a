/*
 * Replaces a file by writing the new content to a temporary file in the same directory and
 * renaming that over the target. ReplaceFile checks the target first, then writes, sets owner and
 * mode, optionally syncs, and renames last, so each earlier failure leaves the target alone. The
 * temporary name ends in the process id, which RemoveLeftoverTemporaries later reads back to tell
 * whether its writer still runs.
 */
#include "migration/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "corelib/error.h"
#include "corelib/file_handle.h"

namespace kivo {

namespace {

constexpr char kTemporaryInfix[] = ".tmp.";

// "/etc/crontab" gives "/etc", "/crontab" gives "/" and a bare "crontab" gives ".". The temporary
// file must share the target's directory because a rename cannot cross file systems.
std::string DirectoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string TemporaryName(const std::string& path) {
    return path + kTemporaryInfix + std::to_string(getpid());
}

// A write may take just part of the content, so the loop drops what was taken and goes on. An
// interrupted call is retried; a result of 0 counts as failure, as repeating it might never end.
bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Gives the unnamed file a name; the caller has removed an earlier file of that name.
bool LinkUnnamed(int fd, const std::string& name) {
    if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    // Linking by descriptor needs a capability a confined root may lack; the /proc link of the
    // descriptor serves as well.
    char viaProc[64];
    std::snprintf(viaProc, sizeof viaProc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, viaProc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool IsDecimal(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

int ReplaceFile(const char* szPath, std::string_view content, mode_t newFileMode, bool fSync,
                ExistingLink link) {
    if (szPath == nullptr || szPath[0] == '\0') {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const std::string path(szPath);
    struct stat old {};
    // lstat sees a link itself, which then fails the regular-file test below. stat looks through
    // it, so a dangling link reads as ENOENT and is handled as a new file.
    const int found = link == ExistingLink::kRefuse ? lstat(szPath, &old) : stat(szPath, &old);
    const bool exists = found == 0;
    if (!exists && errno != ENOENT) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    // A directory, a link where none may be, or a device is never replaced by a file.
    if (exists && !S_ISREG(old.st_mode)) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }

    const std::string temporary = TemporaryName(path);
    bool named = false;
    // Mode 0600 keeps the content from other users until the final owner and mode are set.
    Fd fd(open(DirectoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    // These errors are taken to mean that unnamed files are not available here; others, such as a
    // missing directory, fail at once. A leftover of the same name is unlinked first, since O_EXCL
    // would refuse it.
    if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        (void)unlink(temporary.c_str());
        fd =
            Fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        named = static_cast<bool>(fd);
    }
    if (!fd) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    auto discard = [&] {
        if (named) (void)unlink(temporary.c_str());
    };

    // The owner goes first because changing it can clear the set-user-ID and set-group-ID bits,
    // which fchmod then restores. fchmod also ignores the umask, so a new file gets exactly the
    // requested mode.
    const bool owned = exists ? fchown(fd.get(), old.st_uid, old.st_gid) == 0 &&
                                    fchmod(fd.get(), old.st_mode & 07777) == 0
                              : fchmod(fd.get(), newFileMode & 07777) == 0;
    if (!WriteAll(fd.get(), content) || !owned || (fSync && fsync(fd.get()) != 0)) {
        discard();
        return KIVO_ERROR(ERR_WRITE_FAILED), -1;
    }
    // linkat does not overwrite an existing name, so an old temporary is removed first. If linking
    // fails there is no name to discard: closing the descriptor frees the file.
    if (!named) {
        (void)unlink(temporary.c_str());
        if (!LinkUnnamed(fd.get(), temporary)) {
            return KIVO_ERROR(ERR_WRITE_FAILED), -1;
        }
        named = true;
    }
    if (rename(temporary.c_str(), szPath) != 0) {
        discard();
        return KIVO_ERROR(ERR_RENAME_FAILED), -1;
    }
    return 0;
}

void RemoveLeftoverTemporaries(const char* szPath) {
    if (szPath == nullptr) return;
    const std::string path(szPath);
    const std::string directory = DirectoryOf(path);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
    // "/etc/crontab" gives the prefix "crontab.tmp.".
    const std::string prefix = path.substr(path.rfind('/') + 1) + kTemporaryInfix;
    Dir dir(opendir(directory.c_str()));
    if (!dir) return;
    const pid_t self = getpid();
    while (const dirent* entry = readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view number = name.substr(prefix.size());
        // Nine digits reach at most 999999999, which fits pid_t and keeps stol from throwing.
        if (!IsDecimal(number) || number.size() > 9) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(std::string(number)));
        // Signal 0 only probes for the process. Any error but ESRCH, such as EPERM for another
        // user's process, means it may exist, so its file stays.
        if (pid != self && (kill(pid, 0) == 0 || errno != ESRCH)) continue;
        (void)unlinkat(dirfd(dir.get()), entry->d_name, 0);
    }
}

}  // namespace kivo
