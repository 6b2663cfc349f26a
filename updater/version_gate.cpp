#include "updater/version_gate.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/status_files.h"
#include "common/update_errors.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/regular_file.h"
#include "flash/partition_model.h"
#include "updater/capacity_check.h"
#include "updater/root_mount.h"

namespace {

constexpr char kVersionFileName[] = "VERSION";
constexpr char kSystemInfoFile[] = "/etc.defaults/kivoinfo.conf";
constexpr char kSystemVersionFile[] = "/etc.defaults/VERSION";
constexpr std::size_t kPathSize = 512;  // at most 511 characters
// Equals the longest text a UniqueText can hold, so a model identifier that was read successfully
// is compared in full.
constexpr int kUniqueCompareLength = 32;
constexpr std::int32_t kOldestDirectVersion = 400;  // KOS 4.0
constexpr std::int32_t kOldestKos22Path = 200;      // 2.0 and older go through KOS 2.2 first

// Value buffers: the longest value accepted plus the terminator.
using UniqueText = char[33];
using MajorText = char[5];
using MinorText = char[5];
using PhaseText = char[17];
using BuildText = char[9];
using SizeText = char[128];

// Reads a key whose value fits the buffer. An empty value reads as empty text; an absent key or
// a longer value makes the read fail.
template <std::size_t N>
bool ReadValue(const char* file, const char* key, char (&value)[N]) {
    // Leaves the buffer a valid empty string even if the lookup writes nothing.
    value[0] = '\0';
    return KVLIBCFileGetKeyValue(file, key, value, N, 0) > 0;
}

// The same from the start of an open file.
template <std::size_t N>
bool ReadValue(FILE* stream, const char* key, char (&value)[N]) {
    value[0] = '\0';
    return std::fseek(stream, 0, SEEK_SET) == 0 &&
           KVLIBIStreamGetKeyValue(stream, key, value, N, 0) > 0;
}

// The package's VERSION file, open for reading when it is a non-empty regular file its owner
// may read. It belongs to the package: a link there is refused rather than followed (it could
// name any file of the system, whose values the failure lines would then show), it is opened
// without waiting on a FIFO, and every key is read from the one file opened.
kivo::File OpenPatchVersionFile(const char* path) {
    kivo::Fd fd = kivo::OpenRegularFile(path, O_RDONLY, kivo::LinkPolicy::kRefuse);
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || (status.st_mode & S_IRUSR) == 0 ||
        status.st_size <= 0) {
        return kivo::File();
    }
    kivo::File file(fdopen(fd.get(), "r"));
    if (file) (void)fd.release();
    return file;
}

// Lets a failing path set the error number and return in one statement. pError is dereferenced
// unchecked, so callers test it for null first.
int Fail(int* pError, int number) {
    *pError = number;
    return -1;
}

}  // namespace

