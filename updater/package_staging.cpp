#include "updater/package_staging.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/status_files.h"
#include "corelib/file_move.h"
#include "corelib/log.h"
#include "corelib/shell_quote.h"

namespace {

constexpr std::size_t kPathSize = 4096;  // at most 4095 characters
constexpr char kSystemArchive[] = "hda1.tgz";
constexpr char kPackages[] = "packages";
constexpr char kIndexdb[] = "indexdb.tgz";
constexpr int kStagedProgress = 70;

// The volume that staging works on, for the removal after a failure.
char gszStagingVolume[kPathSize] = "/volume1";

// "<directory>/<name>" when it fits.
bool JoinPath(char (&path)[kPathSize], const char* directory, const char* name) {
    const int length = std::snprintf(path, sizeof path, "%s/%s", directory, name);
    return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

bool Exists(const char* path) {
    struct stat status {};
    return lstat(path, &status) == 0;
}

// Moves a package file or folder to its staged name. The staged names belong to the update: a
// file, link or folder an earlier run or anyone else left there gives way (nothing is moved into
// a folder or through a link that stands there). The move is made in the process, not by mv:
// across file systems the copy is on the disk under its staged name before the package's file
// goes, a copy that fails leaves nothing behind on the volume, and on one file system the rename
// is synced. `command` is the mv command that the move stands for, for the log.
bool MoveToVolume(const char* packageDir, const char* name, const char* volume,
                  const char* stagedName, std::string& command) {
    char source[kPathSize];
    char destination[kPathSize];
    if (!JoinPath(source, packageDir, name) || !JoinPath(destination, volume, stagedName)) {
        command = std::string("/bin/mv -f <path too long> ") + name;
        return false;
    }
    command = "/bin/mv -f " + kivo::ShellQuote(source) + " " + kivo::ShellQuote(destination);
    // The archives are files, the packages a folder; a link is never moved (MoveDurably).
    const bool folder = std::strcmp(name, kPackages) == 0;
    struct stat status {};
    if (lstat(source, &status) == 0 && !S_ISLNK(status.st_mode) &&
        S_ISDIR(status.st_mode) != folder) {
        KIVO_LOG_ERR("%s:%d cannot move %s to %s: it is not a %s", source, destination,
                     folder ? "folder" : "regular file");
        return false;
    }
    if (kivo::MoveDurably(source, destination, kivo::Existing::kReplace) == 0) return true;
    const int err = errno;
    KIVO_LOG_ERR("%s:%d cannot move %s to %s: %s", source, destination, std::strerror(err));
    return false;
}

bool PackageHolds(const char* packageDir, const char* name) {
    char path[kPathSize];
    return JoinPath(path, packageDir, name) && Exists(path);
}

// Removes what stands at a staged name (of any kind, never following a link) and syncs the
// volume's folder, so that a removed archive cannot come back after a power cut and be unpacked
// over the system the rollback keeps.
// The line of a failure names the removal as the file's unlink or the folder's rm.
void RemoveStaged(const char* name) {
    char path[kPathSize];
    if (!JoinPath(path, gszStagingVolume, name) || !Exists(path)) return;
    if (kivo::RemoveTreeDurably(path) == 0) return;
    const int err = errno;
    if (name == kStagedPackages) {
        KIVO_LOG_ERR("%s:%d remove %s fail [%s]", path, std::strerror(err));
    } else {
        KIVO_LOG_ERR("%s:%d unlink %s fail [%s]", path, std::strerror(err));
    }
}

}  // namespace

int UPDTMoveUpgradeFiles(const char* szPackageDir, const char* szVolume,
                         UPDT_PATCH_INFO* pPatchInfo) {
    if (szVolume != nullptr)
        std::snprintf(gszStagingVolume, sizeof gszStagingVolume, "%s", szVolume);
    if (szPackageDir == nullptr || szVolume == nullptr || pPatchInfo == nullptr) {
        UPDTRemoveUpgradeFiles();
        return -1;
    }
    try {
        std::string command;
        if (PackageHolds(szPackageDir, kSystemArchive)) {
            KIVO_LOG_ERR("%s:%d Move hda1.tgz to KivoUpgrade.tar.gz");
            if (!MoveToVolume(szPackageDir, kSystemArchive, szVolume, kStagedSystemArchive,
                              command)) {
                KIVO_LOG_ERR("%s:%d UPDTExecute(%s) fail.", command.c_str());
                UPDTRemoveUpgradeFiles();
                return -1;
            }
        }
        UPDTSetProgress(UPDT_STAGE_CONFIG, kStagedProgress);

        if (PackageHolds(szPackageDir, kPackages) &&
            !MoveToVolume(szPackageDir, kPackages, szVolume, kStagedPackages, command)) {
            KIVO_LOG_ERR("%s:%d mv packages to %s/KivoUpgradePackages fail.", szVolume);
        }
        if (PackageHolds(szPackageDir, kIndexdb) &&
            !MoveToVolume(szPackageDir, kIndexdb, szVolume, kStagedIndexdb, command)) {
            KIVO_LOG_ERR("%s:%d mv indexdb.tgz to %s/KivoUpgradeIndexdb.tgz fail.", szVolume);
        }
        return 0;
    } catch (const std::bad_alloc&) {
        UPDTRemoveUpgradeFiles();
        return -1;
    }
}

void UPDTRemoveUpgradeFiles() {
    RemoveStaged(kStagedSystemTar);
    RemoveStaged(kStagedSystemArchive);
    RemoveStaged(kStagedPackages);
}
