// The stage operations of the shipped updater.
//
// A stage whose implementation is not part of this build reports failure, never success, and
// says so in the system log: an updater without its flash engine must not claim to have
// written the flash.
#include "common/update_errors.h"
#include "corelib/log.h"
#include "migration/config_runner.h"
#include "updater/mtu_reset.h"
#include "updater/package_staging.h"
#include "updater/root_mount.h"
#include "updater/update_stages.h"
#include "updater/version_gate.h"

namespace {

void LogNotBuilt(const char* operation) {
    KIVO_LOG_ERR("%s:%d %s is not built into this updater", operation);
}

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
constexpr UPDT_STAGE_OPS kShippedStages = {
    .analyze = UPDTAnalyze,
    .checkDiskVersion = UPDTCheckDiskVersion,
    .resetMtu = UPDTResetMTU,
    .restoreMtu = UPDTRestoreMTU,
    .reserveMtdBuffer = ReserveMtdBufferNotBuilt,
    .releaseMtdBuffer = ReleaseMtdBufferNotBuilt,
    .redBootUpdCheckAndApply = RedBootUpdCheckAndApplyNotBuilt,
    .getPartitionInfo = GetPartitionInfoNotBuilt,
    .initPatchInfo = InitPatchInfoNotBuilt,
    .backupOldPartition = BackupOldPartitionNotBuilt,
    .doPatch = DoPatchNotBuilt,
    .rollBack = RollBackNotBuilt,
    .moveUpgradeFiles = UPDTMoveUpgradeFiles,
    .backupMigrationImage = UPDTBackupMigrationImage,
    .removeBackup = UPDTRemoveBackup,
    .updateConfig = UPDTUpdateConfig,
};

}  // namespace

const UPDT_STAGE_OPS& UPDTShippedStages() { return kShippedStages; }
