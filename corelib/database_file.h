// Lookup-cache database files (the user, group and share caches under /tmp, such as
// /tmp/.db.user): key-value files on the B-tree access method of the Berkeley DB 1.85 interface.
//
// Records:
// - Keys are stored byte for byte with the length the caller gives (text keys include their
//   terminating NUL).
// - Values are stored enciphered with the byte cipher (byte_cipher.h) in the cache table set,
//   each value on its own, as long as the value. Reading deciphers them.
// - Keys that begin with '#' are bookkeeping keys and hold one value each; other keys may hold
//   several values in a file opened with duplicates allowed (a get returns the first).
// - Bookkeeping keys (text keys, NUL included), each holding a 32-bit integer stored as four
//   bytes, most significant first (the appliance's own order, so files are the same on every
//   host):
//     "#KIVO@DEPRECATED"          the deprecation mark
//     "#KIVO@SYNC@TIME"           when the whole cache was last synchronised
//     "#KIVO@SYNC@TIME@<path>"    the modification time the source file <path> had when the
//                                 cache was built from it
//
// A file that is not a B-tree database is removed when opening it fails, so that the next open
// with O_CREAT builds a new one. Only regular files are opened: a symbolic link, directory,
// FIFO or device at the path is refused and left alone (the caches live in world-writable
// directories).
//
// Room on the file system: the access method writes its pages when it sees fit (when its cache
// is full, at close), long after the put that made them; a write that fails then for want of
// space would leave a file that no longer reads. So before every put the handle makes sure that
// the file system has reserved room (fallocate, the file's size unchanged) for everything the
// put may add; without room the put is refused with ERR_NOT_ENOUGH_SPACE and the database stays
// as it was. The room reserved beyond the end of the file is given back at close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corelib/string_list.h"

enum KIVOBDB_CURSOR_TYPE : int {
    KIVOBDB_CURSOR_MIN = 0,
    KIVOBDB_CURSOR_PARTIAL = 1,  // the first record whose key is equal to or above the caller's
    KIVOBDB_CURSOR_FIRST = 2,
    KIVOBDB_CURSOR_LAST = 3,
    KIVOBDB_CURSOR_NEXT = 4,
    KIVOBDB_CURSOR_PREV = 5,
    KIVOBDB_CURSOR_MAX = 6,
};

// An open database, owned by the caller from KVLIBCBdbOpen to KVLIBCBdbClose.
struct KIVOBDB {
    void* pDBPrivate;              // the Berkeley DB handle
    KIVOBDB_CURSOR_TYPE dbCursor;  // how the next KVLIBCBdbCursorGet steps
};

inline constexpr char kBdbDeprecatedKey[] = "#KIVO@DEPRECATED";
inline constexpr char kBdbSyncTimeKey[] = "#KIVO@SYNC@TIME";
inline constexpr char kBdbFileSyncTimeKeyPattern[] = "#KIVO@SYNC@TIME@%s";

