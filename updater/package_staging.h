// Staging of the package's archives on a data volume under the fixed names the next boot looks
// for, and their removal when staging fails. (The flash backup directory is removed by the flash
// engine's UPDTRemoveBackup.)
//
// Every move is made in the process and is durable before it counts (corelib/file_move.h): on
// one file system a synced rename, across two a synced copy under a temporary name, renamed into
// place before the package's file is removed. The staged names belong to the update: whatever
// stands there is removed first. A removal after a failed staging is synced too, so that an
// archive removed before the rollback cannot come back after a power cut.
#pragma once

#include "updater/patch_info.h"

// Staged names, directly inside the volume path.
inline constexpr char kStagedSystemArchive[] = "KivoUpgrade.tar.gz";
inline constexpr char kStagedSystemTar[] = "KivoUpgrade.tar";
inline constexpr char kStagedPackages[] = "KivoUpgradePackages";
inline constexpr char kStagedIndexdb[] = "KivoUpgradeIndexdb.tgz";

// Moves hda1.tgz (a regular file, required to succeed when present), packages (a folder) and
// indexdb.tgz (a regular file; both best effort: a failed move is logged and leaves nothing on
// the volume) from the package directory to the volume and writes progress C, 70. 0, or -1
// after removing what was staged.
int UPDTMoveUpgradeFiles(const char* szPackageDir, const char* szVolume,
                         UPDT_PATCH_INFO* pPatchInfo);
// Removes what stands at the staged names of the system archive and the packages on the volume
// that staging last worked on ("/volume1" before any staging).
void UPDTRemoveUpgradeFiles();
