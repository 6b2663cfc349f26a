// The stage operations the update sequence calls, as one table. The shipped program fills it
// with the real operations (stage_table.cpp); the sequence's tests fill it with fakes.
#pragma once

#include "flash/partition_model.h"
#include "updater/patch_info.h"

struct UPDT_STAGE_OPS {
    // Compatibility gate: 0 or an update error number.
    int (*analyze)(int fNetInstall, UPDT_PATCH_INFO* pPatchInfo);
    // The -d mode: its result is the exit status (-1 for a bad call).
    int (*checkDiskVersion)(const char* szVolume, int fNetInstall);
    // 1 when the MTU was lowered and the old value is in the buffer.
    int (*resetMtu)(char* szSaved, int cbSaved);
    int (*restoreMtu)(const char* szSaved);
    // Flash driver write buffer: negative on failure.
    int (*reserveMtdBuffer)();
    int (*releaseMtdBuffer)();
    // Boot loader script hook: non-zero on failure.
    int (*redBootUpdCheckAndApply)();
    // Reads the FIS directory; with no buffer only reports the size needed. Count or negative.
    int (*getPartitionInfo)(const char* szDevice, KIVO_FIS_RECORD* pRecords, int cbBuffer,
                            int* pcbUsed);
    // Planning, backup, writing and rollback: negative on failure.
    int (*initPatchInfo)(const KIVO_FIS_RECORD* pRecords, int count);
    int (*backupOldPartition)(const KIVO_FIS_RECORD* pRecords, int count);
    int (*doPatch)(const KIVO_FIS_RECORD* pRecords, int count);
    int (*rollBack)(const KIVO_FIS_RECORD* pRecords, int count);
    // Staging on the data volume: negative on failure.
    int (*moveUpgradeFiles)(const char* szPackageDir, const char* szVolume,
                            UPDT_PATCH_INFO* pPatchInfo);
    // Boot images to the system partition for system migration (result ignored).
    int (*backupMigrationImage)();
    // Removes the backup directory under the package directory.
    void (*removeBackup)();
    // Configuration migration: 0 or -1.
    int (*updateConfig)(const char* szVersionFile, const char* szEvent, int fWalkBoth);
};

// The operations built into the shipped program.
const UPDT_STAGE_OPS& UPDTShippedStages();