// Opens (with O_CREAT: creates) a database; flags are the open flags (O_RDONLY or O_RDWR,
// optionally O_CREAT). fDuplicates 1 allows several values per ordinary key. The new handle, or
// none: ERR_BAD_PARAMETERS, ERR_OUT_OF_MEMORY, ERR_FILE_NOT_FOUND, ERR_ACCESS_DENIED,
// ERR_BDB_FILE_BAD_FORMAT (the file was not a B-tree database and has been removed),
// ERR_NOT_ENOUGH_SPACE, ERR_OPEN_FAILED (also for a path that is not a regular file).
KIVOBDB* KVLIBCBdbOpen(const char* szPath, int flags, int fDuplicates);
// Closes the database and frees the handle: 0 (a failed close is logged and recorded), -1 for
// a null handle.
int KVLIBCBdbClose(KIVOBDB* pDb);
// Reads the (first) value of a key into the caller's heap buffer, growing it as needed; the
// size is the buffer's allocated size on the way in and the value's length on the way out.
// 0, or -1: ERR_BAD_PARAMETERS, ERR_KEY_NOT_FOUND, ERR_DISK_IO_FAILED, ERR_INTERRUPTED,
// ERR_BDB_GET_FAILED, ERR_OUT_OF_MEMORY.
int KVLIBCBdbGet(KIVOBDB* pDb, const void* pKey, size_t cbKey, void** ppValue, size_t* pcbValue);
// Stores a value under a key ('#' keys: replacing every earlier record of the key). 0, or -1:
// ERR_BAD_PARAMETERS, ERR_NOT_ENOUGH_SPACE, ERR_DISK_IO_FAILED, ERR_INTERRUPTED,
// ERR_BDB_SET_FAILED, ERR_OUT_OF_MEMORY.
int KVLIBCBdbSet(KIVOBDB* pDb, const void* pKey, size_t cbKey, const void* pValue, size_t cbValue);
// Deletes every record of a key. 0, or -1: ERR_BAD_PARAMETERS, ERR_KEY_NOT_FOUND,
// ERR_INTERRUPTED, ERR_DISK_IO_FAILED, ERR_NOT_ENOUGH_SPACE, ERR_BDB_DELETE_FAILED.
int KVLIBCBdbDelete(KIVOBDB* pDb, const void* pKey, size_t cbKey);
// Sets how the next KVLIBCBdbCursorGet steps (KIVOBDB_CURSOR_PARTIAL to KIVOBDB_CURSOR_PREV).
// 0, or -1 (ERR_BAD_PARAMETERS).
int KVLIBCBdbCursorSetType(KIVOBDB* pDb, int type);
// Steps once as the cursor type says and copies the record's key and deciphered value into the
// caller's heap buffers (grown as in KVLIBCBdbGet). With KIVOBDB_CURSOR_PARTIAL the key buffer
// holds the search key on the way in. The type stays as set, except that with fSkip 1 a
// bookkeeping record is passed over: the step repeats, FIRST and PARTIAL going on as NEXT and
// LAST as PREV. 0, or -1: ERR_BDB_CURSOR_FINISH at the end, ERR_BAD_PARAMETERS,
// ERR_DISK_IO_FAILED, ERR_INTERRUPTED, ERR_BDB_GET_FAILED, ERR_OUT_OF_MEMORY.
int KVLIBCBdbCursorGet(KIVOBDB* pDb, void** ppKey, size_t* pcbKey, void** ppValue, size_t* pcbValue,
                       int fSkip);

// The deprecation mark, or -1 when it cannot be read.
int KVLIBCBdbDeprecatedGet(KIVOBDB* pDb);
int KVLIBCBdbDeprecatedSet(KIVOBDB* pDb, std::int32_t mark);
// The time the whole cache was last synchronised. 0, or -1 (ERR_READ_FAILED for a stored value
// that is not four bytes).
int KVLIBCBdbConfSyncTimeGet(KIVOBDB* pDb, std::int32_t* pTime);
int KVLIBCBdbConfSyncTimeSet(KIVOBDB* pDb, std::int32_t time);
// 1 if the stored cache time differs from the given one, 0 if they are equal, -1 when it cannot
// be read.
int KVLIBCBdbIsNeedToRebuild(KIVOBDB* pDb, std::int32_t time);
// The modification time stored for a source file. 0, or -1 (ERR_KEY_NOT_FOUND when none is
// stored, ERR_READ_FAILED for a stored value that is not four bytes).
int KVLIBCBdbFileSyncTimeGet(KIVOBDB* pDb, const char* szFileName, std::int32_t* pTime);
// Stores the source file's modification time (seconds). 0, or -1: ERR_NOT_ENOUGH_MEMORY for a
// path longer than 239 bytes, ERR_STAT_FAILED when the file does not exist.
int KVLIBCBdbFileSyncTimeSet(KIVOBDB* pDb, const char* szFileName);
// 1 when no time is stored for the file or its modification time (0 when it cannot be read)
// differs from the stored one by more than the tolerance in seconds, 0 when not, -1.
int KVLIBCBdbFileIsChanged(KIVOBDB* pDb, const char* szFileName, int tolerance);

// Stores a string list as one record in its packed form: the key is the name upper-cased (with
// "#" in front when fHidden is set, making it a bookkeeping record), NUL included. Read it back
// with KVLIBCBdbGet and KVLIBCListDBUnpack. 0, or -1 (ERR_BAD_PARAMETERS, ERR_OUT_OF_MEMORY, a
// name that is not UTF-8, or what KVLIBCBdbSet records).
int KVLIBCListDBSet(KIVOBDB* pDb, const char* szName, const KVLIBSZLIST* pList, int fHidden);
