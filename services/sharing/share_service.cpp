#include "services/sharing/share_service.h"

#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "corelib/section_file.h"

namespace {

constexpr int kListSize = 1024;
constexpr int kRecordSize = 1024;
constexpr char kRecordFormat[] = "\t%s=\"%s\"\n";
constexpr char kHomeRecycleBinKey[] = "enable_homeshare_recyclebin";
constexpr char kRecycleBinKey[] = "recyclebin";
constexpr unsigned int kDatabaseLock = LOCK_ID_SMB | LOCK_EX | LOCK_NB;
constexpr int kLockTimeout = 10;

bool IsYes(const KVLIBSZHASH* record, const char* key) {
    const char* value = kivo::LookupValue(record, key);
    return value != nullptr && strcasecmp(value, "yes") == 0;
}

// The kind bit of a share, from the volume its folder lies on.
int KindOf(const KVLIBSZHASH* record) {
    const char* path = kivo::LookupValue(record, "path");
    const std::string_view folder = path != nullptr ? path : "";
    if (folder.starts_with("/volumeUSB")) return SHARE_ENUM_USB;
    if (folder.starts_with("/volumeSATA")) return SHARE_ENUM_SATA;
    return SHARE_ENUM_INTERNAL;
}

bool Selected(const KVLIBSZHASH* record, int flags) {
    if ((flags & KindOf(record)) == 0) return false;
    if (IsYes(record, "hidden") && (flags & SHARE_ENUM_HIDDEN) == 0) return false;
    return !IsYes(record, "encrypted") || (flags & SHARE_ENUM_ENCRYPTED) != 0;
}

// The section names of the database; an absent database has none. False on error.
bool ShareNames(const char* database, kivo::SzListOwner& names) {
    names = kivo::SzListOwner(KVLIBCSzListAlloc(kListSize));
    if (!names) return false;
    struct stat status {};
    if (lstat(database, &status) != 0 && errno == ENOENT) return true;
    return KVLIBCFileEnumSection(database, names.address()) >= 0;
}

}  // namespace

namespace kivo {

int ShareEnum(const char* database, KVLIBSZLIST** ppList, int flags) {
    if (database == nullptr || ppList == nullptr || *ppList == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    SzListOwner names;
    if (!ShareNames(database, names)) return -1;
    int appended = 0;
    for (int i = 0; i < static_cast<int>(names.get()->nItem); ++i) {
        const char* name = KVLIBCSzListGet(names.get(), i);
        if (name == nullptr) return -1;
        // A name that occurs twice is one share: reads and writes address its first section.
        if (KVLIBCSzListFind(names.get(), name) != i) continue;
        SzHashOwner record(KVLIBCSzHashAlloc(kRecordSize));
        if (!record || KVLIBCFileGetSection(database, name, record.address()) < 0) return -1;
        if (!Selected(record.get(), flags)) continue;
        if (KVLIBCSzListPush(ppList, name) < 0) return -1;
        ++appended;
    }
    return appended;
}

int ShareGet(const char* database, const char* name, KVLIBSZHASH** ppRecord) {
    if (database == nullptr || name == nullptr || ppRecord == nullptr || *ppRecord == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    SzListOwner names;
    if (!ShareNames(database, names)) return -1;
    if (KVLIBCSzListFind(names.get(), name) < 0) return KIVO_ERROR(ERR_NO_SUCH_SHARE), 0;
    return KVLIBCFileGetSection(database, name, ppRecord) < 0 ? -1 : 1;
}

int ShareSet(const char* database, const char* name, const KVLIBSZHASH* pRecord) {
    if (database == nullptr || name == nullptr || pRecord == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    NamedLock lock(kDatabaseLock, kLockTimeout);
    if (!lock.Held()) return -1;
    const int written = KVLIBCFileSetSection(database, name, nullptr, pRecord, kRecordFormat);
    if (written == 0) return KIVO_ERROR(ERR_NO_SUCH_SHARE), -1;
    return written == 1 ? 0 : -1;
}

int ShareSetRecycleBin(const char* database, const char* name, bool enable) {
    if (database == nullptr || name == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    const char* value = enable ? "yes" : "no";
    if (std::strcmp(name, kHomeShareName) == 0) {
        return KVLIBCINFOSetKeyValue(kHomeRecycleBinKey, value);
    }
    // One hold over the read and the write: no other writer's change falls in between.
    NamedLock lock(kDatabaseLock, kLockTimeout);
    if (!lock.Held()) return -1;
    SzHashOwner record(KVLIBCSzHashAlloc(kRecordSize));
    if (!record) return -1;
    if (ShareGet(database, name, record.address()) != 1) return -1;
    if (KVLIBCSzHashSetValue(record.address(), kRecycleBinKey, value) < 0) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    return ShareSet(database, name, record.get());
}

}  // namespace kivo

int KIVOShareEnum(KVLIBSZLIST** ppList, int flags) {
    return kivo::ShareEnum(kShareDatabasePath, ppList, flags);
}

int KIVOShareGet(const char* szName, KVLIBSZHASH** ppRecord) {
    return kivo::ShareGet(kShareDatabasePath, szName, ppRecord);
}

int KIVOShareSet(const char* szName, const KVLIBSZHASH* pRecord) {
    return kivo::ShareSet(kShareDatabasePath, szName, pRecord);
}

int KIVOShareSetRecycleBin(const char* szName, int fEnable) {
    return kivo::ShareSetRecycleBin(kShareDatabasePath, szName, fEnable != 0);
}
