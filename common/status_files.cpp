#include "common/status_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"

namespace {

constexpr int kLockAttempts = 21;
constexpr useconds_t kLockRetryPauseUs = 337;

// Opens a status file for writing at its head. The files live in the world-writable /tmp and
// are written by root, so a symbolic link planted under the name is never followed.
kivo::Fd OpenStatusFile(const char* path) {
    kivo::Fd fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
        fd.Reset(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        // Someone created it in between: use theirs, as any other existing file.
        if (!fd && errno == EEXIST) fd.Reset(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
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
    struct stat status {};
    if (stat(kUpdateLogPath, &status) != 0) return;
    if (status.st_size > kUpdateLogLimit) KVLIBCErrorLogClear(kUpdateLogPath);
}

void UPDTLog(const char* szText) {
    if (szText == nullptr) return;
    try {
        const std::time_t now = std::time(nullptr);
        std::tm local {};
        const bool haveTime = now != static_cast<std::time_t>(-1) &&
                              localtime_r(&now, &local) != nullptr;
        const std::string line = kivo::UpdateLogLine(haveTime ? &local : nullptr, szText);
        KVLIBCErrorLogSet(kUpdateLogPath, line.c_str());
    } catch (const std::bad_alloc&) {
        // No room for the line: the log loses it, the update goes on.
    }
}

int UPDTWriteStatusFile(const char* szPath, const char* szText) {
    if (szPath == nullptr || szText == nullptr) return -1;
    kivo::Fd fd = OpenStatusFile(szPath);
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
    return KVLIBCFileSetKeyValue(kMessagePath, kMessageKey, szText, kKeyValueQuotedFormat);
}