namespace kivo {

// The remainder keeps a large minor version from spilling into the major part: 4 and 2 give 402,
// and 4 and 104 give 404. A major version read through MajorText has at most four characters, so
// the product stays far inside 32 bits.
std::int32_t VersionNumber(std::int32_t major, std::int32_t minor) {
    return major * 100 + minor % 100;
}

// The lower bound corresponds to version 1.0. Text that is not a number parses to 0, so an
// unreadable build number is refused here too.
bool IsValidVersion(std::int32_t versionNumber, std::int32_t buildNumber) {
    return versionNumber >= 100 && buildNumber != 0;
}

std::int32_t ParseVersionInt(const char* text) {
    // Parsing in 64 bits first makes the range tests below possible. A phase of "9999999999" fits
    // its buffer but not 32 bits, and becomes 2147483647.
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::int64_t ParseVersionInt64(const char* text) {
    return std::strtoll(text, nullptr, 10);
}

}  // namespace kivo

int UPDTGetPatchVersion(const char* szDir, UPDT_PATCH_INFO* pPatchInfo, int* pError) {
    if (szDir == nullptr || pPatchInfo == nullptr || pError == nullptr) {
        KIVO_LOG_ERR("%s:%d bad parameters");
        return -1;
    }
    char path[kPathSize];
    const int length = std::snprintf(path, sizeof path, "%s/%s", szDir, kVersionFileName);
    kivo::File file;
    if (length >= 0 && static_cast<std::size_t>(length) < sizeof path) {
        file = OpenPatchVersionFile(path);
    }
    if (!file) {
        KIVO_LOG_ERR("%s:%d the file [%s]", path);
        return Fail(pError, UPDT_ERR_READ_PATCH_VERSION);
    }
    FILE* const version = file.get();

    UniqueText unique;
    if (!ReadValue(version, "unique", unique)) return Fail(pError, UPDT_ERR_READ_PATCH_MODEL);

    MajorText major;
    MinorText minor;
    PhaseText phase;
    BuildText build;
    SizeText extractSize, packageSize, indexdbSize;
    const char* failure = nullptr;
    if (!ReadValue(version, "majorversion", major)) {
        failure = "Fail to read new major version";
    } else if (!ReadValue(version, "minorversion", minor)) {
        failure = "Fail to read new minor version";
    } else if (!ReadValue(version, "buildphase", phase)) {
        failure = "Fail to read new build phase";
    } else if (!ReadValue(version, "buildnumber", build)) {
        failure = "Fail to read new build number";
    } else if (!ReadValue(version, "extractsize", extractSize)) {
        failure = "Fail to get patch size";
    } else if (!ReadValue(version, "packageextractsize", packageSize)) {
        failure = "Fail to get package size";
    } else if (!ReadValue(version, "indexdbextractsize", indexdbSize)) {
        failure = "Fail to get indexdb size";
    }
    if (failure != nullptr) {
        KIVO_LOG_ERR("%s:%d %s", failure);
        return Fail(pError, UPDT_ERR_READ_PATCH_VERSION);
    }

    std::snprintf(pPatchInfo->unique, sizeof pPatchInfo->unique, "%s", unique);
    pPatchInfo->majorversion = kivo::ParseVersionInt(major);
    pPatchInfo->minorversion = kivo::ParseVersionInt(minor);
    pPatchInfo->buildphase = kivo::ParseVersionInt(phase);
    pPatchInfo->buildnumber = kivo::ParseVersionInt(build);
    pPatchInfo->versionnumber =
        kivo::VersionNumber(pPatchInfo->majorversion, pPatchInfo->minorversion);
    pPatchInfo->extractsize = kivo::ParseVersionInt64(extractSize);
    pPatchInfo->packageextractsize = kivo::ParseVersionInt64(packageSize);
    pPatchInfo->indexdbextractsize = kivo::ParseVersionInt64(indexdbSize);

    if (!kivo::IsValidVersion(pPatchInfo->versionnumber, pPatchInfo->buildnumber)) {
        KIVO_LOG_ERR("%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build,
                     major, minor);
        return Fail(pError, UPDT_ERR_READ_PATCH_VERSION);
    }
    return 0;
}

int UPDTGetSystemVersion(const char* szRoot, UPDT_SYSTEM_VERSION* pSystem, int* pError) {
    if (szRoot == nullptr || pSystem == nullptr || pError == nullptr) {
        KIVO_LOG_ERR("%s:%d bad parameters");
        return -1;
    }
    char infoPath[kPathSize];
    char versionPath[kPathSize];
    // Both constants begin with a slash, so the root "/" gives "///etc.defaults/VERSION". Repeated
    // slashes are harmless, and the same format serves "/tmpRoot".
    std::snprintf(infoPath, sizeof infoPath, "%s/%s", szRoot, kSystemInfoFile);
    std::snprintf(versionPath, sizeof versionPath, "%s/%s", szRoot, kSystemVersionFile);

    UniqueText unique;
    if (!ReadValue(infoPath, "unique", unique)) {
        KIVO_LOG_ERR("%s:%d fail to read company in %s", infoPath);
        return Fail(pError, UPDT_ERR_READ_MODEL);
    }

    MajorText major;
    MinorText minor;
    PhaseText phase;
    BuildText build;
    const char* failure = nullptr;
    if (!ReadValue(versionPath, "majorversion", major)) {
        failure = "fail to read major version in";
    } else if (!ReadValue(versionPath, "minorversion", minor)) {
        failure = "fail to read minor version in";
    } else if (!ReadValue(versionPath, "buildphase", phase)) {
        failure = "fail to read buildphase in";
    } else if (!ReadValue(versionPath, "buildnumber", build)) {
        failure = "fail to read buildnumber in";
    }
    if (failure != nullptr) {
        KIVO_LOG_ERR("%s:%d %s %s", failure, versionPath);
        return Fail(pError, UPDT_ERR_READ_VERSION);
    }

    std::snprintf(pSystem->unique, sizeof pSystem->unique, "%s", unique);
    pSystem->majorversion = kivo::ParseVersionInt(major);
    pSystem->minorversion = kivo::ParseVersionInt(minor);
    pSystem->buildphase = kivo::ParseVersionInt(phase);
    pSystem->buildnumber = kivo::ParseVersionInt(build);
    pSystem->versionnumber = kivo::VersionNumber(pSystem->majorversion, pSystem->minorversion);

    if (!kivo::IsValidVersion(pSystem->versionnumber, pSystem->buildnumber)) {
        KIVO_LOG_ERR("%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot,
                     build, major, minor);
        return Fail(pError, UPDT_ERR_READ_VERSION);
    }
    return 0;
}

// Applies the rules in order: major versions, the oldest release that can be updated in place,
// then build numbers. The first broken rule sets the error.
int UPDTCheckVersion(const UPDT_SYSTEM_VERSION* pSystem, const UPDT_PATCH_INFO* pPatchInfo,
                     int fNetInstall, int fDisk, int* pError) {
    if (pSystem == nullptr || pPatchInfo == nullptr || pError == nullptr) {
        KIVO_LOG_ERR("%s:%d bad parameters");
        return -1;
    }
    // Holds in network-install mode as well: a system or package with major version 1 or lower is
    // refused there too.
    if (pSystem->majorversion <= 1 || pPatchInfo->majorversion <= 1) {
        KIVO_LOG_ERR("%s:%d orgMajorVersion=%d, patch version: %d", pSystem->majorversion,
                     pPatchInfo->majorversion);
        return Fail(pError, UPDT_ERR_MAJOR_VERSION);
    }
    // A network install replaces whatever is on the disk, so only an update in place needs the
    // installed release to be one that can be updated directly.
    if (!fNetInstall && pSystem->versionnumber < kOldestDirectVersion) {
        KIVO_LOG_ERR("%s:%d orgKOSVersion=%d", pSystem->versionnumber);
        // Major version 1 was refused above, so with a non-negative minor version only number 200
        // gets the first message. For example, 3.2 gives 302 and gets the second.
        UPDTSetMessage(pSystem->versionnumber <= kOldestKos22Path ? kMsgUpgradeTo22First
                                                                  : kMsgUpgradeTo40First);
        return Fail(pError, UPDT_ERR_UPDATE_UNKNOWN);
    }
    // The running system must get a newer build; the disk may be reinstalled with its own build.
    const bool newEnough = fDisk ? pPatchInfo->buildnumber >= pSystem->buildnumber
                                 : pPatchInfo->buildnumber > pSystem->buildnumber;
    // Written before the decision, so the log shows both build numbers on success as well as on
    // refusal.
    KIVO_LOG_ERR("%s:%d orgBuildNumber = %d, newBuildNumber=%d", pSystem->buildnumber,
                 pPatchInfo->buildnumber);
    // Only build numbers decide here. With build 5000 on both sides, the disk check passes and the
    // running-system check fails; a higher version number with a lower build is refused in both.
    if (!newEnough) return Fail(pError, UPDT_ERR_VERSION);

    // The fixed text, dots and eight 32-bit numbers of up to 11 characters each need at most 127
    // characters, so the line is never cut.
    char line[256];
    std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %d.%d.%d.%d",
                  pSystem->majorversion, pSystem->minorversion, pSystem->buildphase,
                  pSystem->buildnumber, pPatchInfo->majorversion, pPatchInfo->minorversion,
                  pPatchInfo->buildphase, pPatchInfo->buildnumber);
    UPDTLog(line);
    return 0;
}

