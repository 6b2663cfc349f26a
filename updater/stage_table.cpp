// The stage operations of the shipped updater.
#include "flash/boot_loader_hook.h"
#include "flash/flash_writer.h"
#include "flash/mtd_device.h"
#include "flash/patch_plan.h"
#include "migration/config_runner.h"
#include "updater/mtu_reset.h"
#include "updater/package_staging.h"
#include "updater/root_mount.h"
#include "updater/update_stages.h"
#include "updater/version_gate.h"

namespace {

// Designated initializers must follow the order in which UPDT_STAGE_OPS declares its members. A
// new operation needs an entry here: a member left out becomes a null pointer, which the sequence
// would call without checking.
constexpr UPDT_STAGE_OPS kShippedStages = {
    .analyze = UPDTAnalyze,
    .checkDiskVersion = UPDTCheckDiskVersion,
    .resetMtu = UPDTResetMTU,
    .restoreMtu = UPDTRestoreMTU,
    .reserveMtdBuffer = UPDTReserveMtdBuffer,
    .releaseMtdBuffer = UPDTReleaseMtdBuffer,
    .redBootUpdCheckAndApply = KIVORedBootUpdCheckAndApply,
    .getPartitionInfo = KIVOMTDGetPartitionInfo,
    .initPatchInfo = UPDTInitPatchInfo,
    .backupOldPartition = UPDTBackupOldPartition,
    .doPatch = UPDTDoPatch,
    .rollBack = UPDTRollBack,
    .moveUpgradeFiles = UPDTMoveUpgradeFiles,
    .backupMigrationImage = UPDTBackupMigrationImage,
    .removeBackup = UPDTRemoveBackup,
    .updateConfig = UPDTUpdateConfig,
};

}  // namespace

// The table has static storage duration, so the reference stays valid for the whole run; UpdateRun
// keeps only a reference, not a copy.
const UPDT_STAGE_OPS& UPDTShippedStages() {
    return kShippedStages;
}
