/*
 * Wraps the system's file calls behind argument checks and the library's error record. The status
 * functions share one path: check the arguments, make the call, then let FillRecord build the
 * caller's record or StatFailed turn errno into a library code. Whatever depends on the appliance
 * kernel ends in MissingKernelCall, and its ENOSYS comes out as ERR_NOT_SUPPORT. The counter
 * behind temporary names is the only state kept between calls.
 */
#include "corelib/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "corelib/argument_check.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/regular_file.h"

namespace {

// The appliance kernel's extension calls: 402 sets a creation time, 406 and 407 read the
// extended status (links followed, not followed). On current kernels these numbers belong to
// other system calls of the 32-bit ABIs, so they are never issued here: the calls answer as a
// kernel without the extensions does.
int MissingKernelCall() {
    // The callers choose their error code from errno, so it has to be set here and reach them
    // unchanged.
    errno = ENOSYS;
    return -1;
}

bool IsDot(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Flags with neither selection bit select both kinds: 0 is treated as 0xC0, while 0x40 alone
// leaves directories only. A FIFO, socket or device is refused whatever the flags say.
bool IsSelected(mode_t mode, int flags) {
    int selection = flags & (KVLIB_ENUM_DIRECTORIES | KVLIB_ENUM_FILES);
    if (selection == 0) selection = KVLIB_ENUM_DIRECTORIES | KVLIB_ENUM_FILES;
    if (S_ISDIR(mode)) return (selection & KVLIB_ENUM_DIRECTORIES) != 0;
    if (S_ISREG(mode)) return (selection & KVLIB_ENUM_FILES) != 0;
    return false;
}

// Ordered by seconds first and nanoseconds only on a tie, so {5, 900} comes before {6, 0}.
// FillRecord needs this order for std::min.
struct Time {
    std::int64_t sec;
    std::int64_t nsec;
    bool operator<(const Time& other) const {
        return sec != other.sec ? sec < other.sec : nsec < other.nsec;
    }
};

// Copies a status into the record with the nanosecond parts of its times and the creation time
// (0 from the standard calls, which know none).
void FillRecord(const struct stat64& status, Time creation, int flags, KIVOSTAT* record) {
    *record = {};
    record->st = status;
    record->ctimeNsec = status.st_ctim.tv_nsec;
    record->mtimeNsec = status.st_mtim.tv_nsec;
    record->atimeNsec = status.st_atim.tv_nsec;
    record->crtime = creation.sec;
    record->crtimeNsec = creation.nsec;
    // Both 0 and -1 count as "no creation time". The standard calls pass an empty creation time,
    // so with the flag set they take this branch. Access at 300, modification at 100 and change at
    // 200 seconds give a creation time of 100.
    if ((flags & KIVOST_FILL_CRTIME) != 0 && (record->crtime == 0 || record->crtime == -1)) {
        const Time earliest = std::min({Time{status.st_atim.tv_sec, status.st_atim.tv_nsec},
                                        Time{status.st_mtim.tv_sec, status.st_mtim.tv_nsec},
                                        Time{status.st_ctim.tv_sec, status.st_ctim.tv_nsec}});
        record->crtime = earliest.sec;
        record->crtimeNsec = earliest.nsec;
    }
}

// Records why a status call failed: the missing kernel extension, or a failed read.
int StatFailed(int line) {
    // Must run directly after the failed call, while errno still belongs to it. The line comes
    // from the caller, so the record points at the status call and not at this helper.
    const int code = errno == ENOSYS ? ERR_NOT_SUPPORT : ERR_READ_FAILED;
    KVLIBCErrorSetAt(code, KIVO_MODULE, line);
    return -1;
}

// Takes the error as an argument because the caller may have logged in between, which can change
// errno.
int UTimeFailed(int error, int line) {
    const int code =
        error == EPERM || error == EACCES || error == ENOSYS ? ERR_NOT_SUPPORT : ERR_SYS_UNKNOWN;
    KVLIBCErrorSetAt(code, KIVO_MODULE, line);
    return -1;
}

// The extended status of a path with its creation time.
int ExtendedStatCall(const char* /*path*/, bool /*followLinks*/, struct stat64* /*status*/,
                     Time* /*creation*/) {
    // Leaves status and creation untouched; the callers return before they would use them.
    return MissingKernelCall();
}

// Goes up with each name tried, also when the name then does not fit the buffer.
int gTmpNameCounter = 0;

}  // namespace

int KIVOUtime(const char* /*szPath*/, const struct timespec* /*pTime*/) {
    return MissingKernelCall();
}

int KVLIBCFileTouch(const char* szPath) {
    if (szPath == nullptr) {
        KIVO_LOG_ERR("%s:%d Bad parameters");
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // The test follows links, so a link to a regular file counts as present. Such a file keeps its
    // content and its times; nothing is updated.
    if (KVLIBCFileExist(szPath) == 1) return 0;
    // Nothing is created through a symbolic link left at the name, and a FIFO or device there
    // is neither waited on nor taken for the file.
    const kivo::Fd fd =
        kivo::OpenRegularFile(szPath, O_WRONLY | O_CREAT | O_TRUNC, kivo::LinkPolicy::kRefuse);
    if (!fd) {
        KIVO_LOG_ERR("%s:%d file exist: %s, errno=%s", szPath, std::strerror(errno));
        return -1;
    }
    return 0;
}

int KVLIBCFileCheckDir(const char* szPath) {
    // The root "/" is refused too, being one character long, whereas "/a" passes. Only this branch
    // records an error; a path that is missing or no directory just gives 0.
    if (szPath == nullptr || std::strlen(szPath) <= 1 || szPath[0] != '/') {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        KIVO_LOG_ERR("%s:%d Parameters error. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return 0;
    }
    struct stat status {};
    return stat(szPath, &status) == 0 && S_ISDIR(status.st_mode) ? 1 : 0;
}

// The result counts what the list held before as well: two items plus three matching entries
// return 5. Names already added stay on the list when a later push fails.
int KVLIBCFileEnumDir(const char* szDir, const char* szPattern, KVLIBSZLIST** ppList, int flags) {
    if (szDir == nullptr || ppList == nullptr || *ppList == nullptr || flags < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::Dir dir(opendir(szDir));
    if (!dir) {
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    std::string path;
    while (const dirent* entry = readdir(dir.get())) {
        if (IsDot(entry->d_name)) continue;
        path.assign(szDir).append("/").append(entry->d_name);
        struct stat status {};
        // A link is judged by its target. An entry that cannot be examined, such as a dangling
        // link, is skipped and does not fail the listing.
        if (stat(path.c_str(), &status) != 0 || !IsSelected(status.st_mode, flags)) continue;
        // The selection bits travel along with the pattern bits. A name that KVLIBCFileLineMatch
        // takes for a comment line matches no pattern.
        if (szPattern != nullptr && KVLIBCFileLineMatch(entry->d_name, szPattern, flags) != 1) {
            continue;
        }
        if (KVLIBCSzListPush(ppList, entry->d_name) < 0) return -1;
    }
    return static_cast<int>((*ppList)->nItem);
}

int KVLIBCFileTmpName(const char* szPrefix, char* szBuf, int cbBuf) {
    if (szPrefix == nullptr || szBuf == nullptr || cbBuf < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
    const int serial = gTmpNameCounter++;
    const int length = std::snprintf(szBuf, static_cast<size_t>(cbBuf), "%s%d-%d", szPrefix,
                                     static_cast<int>(getpid()), serial);
    // snprintf returns the length without the NUL, so a length equal to cbBuf is already too long.
    // Prefix "/tmp/a", process 123 and serial 0 give "/tmp/a123-0", 11 characters, which needs a
    // buffer of 12.
    if (length < 0 || length >= cbBuf) {
        // A cut name could belong to another file, so none is handed out; a buffer of size 0 has
        // no byte to clear.
        if (cbBuf > 0) szBuf[0] = '\0';
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    return length;
}

FILE* KVLIBCFileTempfileOpen(char* szTemplate) {
    if (szTemplate == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    kivo::Fd fd(mkostemp(szTemplate, O_CLOEXEC));
    if (!fd) {
        return KIVO_ERROR(ERR_OPEN_FAILED), nullptr;
    }
    // The stream takes over the descriptor only on success, and it is then released so that it is
    // not closed twice. On failure both the descriptor and the file just created have to be
    // removed here.
    FILE* stream = fdopen(fd.get(), "w");
    if (stream == nullptr) {
        fd.Reset();
        unlink(szTemplate);
        return KIVO_ERROR(ERR_OPEN_FAILED), nullptr;
    }
    (void)fd.release();
    return stream;
}

int KVLIBCFileRemove(const char* szPath) {
    if (szPath == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // A failure of the call itself is told by -1 and errno alone; only a null path reaches the
    // error record. Rename and unlink below behave the same.
    return std::remove(szPath);
}

int KVLIBCFileRename(const char* szOldPath, const char* szNewPath) {
    if (szOldPath == nullptr || szNewPath == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    return std::rename(szOldPath, szNewPath);
}

int KVLIBCFileUnlink(const char* szPath) {
    if (szPath == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    return unlink(szPath);
}

int KVLIBCFileStat(const char* szFilePath, int flags, KIVOSTAT* pSt) {
    // Each condition is one that must hold. A caseless lookup is refused because the standard call
    // cannot do it.
    if (KIVO_BAD_ARGUMENT(nullptr != szFilePath, "((void *)0) != szFilePath") ||
        KIVO_BAD_ARGUMENT(nullptr != pSt, "((void *)0) != pSt") ||
        KIVO_BAD_ARGUMENT(!(flags & KIVOST_IS_CASELESS), "!(flags & KIVOST_IS_CASELESS)")) {
        return -1;
    }
    struct stat64 status {};
    if (stat64(szFilePath, &status) != 0) return StatFailed(__LINE__);
    FillRecord(status, {}, flags, pSt);
    return 0;
}

int KVLIBCFileLStat(const char* szFilePath, int flags, KIVOSTAT* pSt) {
    if (KIVO_BAD_ARGUMENT(nullptr != szFilePath, "((void *)0) != szFilePath") ||
        KIVO_BAD_ARGUMENT(nullptr != pSt, "((void *)0) != pSt") ||
        KIVO_BAD_ARGUMENT(!(flags & KIVOST_IS_CASELESS), "!(flags & KIVOST_IS_CASELESS)")) {
        return -1;
    }
    struct stat64 status {};
    // Describes a link itself, so a dangling link still has a status here.
    if (lstat64(szFilePath, &status) != 0) return StatFailed(__LINE__);
    FillRecord(status, {}, flags, pSt);
    return 0;
}

// No name is looked up, so the caseless flag is not checked.
int KVLIBCFileFStat(int fd, int flags, KIVOSTAT* pSt) {
    if (KIVO_BAD_ARGUMENT(0 <= fd, "0 <= fd") || KIVO_BAD_ARGUMENT(nullptr != pSt, "NULL != pSt")) {
        return -1;
    }
    struct stat64 status {};
    if (fstat64(fd, &status) != 0) return StatFailed(__LINE__);
    FillRecord(status, {}, flags, pSt);
    return 0;
}

int KVLIBCFileExtStat(const char* szFilePath, int flags, KIVOSTAT* pSt) {
    if (KIVO_BAD_ARGUMENT(nullptr != szFilePath, "((void *)0) != szFilePath") ||
        KIVO_BAD_ARGUMENT(nullptr != pSt, "NULL != pSt")) {
        return -1;
    }
    struct stat64 status {};
    Time creation{};
    // With valid arguments this ends in ERR_NOT_SUPPORT and the caller's record is not written.
    // The caseless flag passes the checks here.
    if (ExtendedStatCall(szFilePath, true, &status, &creation) != 0) return StatFailed(__LINE__);
    FillRecord(status, creation, flags, pSt);
    return 0;
}

int KVLIBCFileExtLStat(const char* szFilePath, int flags, KIVOSTAT* pSt) {
    if (KIVO_BAD_ARGUMENT(nullptr != szFilePath, "((void *)0) != szFilePath") ||
        KIVO_BAD_ARGUMENT(nullptr != pSt, "NULL != pSt")) {
        return -1;
    }
    struct stat64 status {};
    Time creation{};
    if (ExtendedStatCall(szFilePath, false, &status, &creation) != 0) return StatFailed(__LINE__);
    FillRecord(status, creation, flags, pSt);
    return 0;
}

int KVLIBCFileUTime(const char* szFilePath, int flags, const KVLIBUTIMES* pTime) {
    // The times record may be missing unless the creation time is to be set, which has no "current
    // time" default.
    if (KIVO_BAD_ARGUMENT(nullptr != szFilePath, "((void *)0) != szFilePath") ||
        KIVO_BAD_ARGUMENT(!(flags & KVLIB_UTIME_CREATE) || nullptr != pTime,
                          "((void *)0) != pTime")) {
        return -1;
    }
    const bool logFailure = (flags & KVLIB_UTIME_LOG) != 0;
    if ((flags & KVLIB_UTIME_ACCESS_MODIFY) != 0) {
        utimbuf times{};
        if (pTime != nullptr) {
            times.actime = pTime->atime.tv_sec;
            times.modtime = pTime->mtime.tv_sec;
        }
        // A null argument makes utime set both times to now. Nanoseconds in the record are
        // dropped: {10, 500} is set as 10.
        if (utime(szFilePath, pTime != nullptr ? &times : nullptr) != 0) {
            // Saved before logging, which may overwrite errno.
            const int error = errno;
            if (logFailure) {
                KIVO_LOG_ERR("%s:%d failed to utime [%s], err: %s", szFilePath,
                             std::strerror(error));
            }
            return UTimeFailed(error, __LINE__);
        }
    }
    // Comes second, so when it fails, access and modification times set above stay changed.
    if ((flags & KVLIB_UTIME_CREATE) != 0) {
        const timespec creation{pTime->crtime.tv_sec, 0};
        if (KIVOUtime(szFilePath, &creation) != 0) {
            const int error = errno;
            if (logFailure) {
                KIVO_LOG_ERR("%s:%d failed to KIVOUtime [%s], err: %s", szFilePath,
                             std::strerror(error));
            }
            return UTimeFailed(error, __LINE__);
        }
    }
    return 0;
}
