#include "corelib/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <vector>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"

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

bool IsExistingDirectory(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates a missing lock file empty. An existing file is never truncated, and nothing is created
// through a symbolic link planted at the name.
bool CreateLockFile(const char* path) {
    struct stat status {};
    if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) return true;
    kivo::Fd fd(
        open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) return false;
    return fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode);
}

// Opens a lock file for reading: a regular file only, never through a symbolic link, and closed
// on exec so that a started program does not keep the lock.
FILE* OpenLockFile(const char* path) {
    kivo::Fd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return nullptr;
    struct stat status {};
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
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
    if (!IsExistingDirectory(kLockDirectory)) {
        if (mkdir(kLockDirectory, 0700) != 0 || chmod(kLockDirectory, 0755) != 0) {
            return KIVO_ERROR(ERR_CREATE_FAILED), -1;
        }
    }
    for (size_t i = 0; i < kLockNames.size(); ++i) {
        if (!CreateLockFile(kLockNames[i].szFile)) {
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
