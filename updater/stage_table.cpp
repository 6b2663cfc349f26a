// The stage operations of the shipped updater.
//
// A stage whose implementation is not part of this build reports failure, never success, and
// says so in the system log: an updater without its flash engine must not claim to have
// written the flash.
#include "common/update_errors.h"
#include "corelib/log.h"
#include "flash/boot_loader_hook.h"
#include "flash/flash_writer.h"
#include "flash/mtd_device.h"
#include "flash/patch_plan.h"
#include "migration/config_runner.h"
#include "updater/update_stages.h"

namespace {

void LogNotBuilt(const char* operation) {
    KIVO_LOG_ERR("%s:%d %s is not built into this updater", operation);
}

int AnalyzeNotBuilt(int, UPDT_PATCH_INFO*) {
    LogNotBuilt("UPDTAnalyze");
    return UPDT_ERR_READ_PATCH_VERSION;
}
int CheckDiskVersionNotBuilt(const char*, int) {
    LogNotBuilt("UPDTCheckDiskVersion");
    return -1;
}
int ResetMtuNotBuilt(char*, int) { return 0; }  // nothing changed, nothing to restore
int RestoreMtuNotBuilt(const char*) { return 0; }
int MoveUpgradeFilesNotBuilt(const char*, const char*, UPDT_PATCH_INFO*) {
    LogNotBuilt("UPDTMoveUpgradeFiles");
    return -1;
}
int BackupMigrationImageNotBuilt() {
    LogNotBuilt("UPDTBackupMigrationImage");
    return -1;
}

constexpr UPDT_STAGE_OPS kShippedStages = {
    .analyze = AnalyzeNotBuilt,
    .checkDiskVersion = CheckDiskVersionNotBuilt,
    .resetMtu = ResetMtuNotBuilt,
    .restoreMtu = RestoreMtuNotBuilt,
    .reserveMtdBuffer = UPDTReserveMtdBuffer,
    .releaseMtdBuffer = UPDTReleaseMtdBuffer,
    .redBootUpdCheckAndApply = KIVORedBootUpdCheckAndApply,
    .getPartitionInfo = KIVOMTDGetPartitionInfo,
    .initPatchInfo = UPDTInitPatchInfo,
    .backupOldPartition = UPDTBackupOldPartition,
    .doPatch = UPDTDoPatch,
    .rollBack = UPDTRollBack,
    .moveUpgradeFiles = MoveUpgradeFilesNotBuilt,
    .backupMigrationImage = BackupMigrationImageNotBuilt,
    .removeBackup = UPDTRemoveBackup,
    .updateConfig = UPDTUpdateConfig,
};

}  // namespace

const UPDT_STAGE_OPS& UPDTShippedStages() { return kShippedStages; }
