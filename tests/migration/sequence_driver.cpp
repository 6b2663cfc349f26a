// An updater whose flash and staging stages succeed without doing anything, while the
// configuration migration is the real one: it lets the end-to-end tests see which migration steps
// a successful update runs, before the flash engine and the staging are part of the updater.
#include "migration/config_runner.h"
#include "updater/update_stages.h"
#include "updater/updater.h"

namespace {

constexpr UPDT_STAGE_OPS kStages = {
    .analyze = [](int, UPDT_PATCH_INFO*) { return 0; },
    .checkDiskVersion = [](const char*, int) { return 0; },
    .resetMtu = [](char*, int) { return 0; },
    .restoreMtu = [](const char*) { return 0; },
    .reserveMtdBuffer = [] { return 0; },
    .releaseMtdBuffer = [] { return 0; },
    .redBootUpdCheckAndApply = [] { return 0; },
    .getPartitionInfo =
        [](const char*, KIVO_FIS_RECORD*, int, int* pcbUsed) {
            *pcbUsed = 0;
            return 0;
        },
    .initPatchInfo = [](const KIVO_FIS_RECORD*, int) { return 0; },
    .backupOldPartition = [](const KIVO_FIS_RECORD*, int) { return 0; },
    .doPatch = [](const KIVO_FIS_RECORD*, int) { return 0; },
    .rollBack = [](const KIVO_FIS_RECORD*, int) { return 0; },
    .moveUpgradeFiles = [](const char*, const char*, UPDT_PATCH_INFO*) { return 0; },
    .backupMigrationImage = [] { return 0; },
    .removeBackup = [] {},
    .updateConfig = UPDTUpdateConfig,
};

}  // namespace

int main(int argc, char** argv) {
    return UPDTMain(argc, argv, kStages);
}
