// Named file locks: a fixed table of advisory whole-file locks (flock) on empty files under
// /tmp/lock, taken around the read-modify-rename edits of shared settings files so that two
// editors never interleave.
//
// A request word is the OR of the wanted lock identifiers and one lock operation in its low four
// bits (the flock values: 1 shared, 2 exclusive, 4 do not block, 8 unlock). Holds nest inside one
// process; a shared hold is never upgraded to an exclusive one in place.
#pragma once

#include <cstdio>

// Lock identifiers: one bit each. Bits 0x1 to 0x8 are the operation of a request word.
enum KVLIB_LOCK_ID : unsigned int {
    LOCK_ID_KIVOINFO = 1U << 11,
    LOCK_ID_PW = 1U << 4,
    LOCK_ID_GR = 1U << 5,
    LOCK_ID_RC = 1U << 7,
    LOCK_ID_HOST = 1U << 8,
    LOCK_ID_SMB = 1U << 6,
    LOCK_ID_EXPORTS = 1U << 9,
    LOCK_ID_NW = 1U << 10,
    LOCK_ID_APPLE = 1U << 12,
    LOCK_ID_SNMP = 1U << 13,
    LOCK_ID_WIN = 1U << 14,
    LOCK_ID_TAPEBKP = 1U << 15,
    LOCK_ID_CONNECT = 1U << 16,
    LOCK_ID_USBIDMAP = 1U << 17,
    LOCK_ID_DUSERUID = 1U << 18,
    LOCK_ID_DUSERGID = 1U << 19,
    LOCK_ID_FSTAB = 1U << 20,
    LOCK_ID_HOTSWAP = 1U << 21,
    LOCK_ID_SPACE = 1U << 22,
    LOCK_ID_TTYS1 = 1U << 23,
    LOCK_ID_SRVMGR = 1U << 24,
    LOCK_ID_KIVOMOUNT = 1U << 25,
    LOCK_ID_LUNBKPTASK = 1U << 26,
    LOCK_ID_LUNBKP_ENV = 1U << 27,
    LOCK_ID_PKG = 1U << 28,
    LOCK_ID_FTP_CURRLOG = 1U << 29,
    LOCK_ID_SSHD_REFERNCE = 1U << 30,
    LOCK_ID_SFTP_CURRLOG = 1U << 31,
};

// The operation part of a request word.
inline constexpr unsigned int kLockOperationMask = 0xF;

// The directory of the lock files.
inline constexpr char kLockDirectory[] = "/tmp/lock";

// One named lock of the process's table.
struct KVLIBLOCK {
    FILE* pfFile;         // the lock file while this process holds the lock, else none
    const char* szFile;   // path of the lock file
    unsigned int idFile;  // the lock's identifier; 0 ends the table
    int cLock;            // nesting count of this process's holds
    int type;             // the operation the lock was taken with
};

// Takes every lock of the request, retrying every 50 ms for up to timeout seconds (0: one
// attempt; negative: none). 0 when all are held, -1 (ERR_LOCK_FAILED) otherwise; nothing of a
// failed request stays held.
int KVLIBCFileLock(unsigned int request, int timeout);
// Releases one hold of every held lock in the mask (operation bits ignored). 0, or -1
// (ERR_UNLOCK_FAILED when the operating system refuses the unlock).
int KVLIBCFileUnlock(unsigned int mask);
// Creates /tmp/lock (0755) and the missing lock files. 0, or -1.
int KVLIBCFileLockCheckDir();
// Forgets every hold without unlocking: for a freshly forked child, whose parent still holds the
// locks through the shared open files. 0, or -1 if a close failed.
int KVLIBCFileLockCloseAll();
// Sets a key of /etc/kivoinfo.conf under its named lock. 0, or -1.
int KVLIBCINFOSetKeyValue(const char* szKey, const char* szValue);

// The table entry of an identifier, or none; for inspection (tests, diagnostics).
const KVLIBLOCK* KVLIBIFileLockEntry(unsigned int idFile);

namespace kivo {

// Holds the locks of one request for the length of a scope.
class NamedLock {
  public:
    NamedLock(unsigned int request, int timeout)
        : mask_(request & ~kLockOperationMask), held_(KVLIBCFileLock(request, timeout) == 0) {}
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    ~NamedLock() { (void)Release(); }

    [[nodiscard]] bool Held() const { return held_; }
    // Releases early; the result of KVLIBCFileUnlock, or 0 when nothing is held.
    [[nodiscard]] int Release() {
        if (!held_) return 0;
        held_ = false;
        return KVLIBCFileUnlock(mask_);
    }

  private:
    unsigned int mask_;
    bool held_;
};

}  // namespace kivo