int UPDTCheckUnique(const char* szOrgUnique, const char* szNewUnique) {
    if (szOrgUnique == nullptr || szNewUnique == nullptr) {
        KIVO_LOG_ERR("%s:%d bad parameters");
        return -1;
    }
    // The comparison ends at the terminator if that comes first, so an identifier that is merely
    // the beginning of the other does not match.
    if (strncasecmp(szOrgUnique, szNewUnique, kUniqueCompareLength) == 0) return 0;
    KIVO_LOG_ERR("%s:%d Org Unique = [%s], New Unique=[%s]", szOrgUnique, szNewUnique);
    return -1;
}

namespace {

// The analysis proper; the caller releases /tmpRoot whatever happened here.
int AnalyzeMounted(int fNetInstall, UPDT_PATCH_INFO* pPatchInfo) {
    // The driver has entered the package directory; its absolute name reads better in the log.
    const char* packageDir = gszPackageDir[0] != '\0' ? gszPackageDir : ".";
    // The callee leaves the error untouched when an argument is missing, so a fitting number is
    // set before each call.
    int error = UPDT_ERR_READ_PATCH_VERSION;
    if (UPDTGetPatchVersion(packageDir, pPatchInfo, &error) != 0) return error;
    if (CheckSystemPartitionSize(pPatchInfo) != 0) return UPDT_ERR_BOOTMEDIA_SPACE;

    UPDT_SYSTEM_VERSION running{};
    error = UPDT_ERR_READ_VERSION;
    // The running system is checked in network-install mode too, before the disk is mounted.
    if (UPDTGetSystemVersion("/", &running, &error) != 0) return error;
    if (UPDTCheckVersion(&running, pPatchInfo, fNetInstall, 0, &error) != 0) return error;
    if (UPDTCheckUnique(running.unique, pPatchInfo->unique) != 0) return UPDT_ERR_COMPANY;
    if (CheckPackageSize(pPatchInfo) != 0) return UPDT_ERR_BOOTMEDIA_SPACE;
    // An update in place ends here and never mounts the disk's system partition.
    if (!fNetInstall) return 0;

    char device[32];
    if (DiskSysDevicePathGet(device, sizeof device) != 0 ||
        UPDTMountRoot(device, kDiskRootMountPoint) != 0) {
        KIVO_LOG_ERR("%s:%d fail to mount root partition at %s", kDiskRootMountPoint);
        return UPDT_ERR_MOUNT_DISK_ROOT;
    }
    UPDT_SYSTEM_VERSION disk{};
    error = UPDT_ERR_READ_VERSION;
    // Any failed read ends the analysis with success, including a missing key or a build number of
    // 0.
    if (UPDTGetSystemVersion(kDiskRootMountPoint, &disk, &error) != 0) {
        return 0;  // a blank disk: nothing there to protect
    }
    // Passing 1 for fDisk accepts an equal build, so the same package can be installed over
    // itself.
    if (UPDTCheckVersion(&disk, pPatchInfo, fNetInstall, 1, &error) != 0) return error;
    return 0;
}

int CheckDiskMounted(const char* szDir, int fNetInstall) {
    char device[32];
    if (DiskSysDevicePathGet(device, sizeof device) != 0 ||
        UPDTMountRoot(device, kDiskRootMountPoint) != 0) {
        KIVO_LOG_ERR("%s:%d fail to mount root partition at %s", kDiskRootMountPoint);
        return UPDT_ERR_MOUNT_DISK_ROOT;
    }
    UPDT_SYSTEM_VERSION disk{};
    int error = UPDT_ERR_READ_VERSION;
    // The disk is read before the package, so when it holds no readable version the result is 0
    // and szDir is not examined.
    if (UPDTGetSystemVersion(kDiskRootMountPoint, &disk, &error) != 0) return 0;
    UPDT_PATCH_INFO patch{};
    error = UPDT_ERR_READ_PATCH_VERSION;
    if (UPDTGetPatchVersion(szDir, &patch, &error) != 0) return error;
    if (UPDTCheckVersion(&disk, &patch, fNetInstall, 1, &error) != 0) return error;
    return 0;
}

}  // namespace

int UPDTAnalyze(int fNetInstall, UPDT_PATCH_INFO* pPatchInfo) {
    if (pPatchInfo == nullptr) {
        KIVO_LOG_ERR("%s:%d bad parameters");
        return UPDT_ERR_READ_PATCH_VERSION;
    }
    // Clears old values, so a run that fails before the package is read leaves zeros.
    std::memset(pPatchInfo, 0, sizeof *pPatchInfo);
    // The result is kept so that the unmount follows every early return, even a failed mount or an
    // update in place that mounted nothing. The unmount's own outcome does not change it.
    const int result = AnalyzeMounted(fNetInstall, pPatchInfo);
    (void)UPDTUmountRoot(kDiskRootMountPoint);
    return result;
}

int UPDTCheckDiskVersion(const char* szDir, int fNetInstall) {
    // Returning here leaves the mount point alone, since nothing has been mounted yet.
    if (!fNetInstall || szDir == nullptr) {
        KIVO_LOG_ERR("%s:%d Bad parameters: is network install: %d", fNetInstall);
        return -1;
    }
    const int result = CheckDiskMounted(szDir, fNetInstall);
    (void)UPDTUmountRoot(kDiskRootMountPoint);
    return result;
}
