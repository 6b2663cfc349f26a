// File utilities: creating a missing file, directory tests and listings, unique temporary names
// and streams, file status with nanosecond times and a creation time, and setting file times.
// Failures are reported through the error record.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "corelib/string_list.h"

// Selection and pattern bits of KVLIBCFileEnumDir. The pattern bits are those of
// KVLIBCFileLineMatch (KVLIB_FLAG_MATCH_START, KVLIB_FLAG_MATCH_END, KVLIB_FLAG_CASE_FOLD).
enum KVLIB_ENUM_DIR_FLAG : int {
    KVLIB_ENUM_DIRECTORIES = 0x40,  // subdirectories
    KVLIB_ENUM_FILES = 0x80,        // regular files (symbolic links are followed)
};

// Flags of the KVLIBCFileStat family.
enum KIVOST_FLAG : int {
    // A creation time of 0 or -1 seconds becomes the earliest of access, modification and change.
    KIVOST_FILL_CRTIME = 0x8,
    // Case-insensitive lookup: only the kernel's extended calls know it.
    KIVOST_IS_CASELESS = 1 << 28,
};

// A file status: the standard 64-bit status, the nanosecond parts of its change, modification
// and access times, and a creation time (0 when the source of the status has none).
struct KIVOSTAT {
    struct stat64 st;
    std::int64_t ctimeNsec;
    std::int64_t mtimeNsec;
    std::int64_t atimeNsec;
    std::int64_t crtime;
    std::int64_t crtimeNsec;
};

// Flags of KVLIBCFileUTime.
enum KVLIB_UTIME_FLAG : int {
    KVLIB_UTIME_ACCESS_MODIFY = 0x1,  // access and modification time
    KVLIB_UTIME_CREATE = 0x2,         // creation time (the kernel's creation-time call)
    KVLIB_UTIME_LOG = 0x2000,         // log a failed call
};

// One time of KVLIBUTIMES: seconds and nanoseconds, two 32-bit words.
struct KVLIBTIME {
    std::int32_t tv_sec;
    std::int32_t tv_nsec;
};

// The times record of KVLIBCFileUTime, in this order.
struct KVLIBUTIMES {
    KVLIBTIME atime;
    KVLIBTIME mtime;
    KVLIBTIME crtime;
};

// 0 if the path is a regular file (left untouched) or was created empty, -1.
int KVLIBCFileTouch(const char* szPath);
// 1 if the path is absolute, at least two characters long and names a directory, else 0
// (ERR_BAD_PARAMETERS for a path that is none, too short or relative).
int KVLIBCFileCheckDir(const char* szPath);
// Appends to the caller's list the names of the directory's entries (without "." and "..") whose
// kind is selected by the flags and, given a pattern, whose name matches it. The list's item
// count afterwards, or -1.
int KVLIBCFileEnumDir(const char* szDir, const char* szPattern, KVLIBSZLIST** ppList, int flags);
// Writes the prefix followed by "<pid>-<n>" (n counts the calls of the process, from 0) into the
// buffer. The length written, or -1 (ERR_BAD_PARAMETERS, also when it does not fit).
int KVLIBCFileTmpName(const char* szPrefix, char* szBuf, int cbBuf);
// Creates a unique file from a template ending in six X (replaced in place), mode 0600, and
// returns a write stream on it; none (ERR_BAD_PARAMETERS, ERR_OPEN_FAILED).
FILE* KVLIBCFileTempfileOpen(char* szTemplate);

// The standard remove (file or empty directory), rename and unlink.
int KVLIBCFileRemove(const char* szPath);
int KVLIBCFileRename(const char* szOldPath, const char* szNewPath);
int KVLIBCFileUnlink(const char* szPath);

// File status, links followed. 0, or -1 (ERR_BAD_PARAMETERS, ERR_READ_FAILED).
int KVLIBCFileStat(const char* szFilePath, int flags, KIVOSTAT* pSt);
// File status, links not followed.
int KVLIBCFileLStat(const char* szFilePath, int flags, KIVOSTAT* pSt);
// File status of an open descriptor.
int KVLIBCFileFStat(int fd, int flags, KIVOSTAT* pSt);
// File status through the appliance kernel's extended lookup (links followed, or not). A kernel
// without the call answers ERR_NOT_SUPPORT.
int KVLIBCFileExtStat(const char* szFilePath, int flags, KIVOSTAT* pSt);
int KVLIBCFileExtLStat(const char* szFilePath, int flags, KIVOSTAT* pSt);

// Sets access and modification time (whole seconds; the current time without a record) and/or
// the creation time. 0, or -1 (ERR_NOT_SUPPORT when not permitted or not available,
// ERR_SYS_UNKNOWN otherwise).
int KVLIBCFileUTime(const char* szFilePath, int flags, const KVLIBUTIMES* pTime);

// The appliance kernel's creation-time call: sets the creation time of a path. -1 with errno
// ENOSYS on a kernel without it.
int KIVOUtime(const char* szPath, const struct timespec* pTime);
