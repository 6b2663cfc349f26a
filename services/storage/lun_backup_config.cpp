#include "services/storage/lun_backup_config.h"

#include <cstddef>
#include <cstdio>

#include "corelib/error.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"

namespace {

using LunField = char (KIVO_LUNBKP_TASK::*)[KIVO_LUNBKP_VALUE_SIZE];

// The file's keys and the record's fields, listed once.
constexpr struct {
    const char* key;
    LunField field;
} kLunKeys[] = {
    {"lunname", &KIVO_LUNBKP_TASK::szLunName},
    {"full_path", &KIVO_LUNBKP_TASK::szFullPath},
    {"backup_user", &KIVO_LUNBKP_TASK::szBackupUser},
    {"last_bkp_time", &KIVO_LUNBKP_TASK::szLastBackupTime},
    {"bkp_server", &KIVO_LUNBKP_TASK::szBackupServer},
    {"bkp_ip", &KIVO_LUNBKP_TASK::szBackupIp},
    {"last_bkp_result", &KIVO_LUNBKP_TASK::szLastBackupResult},
    {"stage", &KIVO_LUNBKP_TASK::szStage},
    {"dest_type", &KIVO_LUNBKP_TASK::szDestType},
    {"schedule_id", &KIVO_LUNBKP_TASK::szScheduleId},
    {"lunsize", &KIVO_LUNBKP_TASK::szLunSize},
};

}  // namespace

int KIVOLunBkpTaskGet(const char* szTask, KIVO_LUNBKP_TASK* pTask) {
    if (szTask == nullptr || pTask == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::SzHashOwner section(KVLIBCSzHashAlloc(1024));
    if (!section) return -1;
    const int pairs = KVLIBCFileGetSection(kLunBackupTaskPath, szTask, section.address());
    if (pairs < 0) return -1;
    if (pairs == 0) return KIVO_ERROR(ERR_SECTION_NOT_FOUND), -1;
    KIVO_LUNBKP_TASK record{};
    for (const auto& [key, field] : kLunKeys) {
        const char* value = kivo::LookupValue(section.get(), key);
        std::snprintf(record.*field, sizeof(record.*field), "%s", value != nullptr ? value : "");
    }
    *pTask = record;
    return 0;
}

int KIVOLunBkpTaskIsNetwork(const KIVO_LUNBKP_TASK* pTask) {
    return pTask != nullptr && (pTask->szBackupIp[0] != '\0' || pTask->szBackupServer[0] != '\0')
               ? 1
               : 0;
}
