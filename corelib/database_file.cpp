#include "corelib/database_file.h"

#include <db_185.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "corelib/argument_check.h"
#include "corelib/byte_cipher.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/log.h"
#include "corelib/string_util.h"
#include "corelib/unicode.h"

namespace {

// Keeps room reserved on the file system for every page the access method may still write
// (database_file.h). Two ends are tracked: `bound_`, beyond which the database has certainly not
// placed a page, and `reserved_`, up to which the file's blocks are allocated. Each put moves
// the bound by the most it may add; when the bound would pass the reservation, the reservation
// is extended. The bound is tightened against the real file now and then: pages not yet written
// to the file sit in the access method's cache, so none lies beyond the file's end plus the
// cache's size.
class SpaceReservation {
  public:
    void Start(int fd) {
        struct stat status {};
        if (fstat(fd, &status) != 0) {
            enabled_ = false;
            return;
        }
        bound_ = reserved_ = status.st_size;
        pageSize_ = PageSizeOf(fd);
    }
    // Makes room for a put of these lengths. 0, or an errno (ENOSPC when there is no room).
    int Reserve(int fd, size_t cbKey, size_t cbValue) {
        if (!enabled_) return 0;
        const off_t most = MostAdded(cbKey, cbValue);
        if (bound_ + most > reserved_) {
            struct stat status {};
            if (fstat(fd, &status) != 0) return errno;
            bound_ = std::min(bound_, status.st_size + kUnwrittenBound);
            const off_t needed = bound_ + most;
            if (needed > reserved_) {
                const int err = Extend(fd, needed);
                if (err != 0) return err;
            }
        }
        bound_ += most;
        return 0;
    }
    // Gives back the reserved room beyond the end of the file (after the database is closed).
    void Release(int fd) const {
        struct stat status {};
        if (!enabled_ || fstat(fd, &status) != 0 || reserved_ <= status.st_size) return;
        (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, status.st_size,
                        reserved_ - status.st_size);
    }
    [[nodiscard]] bool Enabled() const { return enabled_; }
    void Disable() { enabled_ = false; }

  private:
    // The access method's pages are at most 64 KiB.
    static constexpr off_t kLargestPage = 64 << 10;
    // A put stores key and value (a long value on overflow pages) on pages at least half full,
    // and may split one page on each level of the tree and add a root: a tree of eight levels
    // holds far more records than a cache ever does.
    static constexpr off_t kSplitPages = 8;
    // Pages the access method holds without having written them: its cache (256 KiB by default),
    // with a wide margin.
    static constexpr off_t kUnwrittenBound = 1 << 20;
    // Reserved ahead of need, so most puts find their room already there.
    static constexpr off_t kAhead = 1 << 20;

    [[nodiscard]] off_t MostAdded(size_t cbKey, size_t cbValue) const {
        return static_cast<off_t>(2 * (cbKey + cbValue)) + kSplitPages * pageSize_;
    }
    // The page size recorded in the file's first (meta) page, in either byte order; the largest
    // page size when the file does not say.
    static off_t PageSizeOf(int fd) {
        constexpr std::uint32_t kBtreeMagic = 0x053162;
        std::array<std::uint8_t, 24> meta{};
        if (pread(fd, meta.data(), meta.size(), 0) != static_cast<ssize_t>(meta.size())) {
            return kLargestPage;
        }
        std::uint32_t magic = 0;
        std::uint32_t size = 0;
        std::memcpy(&magic, meta.data() + 12, sizeof magic);
        std::memcpy(&size, meta.data() + 20, sizeof size);
        if (magic != kBtreeMagic) {
            if (__builtin_bswap32(magic) != kBtreeMagic) return kLargestPage;
            size = __builtin_bswap32(size);
        }
        const bool valid = size >= 512 && size <= kLargestPage && (size & (size - 1)) == 0;
        return valid ? static_cast<off_t>(size) : kLargestPage;
    }
    int Extend(int fd, off_t needed) {
        for (const off_t end : {needed + kAhead, needed}) {
            if (fallocate(fd, FALLOC_FL_KEEP_SIZE, reserved_, end - reserved_) == 0) {
                reserved_ = end;
                return 0;
            }
            if (errno == EOPNOTSUPP || errno == ENOSYS) {
                // A file system without reservations: puts go ahead as they would without us.
                enabled_ = false;
                return 0;
            }
            if (errno != ENOSPC && errno != EDQUOT) return errno;
        }
        return ENOSPC;
    }

