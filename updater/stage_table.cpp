// The stage operations of the shipped updater.
//
// A stage whose implementation is not part of this build reports failure, never success, and
// says so in the system log: an updater without its flash engine must not claim to have
// written the flash.
#include "common/update_errors.h"
#include "corelib/log.h"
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
int ReserveMtdBufferNotBuilt() {
    LogNotBuilt("UPDTReserveMtdBuffer");
    return -1;
}
int ReleaseMtdBufferNotBuilt() { return 0; }  // nothing was reserved
int RedBootUpdCheckAndApplyNotBuilt() {
    LogNotBuilt("KIVORedBootUpdCheckAndApply");
    return -1;
}
int GetPartitionInfoNotBuilt(const char*, KIVO_FIS_RECORD*, int, int*) {
    LogNotBuilt("KIVOMTDGetPartitionInfo");
    return -1;
}
int InitPatchInfoNotBuilt(const KIVO_FIS_RECORD*, int) {
    LogNotBuilt("UPDTInitPatchInfo");
    return -1;
}
int BackupOldPartitionNotBuilt(const KIVO_FIS_RECORD*, int) {
    LogNotBuilt("UPDTBackupOldPartition");
    return -1;
}
int DoPatchNotBuilt(const KIVO_FIS_RECORD*, int) {
    LogNotBuilt("UPDTDoPatch");
    return -1;
}
int RollBackNotBuilt(const KIVO_FIS_RECORD*, int) {
    LogNotBuilt("UPDTRollBack");
    return -1;
}
int MoveUpgradeFilesNotBuilt(const char*, const char*, UPDT_PATCH_INFO*) {
    LogNotBuilt("UPDTMoveUpgradeFiles");
    return -1;
}
int BackupMigrationImageNotBuilt() {
    LogNotBuilt("UPDTBackupMigrationImage");
    return -1;
}
void RemoveBackupNotBuilt() { LogNotBuilt("UPDTRemoveBackup"); }
constexpr UPDT_STAGE_OPS kShippedStages = {
    .analyze = AnalyzeNotBuilt,
    .checkDiskVersion = CheckDiskVersionNotBuilt,
    .resetMtu = ResetMtuNotBuilt,
    .restoreMtu = RestoreMtuNotBuilt,
    .reserveMtdBuffer = ReserveMtdBufferNotBuilt,
    .releaseMtdBuffer = ReleaseMtdBufferNotBuilt,
    .redBootUpdCheckAndApply = RedBootUpdCheckAndApplyNotBuilt,
    .getPartitionInfo = GetPartitionInfoNotBuilt,
    .initPatchInfo = InitPatchInfoNotBuilt,
    .backupOldPartition = BackupOldPartitionNotBuilt,
    .doPatch = DoPatchNotBuilt,
    .rollBack = RollBackNotBuilt,
    .moveUpgradeFiles = MoveUpgradeFilesNotBuilt,
    .backupMigrationImage = BackupMigrationImageNotBuilt,
    .removeBackup = RemoveBackupNotBuilt,
    .updateConfig = UPDTUpdateConfig,
};

}  // namespace

const UPDT_STAGE_OPS& UPDTShippedStages() { return kShippedStages; }
