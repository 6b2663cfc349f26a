#include "migration/backup_folder_steps.h"

#include <cstring>
#include <string>

#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "corelib/string_list.h"

namespace {

constexpr int kCollectionSize = 1024;
constexpr char kSharesKey[] = "bkp_shares";
constexpr char kFoldersKey[] = "bkp_folders";
constexpr char kPairFormat[] = "\t%s=\"%s\"\n";

// One backup set: its folder list from its share list where it has none, and no share list.
bool ConvertSet(const char* file, const char* name, kivo::SzHashOwner& set) {
    KVLIBCSzHashClear(set.get());
    if (KVLIBCFileGetSection(file, name, set.address()) < 0) return false;
    if (kivo::LookupValue(set.get(), kFoldersKey) == nullptr) {
        const char* shares = kivo::LookupValue(set.get(), kSharesKey);
        char folders[kivo::kFolderListSize];
        if (shares == nullptr ||
            kivo::ShareListToFolderList(shares, folders, sizeof folders) != 0) {
            KIVO_LOG_ERR("%s:%d Fail to convert bkp_share to bkp_folder in %s", file);
            return false;
        }
        if (KVLIBCSzHashSetValue(set.address(), kFoldersKey, folders) < 0) return false;
    }
    (void)KVLIBCSzHashRemoveKey(set.get(), kSharesKey);
    // A set whose new form cannot be written keeps its old one, and the step says it failed.
    return KVLIBCFileSetSection(file, name, nullptr, set.get(), kPairFormat) == 1;
}

}  // namespace

namespace kivo {

int ShareListToFolderList(const char* shares, char* folders, size_t size) {
    if (shares == nullptr || folders == nullptr || size == 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    folders[0] = '\0';
    if (shares[0] == '\0') return 0;
    std::string list = "/";
    for (const char* c = shares; *c != '\0'; ++c) {
        // list.size() is where the next character goes; the zero needs the place after the last.
        const bool fits = *c == ',' ? list.size() + 3 < size : list.size() + 1 < size;
        if (!fits) return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
        list += *c == ',' ? ":/" : std::string(1, *c);
    }
    std::memcpy(folders, list.c_str(), list.size() + 1);
    return 0;
}

int ConvertBackupSets(const char* file) {
    if (KVLIBCFileExist(file) != 1) return 0;
    SzHashOwner set(KVLIBCSzHashAlloc(kCollectionSize));
    SzListOwner names(KVLIBCSzListAlloc(kCollectionSize));
    if (!set || !names) {
        KIVO_LOG_ERR("%s:%d Out of memory");
        return -1;
    }
    if (KVLIBCFileEnumSection(file, names.address()) < 0) return -1;
    for (int i = 0; i < static_cast<int>(names.get()->nItem); ++i) {
        const char* name = KVLIBCSzListGet(names.get(), i);
        if (name == nullptr) return -1;
        // The first section of a name is the backup set (every reader and writer addresses it);
        // a later one of the same name is left as it stands.
        if (KVLIBCSzListFind(names.get(), name) != i) continue;
        if (!ConvertSet(file, name, set)) return -1;
    }
    return 0;
}

}  // namespace kivo

int UpdateBkpConf() {
    if (kivo::ConvertBackupSets(kLocalBackupConf) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to UpdateLocalBkpConf");
        return -1;
    }
    if (kivo::ConvertBackupSets(kNetBackupConf) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to UpdateNetBkpConf");
        return -1;
    }
    if (kivo::ConvertBackupSets(kS3BackupConf) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to UpdateS3BkpConf");
        return -1;
    }
    return 0;
}