    bool enabled_ = true;
    off_t pageSize_ = kLargestPage;
    off_t bound_ = 0;
    off_t reserved_ = 0;
};

// What the handle keeps beside its two public fields.
struct BdbHandle : KIVOBDB {
    DB* db() const { return static_cast<DB*>(pDBPrivate); }
    SpaceReservation reservation;
    // The enciphered value of the put under way; kept between puts to spare an allocation.
    std::vector<std::uint8_t> scratch;
};

BdbHandle* HandleOf(KIVOBDB* pDb) {
    return static_cast<BdbHandle*>(pDb);
}

bool IsBookkeepingKey(const void* pKey, size_t cbKey) {
    return cbKey > 0 && *static_cast<const char*>(pKey) == '#';
}

DBT Dbt(const void* data, size_t size) {
    DBT dbt{};
    dbt.data = const_cast<void*>(data);
    dbt.size = size;
    return dbt;
}

const char* ErrnoText(int err) {
    return std::strerror(err);
}

// The codes of a failed read, write and delete of the access method; the errno is logged by
// the caller first.
int ReadFailureCode(int err) {
    if (err == EIO) return ERR_DISK_IO_FAILED;
    if (err == EINTR) return ERR_INTERRUPTED;
    return ERR_BDB_GET_FAILED;
}

int WriteFailureCode(int err, int otherwise) {
    if (err == EIO) return ERR_DISK_IO_FAILED;
    if (err == EINTR) return ERR_INTERRUPTED;
    if (err == ENOSPC) return ERR_NOT_ENOUGH_SPACE;
    return otherwise;
}

// Makes the caller's buffer hold cbNeed bytes. False (logged, recorded) when memory runs out.
bool GrowBuffer(void** ppBuffer, size_t* pcbBuffer, size_t cbNeed) {
    // A buffer of at least one byte, so that an empty record still has a buffer.
    if (KVLIBCCheckAndRealloc(ppBuffer, pcbBuffer, std::max<size_t>(cbNeed, 1)) != 0) {
        KIVO_LOG_ERR("%s:%d KVLIBCCheckAndRealloc failed. kivoerr=0x%04X",
                     static_cast<unsigned>(KVLIBCErrorCode()));
        return false;
    }
    return true;
}

// Copies a stored value, deciphered, into the caller's buffer.
bool TakeValue(const DBT& stored, void** ppValue, size_t* pcbValue) {
    if (!GrowBuffer(ppValue, pcbValue, stored.size)) return false;
    kivo::BufCrypt(kivo::CacheCipherTables(),
                   {static_cast<const std::uint8_t*>(stored.data), stored.size},
                   {static_cast<std::uint8_t*>(*ppValue), stored.size});
    *pcbValue = stored.size;
    return true;
}

bool TakeKey(const DBT& stored, void** ppKey, size_t* pcbKey) {
    if (!GrowBuffer(ppKey, pcbKey, stored.size)) return false;
    if (stored.size > 0) std::memcpy(*ppKey, stored.data, stored.size);
    *pcbKey = stored.size;
    return true;
}

// Deletes every record of a key; absent is no failure. 0 or -1 (logged, recorded).
int DeleteAll(DB* db, const void* pKey, size_t cbKey, bool* pFound) {
    DBT key = Dbt(pKey, cbKey);
    errno = 0;
    const int result = db->del(db, &key, 0);
    if (result < 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d errno=%d/%s, db->del failed.", err, ErrnoText(err));
        KIVO_ERROR(WriteFailureCode(err, ERR_BDB_DELETE_FAILED));
        return -1;
    }
    if (pFound != nullptr) *pFound = result == 0;
    return 0;
}

// The file at the path as lstat sees it: none when there is none; false when lstat failed
// otherwise.
struct PathStatus {
    bool exists = false;
    struct stat status {};
};

bool StatPath(const char* path, PathStatus& out) {
    out = {};
    if (lstat(path, &out.status) == 0) {
        out.exists = true;
        return true;
    }
    return errno == ENOENT;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// After a failed open: records the code of the errno, removing a file that is not a database
// when the path still names the regular file that was there before.
void RecordOpenFailure(const char* szPath, int err, const PathStatus& before) {
    switch (err) {
        case ENOENT:
            KIVO_ERROR(ERR_FILE_NOT_FOUND);
            return;
        case EACCES:
            KIVO_ERROR(ERR_ACCESS_DENIED);
            return;
        case EINVAL: {
            PathStatus now;
            if (before.exists && StatPath(szPath, now) && now.exists &&
                S_ISREG(now.status.st_mode) && SameFile(now.status, before.status)) {
                KIVO_LOG_ERR("%s:%d [%s] format error, remove it.", szPath);
                (void)unlink(szPath);
            }
            KIVO_ERROR(ERR_BDB_FILE_BAD_FORMAT);
            return;
        }
        case ENOSPC:
            KIVO_ERROR(ERR_NOT_ENOUGH_SPACE);
            return;
        default:
            KIVO_LOG(LOG_NOTICE, "%s:%d errno=%d/%s, dbopen failed.", err, ErrnoText(err));
            KIVO_ERROR(ERR_OPEN_FAILED);
            return;
    }
}

// Stores an integer of a bookkeeping key as four bytes, most significant first.
int SetInteger(KIVOBDB* pDb, const char* szKey, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    const std::array<std::uint8_t, 4> bytes = {
        static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
        static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    return KVLIBCBdbSet(pDb, szKey, std::strlen(szKey) + 1, bytes.data(), bytes.size());
}

int GetInteger(KIVOBDB* pDb, const char* szKey, std::int32_t* pValue) {
    void* buffer = nullptr;
    size_t size = 0;
    const kivo::ScopeExit freeBuffer([&] { std::free(buffer); });
    if (KVLIBCBdbGet(pDb, szKey, std::strlen(szKey) + 1, &buffer, &size) != 0) return -1;
    if (size != 4) return KIVO_ERROR(ERR_READ_FAILED), -1;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    *pValue =
        static_cast<std::int32_t>(std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                                  std::uint32_t{bytes[2]} << 8 | bytes[3]);
    return 0;
}

// The bookkeeping key of a source file; none (ERR_NOT_ENOUGH_MEMORY) when it is too long.
bool FileSyncTimeKey(const char* szFileName, std::string& key) {
    constexpr size_t kKeyCapacity = 256;
    constexpr size_t kPrefixAndNul = sizeof kBdbSyncTimeKey + 1;  // "#KIVO@SYNC@TIME@" and NUL
    if (std::strlen(szFileName) + kPrefixAndNul > kKeyCapacity) {
        KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY);
        return false;
    }
    key = std::string(kBdbSyncTimeKey) + "@" + szFileName;
    return true;
}

int SeqFlag(KIVOBDB_CURSOR_TYPE type) {
    switch (type) {
        case KIVOBDB_CURSOR_PARTIAL:
            return R_CURSOR;
        case KIVOBDB_CURSOR_FIRST:
            return R_FIRST;
        case KIVOBDB_CURSOR_LAST:
            return R_LAST;
        case KIVOBDB_CURSOR_PREV:
            return R_PREV;
        default:
            return R_NEXT;
    }
}

// How stepping goes on after a hidden bookkeeping record.
KIVOBDB_CURSOR_TYPE AfterHidden(KIVOBDB_CURSOR_TYPE type) {
    switch (type) {
        case KIVOBDB_CURSOR_FIRST:
        case KIVOBDB_CURSOR_PARTIAL:
            return KIVOBDB_CURSOR_NEXT;
        case KIVOBDB_CURSOR_LAST:
            return KIVOBDB_CURSOR_PREV;
        default:
            return type;
    }
}

}  // namespace

KIVOBDB* KVLIBCBdbOpen(const char* szPath, int flags, int fDuplicates) {
    if (szPath == nullptr || szPath[0] == '\0' || (flags & O_ACCMODE) == O_WRONLY) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    // Only a regular file is opened (or a missing one created): through a link, a directory or
    // a FIFO the access method would open, create or chmod what the path merely points at, or
    // wait for a writer forever.
    PathStatus before;
    if (!StatPath(szPath, before)) {
        const int err = errno;
        RecordOpenFailure(szPath, err, before);
        return nullptr;
    }
    if (before.exists && !S_ISREG(before.status.st_mode)) {
        KIVO_LOG_ERR("%s:%d [%s] is not a regular file, not opened.", szPath);
        return KIVO_ERROR(ERR_OPEN_FAILED), nullptr;
    }
    std::unique_ptr<BdbHandle> handle(new (std::nothrow) BdbHandle());
    if (!handle) return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;

    BTREEINFO info{};
    info.flags = R_DUP;
    errno = 0;
    DB* db = dbopen(szPath, flags, 0666, DB_BTREE, fDuplicates == 1 ? &info : nullptr);
    if (db == nullptr) {
        RecordOpenFailure(szPath, errno, before);
        return nullptr;
    }
    handle->pDBPrivate = db;
    const int fd = db->fd(db);
    // The file opened must be the one the path names now, not one a link put in its place in
    // the meantime.
    struct stat opened {};
    PathStatus now;
    if (fd < 0 || fstat(fd, &opened) != 0 || !StatPath(szPath, now) || !now.exists ||
        !S_ISREG(now.status.st_mode) || !SameFile(opened, now.status)) {
        KIVO_LOG_ERR("%s:%d [%s] changed while it was opened, not used.", szPath);
        db->close(db);
        return KIVO_ERROR(ERR_OPEN_FAILED), nullptr;
    }
    if (geteuid() == 0 && fchmod(fd, 0666) != 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d errno=%d/%s, chmod failed.", err, ErrnoText(err));
    }
    handle->dbCursor = KIVOBDB_CURSOR_NEXT;
    if ((flags & O_ACCMODE) == O_RDWR) {
        handle->reservation.Start(fd);
    } else {
        handle->reservation.Disable();
    }
    return handle.release();
}

int KVLIBCBdbClose(KIVOBDB* pDb) {
    if (pDb == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    std::unique_ptr<BdbHandle> handle(HandleOf(pDb));
    DB* db = handle->db();
    // The file stays reachable after the close, to give back the room reserved beyond its end.
    kivo::Fd file(handle->reservation.Enabled() ? dup(db->fd(db)) : -1);
    errno = 0;
    if (db->close(db) != 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d errno=%d/%s, db->close failed.", err, ErrnoText(err));
        if (err == EIO) KIVO_ERROR(ERR_DISK_IO_FAILED);
        if (err == EINTR) KIVO_ERROR(ERR_INTERRUPTED);
        if (err == ENOSPC) KIVO_ERROR(ERR_NOT_ENOUGH_SPACE);
        if (err == EROFS) KIVO_ERROR(ERR_VOLUME_READ_ONLY);
    }
    if (file) handle->reservation.Release(file.get());
    return 0;
}

int KVLIBCBdbGet(KIVOBDB* pDb, const void* pKey, size_t cbKey, void** ppValue, size_t* pcbValue) {
    if (pDb == nullptr || pKey == nullptr || cbKey == 0 || ppValue == nullptr ||
        pcbValue == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    DB* db = HandleOf(pDb)->db();
    DBT key = Dbt(pKey, cbKey);
    DBT data{};
    errno = 0;
    const int result = db->get(db, &key, &data, 0);
    if (result < 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d errno=%d/%s, db->get failed.", err, ErrnoText(err));
        return KIVO_ERROR(ReadFailureCode(err)), -1;
    }
    if (result > 0) return KIVO_ERROR(ERR_KEY_NOT_FOUND), -1;
    return TakeValue(data, ppValue, pcbValue) ? 0 : -1;
}

int KVLIBCBdbSet(KIVOBDB* pDb, const void* pKey, size_t cbKey, const void* pValue, size_t cbValue) {
    if (pDb == nullptr || pKey == nullptr || cbKey == 0 || pValue == nullptr || cbValue == 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    BdbHandle* handle = HandleOf(pDb);
    DB* db = handle->db();
    if (const int err = handle->reservation.Reserve(db->fd(db), cbKey, cbValue); err != 0) {
        KIVO_LOG_ERR("%s:%d errno=%d/%s, db->put failed.", err, ErrnoText(err));
        return KIVO_ERROR(WriteFailureCode(err, ERR_BDB_SET_FAILED)), -1;
    }
    try {
        if (handle->scratch.size() < cbValue) handle->scratch.resize(cbValue);
    } catch (const std::bad_alloc&) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    kivo::BufCrypt(kivo::CacheCipherTables(), {static_cast<const std::uint8_t*>(pValue), cbValue},
                   {handle->scratch.data(), cbValue});
    if (IsBookkeepingKey(pKey, cbKey) && DeleteAll(db, pKey, cbKey, nullptr) != 0) return -1;

    DBT key = Dbt(pKey, cbKey);
    const DBT data = Dbt(handle->scratch.data(), cbValue);
    errno = 0;
    if (db->put(db, &key, &data, 0) != 0) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d errno=%d/%s, db->put failed.", err, ErrnoText(err));
        return KIVO_ERROR(WriteFailureCode(err, ERR_BDB_SET_FAILED)), -1;
    }
    return 0;
}

int KVLIBCBdbDelete(KIVOBDB* pDb, const void* pKey, size_t cbKey) {
    if (pDb == nullptr || pKey == nullptr || cbKey == 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    bool found = false;
    if (DeleteAll(HandleOf(pDb)->db(), pKey, cbKey, &found) != 0) return -1;
    if (!found) return KIVO_ERROR(ERR_KEY_NOT_FOUND), -1;
    return 0;
}

int KVLIBCBdbCursorSetType(KIVOBDB* pDb, int type) {
    if (pDb == nullptr || type <= KIVOBDB_CURSOR_MIN || type >= KIVOBDB_CURSOR_MAX) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    pDb->dbCursor = static_cast<KIVOBDB_CURSOR_TYPE>(type);
    return 0;
}

int KVLIBCBdbCursorGet(KIVOBDB* pDb, void** ppKey, size_t* pcbKey, void** ppValue, size_t* pcbValue,
                       int fSkip) {
    if (pDb == nullptr || ppKey == nullptr || pcbKey == nullptr || ppValue == nullptr ||
        pcbValue == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    DB* db = HandleOf(pDb)->db();
    for (;;) {
        DBT key{};
        if (pDb->dbCursor == KIVOBDB_CURSOR_PARTIAL) {
            if (*ppKey == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
            key = Dbt(*ppKey, *pcbKey);
        }
        DBT data{};
        errno = 0;
        const int result = db->seq(db, &key, &data, static_cast<u_int>(SeqFlag(pDb->dbCursor)));
        if (result < 0) {
            const int err = errno;
            KIVO_LOG_ERR("%s:%d errno=%d/%s, db->seq failed.", err, ErrnoText(err));
            return KIVO_ERROR(ReadFailureCode(err)), -1;
        }
        if (result > 0) return KIVO_ERROR(ERR_BDB_CURSOR_FINISH), -1;
        if (!TakeKey(key, ppKey, pcbKey) || !TakeValue(data, ppValue, pcbValue)) return -1;
        if (fSkip != 1 || !IsBookkeepingKey(*ppKey, *pcbKey)) return 0;
        pDb->dbCursor = AfterHidden(pDb->dbCursor);
    }
}

int KVLIBCBdbDeprecatedGet(KIVOBDB* pDb) {
    std::int32_t mark = 0;
    return GetInteger(pDb, kBdbDeprecatedKey, &mark) == 0 ? mark : -1;
}

int KVLIBCBdbDeprecatedSet(KIVOBDB* pDb, std::int32_t mark) {
    return SetInteger(pDb, kBdbDeprecatedKey, mark);
}

int KVLIBCBdbConfSyncTimeGet(KIVOBDB* pDb, std::int32_t* pTime) {
    if (pTime == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    return GetInteger(pDb, kBdbSyncTimeKey, pTime);
}

int KVLIBCBdbConfSyncTimeSet(KIVOBDB* pDb, std::int32_t time) {
    return SetInteger(pDb, kBdbSyncTimeKey, time);
}

int KVLIBCBdbIsNeedToRebuild(KIVOBDB* pDb, std::int32_t time) {
    std::int32_t stored = 0;
    if (GetInteger(pDb, kBdbSyncTimeKey, &stored) != 0) return -1;
    return stored != time ? 1 : 0;
}

int KVLIBCBdbFileSyncTimeGet(KIVOBDB* pDb, const char* szFileName, std::int32_t* pTime) {
    if (pDb == nullptr || szFileName == nullptr || pTime == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    std::string key;
    if (!FileSyncTimeKey(szFileName, key)) return -1;
    return GetInteger(pDb, key.c_str(), pTime);
}

int KVLIBCBdbFileSyncTimeSet(KIVOBDB* pDb, const char* szFileName) {
    if (pDb == nullptr || szFileName == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    std::string key;
    if (!FileSyncTimeKey(szFileName, key)) return -1;
    struct stat status {};
    if (stat(szFileName, &status) != 0 || status.st_nlink == 0) {
        return KIVO_ERROR(ERR_STAT_FAILED), -1;
    }
    return SetInteger(pDb, key.c_str(), static_cast<std::int32_t>(status.st_mtime));
}

int KVLIBCBdbFileIsChanged(KIVOBDB* pDb, const char* szFileName, int tolerance) {
    if (KIVO_BAD_ARGUMENT(pDb != nullptr, "((void *)0) != pDb") ||
        KIVO_BAD_ARGUMENT(szFileName != nullptr, "NULL != szFileName")) {
        return -1;
    }
    struct stat status {};
    const std::int64_t modified = stat(szFileName, &status) == 0 ? status.st_mtime : 0;
    std::int32_t stored = 0;
    if (KVLIBCBdbFileSyncTimeGet(pDb, szFileName, &stored) != 0) {
        return KVLIBCErrorCode() == ERR_KEY_NOT_FOUND ? 1 : -1;
    }
    const std::int64_t difference = modified - stored;
    return std::abs(difference) > tolerance ? 1 : 0;
}

int KVLIBCListDBSet(KIVOBDB* pDb, const char* szName, const KVLIBSZLIST* pList, int fHidden) {
    if (pDb == nullptr || szName == nullptr || pList == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    std::string upper;
    if (!kivo::Utf8ToUpper(szName, upper)) return -1;
    const std::string key = (fHidden != 0 ? "#" : "") + upper;
    const int cbSize = static_cast<int>(pList->nSize);
    std::unique_ptr<KIVOPACKEDLIST, decltype(&std::free)> packed(KVLIBCListDBPack(pList, cbSize),
                                                                 &std::free);
    if (!packed) return -1;
    return KVLIBCBdbSet(pDb, key.c_str(), key.size() + 1, packed.get(), pList->nSize);
}
