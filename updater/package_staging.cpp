#include "updater/package_staging.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/shell_command.h"
#include "common/status_files.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "corelib/shell_quote.h"

namespace {

constexpr std::size_t kPathSize = 4096;  // at most 4095 characters
constexpr char kSystemArchive[] = "hda1.tgz";
constexpr char kPackages[] = "packages";
constexpr char kIndexdb[] = "indexdb.tgz";
constexpr int kStagedProgress = 70;

// The volume that staging works on, for the removal after a failure.
char gszStagingVolume[kPathSize] = "/volume1";

// "<directory>/<name>" when it fits. A relative directory that begins with '-' gets "./" in
// front, so that mv and rm take the path as a path and never as an option.
bool JoinPath(char (&path)[kPathSize], const char* directory, const char* name) {
    const char* lead = directory[0] == '-' ? "./" : "";
    const int length = std::snprintf(path, sizeof path, "%s%s/%s", lead, directory, name);
    return length >= 0 && static_cast<std::size_t>(length) < sizeof path;
}

bool Exists(const char* path) {
    return access(path, F_OK) == 0;
}

// "/bin/rm -rf <path>" with an argument vector, in the caller's directory; its exit status or -1.
int RemoveTree(const char* path) {
    const char* const argv[] = {"rm", "-rf", path, nullptr};
    return KVLIBCExecArgv("/bin/rm", argv, 1);
}

// Moves the package file to its staged name with the shell's mv. Both paths are quoted, so a
// package directory or volume path never changes what the command does.
bool MoveToVolume(const char* packageDir, const char* name, const char* volume,
                  const char* stagedName, std::string& command) {
    char source[kPathSize];
    char destination[kPathSize];
    if (!JoinPath(source, packageDir, name) || !JoinPath(destination, volume, stagedName)) {
        command = std::string("/bin/mv -f <path too long> ") + name;
        return false;
    }
    command = "/bin/mv -f " + kivo::ShellQuote(source) + " " + kivo::ShellQuote(destination);
    return UPDTExecute(command.c_str()) == 0;
}

bool PackageHolds(const char* packageDir, const char* name) {
    char path[kPathSize];
    return JoinPath(path, packageDir, name) && Exists(path);
}

void UnlinkStaged(const char* name) {
    char path[kPathSize];
    if (!JoinPath(path, gszStagingVolume, name) || !Exists(path)) return;
    if (unlink(path) != 0) KIVO_LOG_ERR("%s:%d unlink %s fail [%s]", path, std::strerror(errno));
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
    UnlinkStaged(kStagedSystemTar);
    UnlinkStaged(kStagedSystemArchive);
    char packages[kPathSize];
    if (!JoinPath(packages, gszStagingVolume, kStagedPackages) || !Exists(packages)) return;
    if (RemoveTree(packages) != 0) {
        KIVO_LOG_ERR("%s:%d remove %s fail [%s]", packages, std::strerror(errno));
    }
}
