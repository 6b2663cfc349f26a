// Staging of the package's archives on a data volume under the fixed names the next boot looks
// for, and their removal when staging fails. (The flash backup directory is removed by the flash
// engine's UPDTRemoveBackup.)
#pragma once

#include "updater/patch_info.h"

// Staged names, directly inside the volume path.
inline constexpr char kStagedSystemArchive[] = "KivoUpgrade.tar.gz";
inline constexpr char kStagedSystemTar[] = "KivoUpgrade.tar";
inline constexpr char kStagedPackages[] = "KivoUpgradePackages";
inline constexpr char kStagedIndexdb[] = "KivoUpgradeIndexdb.tgz";

// Moves hda1.tgz (required to succeed when present), packages and indexdb.tgz (best effort) from
// the package directory to the volume and writes progress C, 70. 0, or -1 after removing what
// was staged.
int UPDTMoveUpgradeFiles(const char* szPackageDir, const char* szVolume,
                         UPDT_PATCH_INFO* pPatchInfo);
// Removes the staged system archive and packages from the volume that staging last worked on
// ("/volume1" before any staging).
void UPDTRemoveUpgradeFiles();
