#include "corelib/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"

namespace {

struct LockName {
    unsigned int idFile;
    const char* szFile;
};

// The named locks in their fixed order, which is also the order one request takes them in, so
// that two programs asking for overlapping sets never deadlock each other.
constexpr auto kLockNames = std::to_array<LockName>({
    {LOCK_ID_KIVOINFO, "/tmp/lock/lock_kivoinfo"},
    {LOCK_ID_PW, "/tmp/lock/lock_pw"},
    {LOCK_ID_GR, "/tmp/lock/lock_gr"},
    {LOCK_ID_RC, "/tmp/lock/lock_rc"},
    {LOCK_ID_HOST, "/tmp/lock/lock_host"},
    {LOCK_ID_SMB, "/tmp/lock/lock_smb"},
    {LOCK_ID_EXPORTS, "/tmp/lock/lock_exports"},
    {LOCK_ID_NW, "/tmp/lock/lock_nw"},
    {LOCK_ID_APPLE, "/tmp/lock/lock_apple"},
    {LOCK_ID_SNMP, "/tmp/lock/lock_snmp"},
    {LOCK_ID_WIN, "/tmp/lock/lock_win"},
    {LOCK_ID_TAPEBKP, "/tmp/lock/lock_tapebkp"},
    {LOCK_ID_CONNECT, "/tmp/lock/lock_connect"},
    {LOCK_ID_USBIDMAP, "/tmp/lock/lock_usbidmap"},
    {LOCK_ID_DUSERUID, "/tmp/lock/lock_duseruid"},
    {LOCK_ID_DUSERGID, "/tmp/lock/lock_dusergid"},
    {LOCK_ID_FSTAB, "/tmp/lock/lock_fstab"},
    {LOCK_ID_HOTSWAP, "/tmp/lock/lock_hotswap"},
    {LOCK_ID_SPACE, "/tmp/lock/lock_space"},
    {LOCK_ID_TTYS1, "/tmp/lock/lock_ttys1"},
    {LOCK_ID_SRVMGR, "/tmp/lock/lock_srvmgr"},
    {LOCK_ID_KIVOMOUNT, "/tmp/lock/lock_kivomount"},
    {LOCK_ID_LUNBKPTASK, "/tmp/lock/lock_lunbkptask"},
    {LOCK_ID_LUNBKP_ENV, "/tmp/lock/lock_lunbkp_env"},
    {LOCK_ID_PKG, "/tmp/lock/lock_pkg"},
    {LOCK_ID_FTP_CURRLOG, "/tmp/lock/lock_ftp_currlog"},
    {LOCK_ID_SSHD_REFERNCE, "/tmp/lock/lock_sshd_refernce"},
    {LOCK_ID_SFTP_CURRLOG, "/tmp/lock/lock_sftp_currlog"},
});

constexpr std::array<KVLIBLOCK, kLockNames.size() + 1> BuildLockTable() {
    std::array<KVLIBLOCK, kLockNames.size() + 1> table{};
    for (size_t i = 0; i < kLockNames.size(); ++i) {
        table[i] = {nullptr, kLockNames[i].szFile, kLockNames[i].idFile, 0, 0};
    }
    table[kLockNames.size()] = {nullptr, nullptr, 0, 0, 0};
    return table;
}

// The process's holds. Plain global state: the callers are single-threaded.
std::array<KVLIBLOCK, kLockNames.size() + 1> gLockTable = BuildLockTable();

constexpr int kExclusiveNoBlock = LOCK_EX | LOCK_NB;
constexpr int kAttemptIntervalMs = 50;
// The budget counts in units of 10 ms.
constexpr int kUnitsPerSecond = 100;
constexpr int kUnitsPerAttempt = kAttemptIntervalMs / 10;

bool Held(const KVLIBLOCK& entry) {
    return entry.pfFile != nullptr;
}

// A hold taken shared cannot serve a request for an exclusive lock.
bool IsRefusedUpgrade(int heldType, int requested) {
    return (heldType & LOCK_SH) != 0 && (requested & LOCK_EX) != 0;
}

// The lock directory and the lock files may belong to root, or to the user this process runs as
// (a process that is not root uses the files root made). Anyone else could swap or remove the
// lock files under a holder.
bool TrustedOwner(uid_t owner) {
    return owner == 0 || owner == geteuid();
}

// A lock file as it must be: a regular file of a trusted owner with one link. A symbolic or hard
// link would make the lock (and a creation) act on some other file; a FIFO or device is no lock
// file at all.
bool IsPlainLockFile(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1 && TrustedOwner(status.st_uid);
}

constexpr int kLockFileCreation =
    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Makes /tmp/lock a real directory of a trusted owner: created when missing (0700, then 0755);
// a symbolic link, file or FIFO at the name is removed and replaced (/tmp is world-writable:
// anyone can plant one there, and root would create the lock files wherever it points); a
// directory of another user is refused, since its owner could swap the lock files. The
// directory is opened for the lock files' checks. 0, or -1 with the error recorded.
int OpenLockDirectory(kivo::Fd& directory) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat status {};
        if (lstat(kLockDirectory, &status) != 0) {
            if (errno != ENOENT) break;
            if (mkdir(kLockDirectory, 0700) != 0) {
                if (errno == EEXIST) continue;
                break;
            }
            if (chmod(kLockDirectory, 0755) != 0) break;
            continue;
        }
        if (!S_ISDIR(status.st_mode)) {
            KIVO_LOG_ERR("%s:%d %s is not a directory (mode 0%o): replaced", kLockDirectory,
                         static_cast<unsigned>(status.st_mode));
            if (unlink(kLockDirectory) != 0 && errno != ENOENT) break;
            continue;
        }
        if (!TrustedOwner(status.st_uid)) {
            KIVO_LOG_ERR("%s:%d %s belongs to user %u: refused", kLockDirectory,
                         static_cast<unsigned>(status.st_uid));
            break;
        }
        directory = kivo::Fd(open(kLockDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        // The directory opened must be the one just checked.
        if (directory && fstat(directory.get(), &opened) == 0 && opened.st_dev == status.st_dev &&
            opened.st_ino == status.st_ino) {
            return 0;
        }
        directory = kivo::Fd();
    }
    return KIVO_ERROR(ERR_CREATE_FAILED), -1;
}

// Replaces a lock file that is not plain. Two processes repairing the same name must not both
// replace it (the second would remove the file the first already locks), so the repair runs
// under a non-blocking lock of the directory itself and checks again under it; when another
// process holds that lock, nothing is done now. True when a plain lock file is in place.
bool ReplaceLockFile(int directory, const char* name) {
    if (flock(directory, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat status {};
    bool plain = false;
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && IsPlainLockFile(status)) {
        plain = true;
    } else if (unlinkat(directory, name, 0) == 0 || errno == ENOENT) {
        KIVO_LOG_ERR("%s:%d %s/%s was no plain lock file: replaced", kLockDirectory, name);
        plain = kivo::Fd(openat(directory, name, kLockFileCreation, 0666)).get() >= 0;
    }
    (void)flock(directory, LOCK_UN);
    return plain;
}

// Creates a missing lock file empty and replaces one that is not plain. An existing plain file
// is never truncated, and nothing is created or written through a link planted at the name.
bool EnsureLockFile(int directory, const char* path) {
    const char* name = std::strrchr(path, '/') + 1;
    struct stat status {};
    if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        if (kivo::Fd(openat(directory, name, kLockFileCreation, 0666))) return true;
        if (errno != EEXIST) return false;
        if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    }
    if (IsPlainLockFile(status)) return true;
    // A directory cannot be replaced without deleting what it holds: refused.
    if (S_ISDIR(status.st_mode)) return false;
    return ReplaceLockFile(directory, name);
}

// Opens a lock file for reading: a plain lock file only, never through a link, and closed on
// exec so that a started program does not keep the lock.
FILE* OpenLockFile(const char* path) {
    kivo::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return nullptr;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !IsPlainLockFile(status)) return nullptr;
    FILE* stream = fdopen(fd.get(), "r");
    if (stream != nullptr) (void)fd.release();
    return stream;
}

