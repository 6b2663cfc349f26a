#include "common/status_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "common/private_file.h"
#include "corelib/atomic_rewrite.h"
#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/line_format.h"
#include "corelib/log.h"

namespace {

constexpr int kLockAttempts = 21;
constexpr useconds_t kLockRetryPauseUs = 337;
// The most of the message file that is read: it holds a hint or two of one line each.
constexpr std::size_t kMessageFileLimit = 64 * 1024;

// Puts a fresh empty file in place of what someone put at a status file's name, and says so
// once: after it is done (a folder is moved aside whole, and where to is logged), or the first
// time it cannot be done in this run; every later record would try again and would otherwise
// log the same again. False, errno set, when the name could not be taken back.
bool ReplacePlanted(const char* path) {
    std::string aside;
    if (kivo::ReplaceWithEmptyFile(path, &aside)) {
        if (aside.empty()) {
            KIVO_LOG_ERR("%s:%d %s is not a regular file of its own, replaced", path);
        } else {
            KIVO_LOG_ERR("%s:%d %s is a folder, moved to %s and replaced", path, aside.c_str());
        }
        return true;
    }
    const int err = errno;
    static std::vector<std::string> reported;
    if (std::find(reported.begin(), reported.end(), path) == reported.end()) {
        reported.emplace_back(path);
        KIVO_LOG_ERR(
            "%s:%d %s is not a regular file of its own and cannot be replaced, errno = "
            "%d, %s: nothing is written there",
            path, err, std::strerror(err));
    }
    errno = err;
    return false;
}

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
                // A new file's name is synced into its folder: the update log's lines are
                // synced one by one, and must not lose the file that holds them.
                if (created) (void)kivo::SyncEntry(path);
                if (created || errno != EEXIST) return created;
                break;  // someone created it in between: look at it again
            }
            case kivo::FoundFile::kOther:
                if (!ReplacePlanted(path)) return kivo::Fd();
                break;
            case kivo::FoundFile::kError:
                errno = current.error;
                return kivo::Fd();
        }
    }
    return kivo::Fd();
}

// Reads at most limit + 1 bytes of an open file; false when there are more than limit.
bool ReadAtMost(int fd, std::size_t limit, std::string& content) {
    content.resize(limit + 1);
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = read(fd, content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // a read error keeps what was read: the hint is only added to
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    return got <= limit;
}

// The message file's content as it is now, when it is a private file; "" when there is none,
// when it is larger than a message file ever is (a hint or two: the rest is dropped, rather than
// the whole file held in memory), or when something else had taken its name, which is then
// replaced. The mode to keep goes to *mode. False when the name cannot be taken back.
bool CurrentMessageFile(mode_t* mode, std::string& content) {
    *mode = kivo::DefaultCreationMode();
    content.clear();
    kivo::PrivateFile current = kivo::OpenPrivateFile(AT_FDCWD, kMessagePath, O_RDONLY);
    if (current.found == kivo::FoundFile::kOther) return ReplacePlanted(kMessagePath);
    if (current.found != kivo::FoundFile::kPrivate) return true;
    *mode = current.status.st_mode & 07777;
    if (!ReadAtMost(current.fd.get(), kMessageFileLimit, content)) {
        KIVO_LOG_ERR("%s:%d %s is larger than %zu bytes: only the new hint is kept", kMessagePath,
                     kMessageFileLimit);
        content.clear();
    }
    return true;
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
            (void)ReplacePlanted(kUpdateLogPath);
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
        std::string content;
        if (!CurrentMessageFile(&mode, content)) return -1;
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
