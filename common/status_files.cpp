#include "common/status_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string_view>
#include <utility>

#include "common/private_file.h"
#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/line_format.h"
#include "corelib/log.h"

namespace {

constexpr int kLockAttempts = 21;
constexpr useconds_t kLockRetryPauseUs = 337;

// Opens a status file for writing (access O_RDWR for the progress file, written at its head;
// O_WRONLY | O_APPEND for the update log). The files are written by root, the progress and
// message files in the world-writable /tmp: only a regular file of our own with one link is
// written in place. Anything else planted under the name (a symbolic or hard link, a FIFO, a
// device, another user's file) is replaced by a fresh empty file, so nothing is written through
// it and nothing waits on it.
kivo::Fd OpenStatusFile(const char* path, int access) {
    constexpr int kAttempts = 3;  // another writer may create or replace the name in between
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        kivo::PrivateFile current = kivo::OpenPrivateFile(AT_FDCWD, path, access);
        switch (current.found) {
            case kivo::FoundFile::kPrivate:
                return std::move(current.fd);
            case kivo::FoundFile::kAbsent: {
                kivo::Fd created(
                    open(path, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
                if (created || errno != EEXIST) return created;
                break;  // someone created it in between: look at it again
            }
            case kivo::FoundFile::kOther:
                KIVO_LOG_ERR("%s:%d %s is not a regular file of its own, replaced", path);
                if (!kivo::ReplaceWithEmptyFile(path)) return kivo::Fd();
                break;
            case kivo::FoundFile::kError:
                errno = current.error;
                return kivo::Fd();
        }
    }
    return kivo::Fd();
}

// The message file's content as it is now, when it is a private file; "" when there is none or
// something else has taken its name (which the rewrite then replaces). The mode to keep goes to
// *mode.
std::string CurrentMessageFile(mode_t* mode) {
    *mode = kivo::DefaultCreationMode();
    kivo::PrivateFile current = kivo::OpenPrivateFile(AT_FDCWD, kMessagePath, O_RDONLY);
    if (current.found == kivo::FoundFile::kOther) {
        KIVO_LOG_ERR("%s:%d %s is not a regular file of its own, replaced", kMessagePath);
    }
    if (current.found != kivo::FoundFile::kPrivate) return {};
    *mode = current.status.st_mode & 07777;
    std::string content;
    // A read error keeps what was read: the hint is only added to.
    (void)kivo::ReadAll(current.fd.get(), static_cast<size_t>(current.status.st_size), content);
    return content;
}

bool LockWithRetries(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    for (int retry = 1; retry < kLockAttempts; ++retry) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        usleep(kLockRetryPauseUs);
    }
    return false;
}

}  // namespace

namespace kivo {

std::string UpdateLogLine(const std::tm* localTime, const char* text) {
    char stamp[64] = "";
    if (localTime != nullptr && std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S",
                                              localTime) == 0) {
        stamp[0] = '\0';
    }
    std::string line;
    line.reserve(std::char_traits<char>::length(text) + 24);
    line += stamp;
    line += '\t';
    line += text;
    return line;
}

std::string ProgressRecord(char stage, int value) {
    char record[32];
    std::snprintf(record, sizeof record, "%c:%d:      ", stage, value);
    return record;
}

}  // namespace kivo

void UPDTLogCheckSize() {
    // The log is emptied only when it is the updater's own file: through a link the size and
    // the emptying would be another file's. Anything else at the name is replaced (by an empty
    // log), and a missing log stays missing.
    kivo::PrivateFile current = kivo::OpenPrivateFile(AT_FDCWD, kUpdateLogPath, O_WRONLY);
    switch (current.found) {
        case kivo::FoundFile::kPrivate:
            if (current.status.st_size > kUpdateLogLimit && ftruncate(current.fd.get(), 0) == 0) {
                (void)fsync(current.fd.get());
            }
            break;
        case kivo::FoundFile::kOther:
            KIVO_LOG_ERR("%s:%d %s is not a regular file of its own, replaced", kUpdateLogPath);
            (void)kivo::ReplaceWithEmptyFile(kUpdateLogPath);
            break;
        case kivo::FoundFile::kAbsent:
        case kivo::FoundFile::kError:
            break;
    }
}

void UPDTLog(const char* szText) {
    if (szText == nullptr) return;
    try {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        const bool haveTime = now != static_cast<std::time_t>(-1) &&
                              localtime_r(&now, &local) != nullptr;
        const std::string line = kivo::UpdateLogLine(haveTime ? &local : nullptr, szText);
        const kivo::Fd log = OpenStatusFile(kUpdateLogPath, O_WRONLY | O_APPEND);
        if (log) (void)kivo::AppendLogLine(log.get(), line);
    } catch (const std::bad_alloc&) {
        // No room for the line: the log loses it, the update goes on.
    }
}

int UPDTWriteStatusFile(const char* szPath, const char* szText) {
    if (szPath == nullptr || szText == nullptr) return -1;
    kivo::Fd fd = OpenStatusFile(szPath, O_RDWR);
    if (!fd) return -1;
    if (!LockWithRetries(fd.get())) return -2;
    const size_t length = std::char_traits<char>::length(szText);
    const ssize_t written = pwrite(fd.get(), szText, length, 0);
    const int result = written == static_cast<ssize_t>(length) ? 0 : -3;
    flock(fd.get(), LOCK_UN);
    return result;
}

int UPDTSetProgress(char stage, int value) {
    return UPDTWriteStatusFile(kProgressPath, kivo::ProgressRecord(stage, value).c_str());
}

int UPDTSetMessage(const char* szText) {
    if (szText == nullptr) return -1;
    try {
        const auto line = kivo::FormatLine(kKeyValueQuotedFormat, kMessageKey, szText);
        if (!line) return -1;
        mode_t mode = 0;
        // The extramsg line is set: the first one replaced, later ones dropped, or the line
        // added at the end.
        std::string content = CurrentMessageFile(&mode);
        if (!kivo::SetKeyLine(content, kMessageKey, *line)) return -1;
        // The new file is renamed over the name, whatever stands there now.
        kivo::AtomicRewrite rewrite;
        if (rewrite.BeginFresh(kMessagePath, mode) != 0 || !rewrite.Put(content) ||
            rewrite.Commit(ERR_WRITE_FAILED, kivo::AtomicRewrite::OnRenameFailure::kRemoveTemporary) !=
                0) {
            return -1;
        }
        return 1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