// Closes an entry's stream and marks it not held. 0, or -1 if the close failed.
int Forget(KVLIBLOCK& entry) {
    const int closed = std::fclose(entry.pfFile);
    entry.pfFile = nullptr;
    entry.cLock = 0;
    entry.type = 0;
    return closed == 0 ? 0 : -1;
}

// Gives back one hold of a held entry; the last one unlocks and closes the file.
int ReleaseOne(KVLIBLOCK& entry) {
    if (entry.cLock > 1) {
        --entry.cLock;
        return 0;
    }
    int result = 0;
    if (flock(fileno(entry.pfFile), LOCK_UN) != 0) {
        KIVO_ERROR(ERR_UNLOCK_FAILED);
        result = -1;
    }
    if (Forget(entry) != 0) result = -1;
    return result;
}

void ReleaseAll(const std::vector<KVLIBLOCK*>& touched) {
    for (KVLIBLOCK* entry : touched) (void)ReleaseOne(*entry);
}

enum class Attempt { kAllHeld, kRetry, kRefused };

// One walk over the table. Whatever it could not complete is given back before it returns, so
// between attempts nothing of the request is held (and earlier holds have their counts back).
Attempt TryOnce(unsigned int wanted, int operation) {
    std::vector<KVLIBLOCK*> touched;
    unsigned int held = 0;
    for (size_t i = 0; i < kLockNames.size(); ++i) {
        KVLIBLOCK& entry = gLockTable[i];
        if ((entry.idFile & wanted) == 0) continue;
        if (Held(entry)) {
            ++entry.cLock;
            touched.push_back(&entry);
            held |= entry.idFile;
            if (IsRefusedUpgrade(entry.type, operation)) {
                ReleaseAll(touched);
                return Attempt::kRefused;
            }
            continue;
        }
        entry.pfFile = OpenLockFile(entry.szFile);
        if (entry.pfFile == nullptr) continue;
        entry.cLock = 1;
        if (flock(fileno(entry.pfFile), operation) != 0) {
            (void)Forget(entry);
            ReleaseAll(touched);
            return Attempt::kRetry;
        }
        entry.type = operation;
        touched.push_back(&entry);
        held |= entry.idFile;
    }
    if (held == wanted) return Attempt::kAllHeld;
    ReleaseAll(touched);
    return Attempt::kRetry;
}

void SleepMilliseconds(int milliseconds) {
    timespec delay{0, milliseconds * 1000L * 1000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

}  // namespace

int KVLIBCFileLockCheckDir() {
    kivo::Fd directory;
    if (OpenLockDirectory(directory) != 0) return -1;
    for (size_t i = 0; i < kLockNames.size(); ++i) {
        if (!EnsureLockFile(directory.get(), kLockNames[i].szFile)) {
            return KIVO_ERROR(ERR_OPEN_FAILED), -1;
        }
    }
    return 0;
}

int KVLIBCFileLock(unsigned int request, int timeout) {
    if (KVLIBCFileLockCheckDir() != 0) return -1;
    const int operation = static_cast<int>(request & kLockOperationMask);
    const unsigned int wanted = request & ~kLockOperationMask;
    const long budget = static_cast<long>(timeout) * kUnitsPerSecond;
    for (long elapsed = 0; elapsed <= budget; elapsed += kUnitsPerAttempt) {
        const Attempt attempt = TryOnce(wanted, operation);
        if (attempt == Attempt::kAllHeld) return 0;
        if (attempt == Attempt::kRefused || timeout == 0) break;
        SleepMilliseconds(kAttemptIntervalMs);
    }
    return KIVO_ERROR(ERR_LOCK_FAILED), -1;
}

int KVLIBCFileUnlock(unsigned int mask) {
    const unsigned int ids = mask & ~kLockOperationMask;
    int result = 0;
    for (size_t i = 0; i < kLockNames.size(); ++i) {
        KVLIBLOCK& entry = gLockTable[i];
        if (!Held(entry) || (entry.idFile & ids) == 0) continue;
        if (ReleaseOne(entry) != 0) result = -1;
    }
    return result;
}

int KVLIBCFileLockCloseAll() {
    int result = 0;
    for (size_t i = 0; i < kLockNames.size(); ++i) {
        KVLIBLOCK& entry = gLockTable[i];
        entry.cLock = 0;
        if (Held(entry) && Forget(entry) != 0) result = -1;
    }
    return result;
}

int KVLIBCINFOSetKeyValue(const char* szKey, const char* szValue) {
    if (szKey == nullptr || szValue == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (KVLIBCFileLock(LOCK_ID_KIVOINFO | kExclusiveNoBlock, 5) != 0) return -1;
    const int set =
        KVLIBCFileSetKeyValue("/etc/kivoinfo.conf", szKey, szValue, kKeyValueQuotedFormat);
    const int unlocked = KVLIBCFileUnlock(LOCK_ID_KIVOINFO);
    return set < 0 || unlocked != 0 ? -1 : 0;
}

const KVLIBLOCK* KVLIBIFileLockEntry(unsigned int idFile) {
    for (const KVLIBLOCK& entry : gLockTable) {
        if (entry.idFile == idFile && idFile != 0) return &entry;
    }
    return nullptr;
}
