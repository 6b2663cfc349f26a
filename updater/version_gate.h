// The compatibility gate: before anything is written, the package must be readable and well
// formed, made for this model, newer than the installed system, and the installed system must not
// be too old to be updated directly. In network-install mode the system already on the disk must
// pass as well.
#pragma once

#include <cstdint>

#include "updater/patch_info.h"

// The version of an installed system, read from under a root directory.
struct UPDT_SYSTEM_VERSION {
    char unique[33];  // model identifier, up to 32 characters
    std::int32_t majorversion;
    std::int32_t minorversion;
    std::int32_t versionnumber;  // majorversion * 100 + minorversion % 100
    std::int32_t buildnumber;
    std::int32_t buildphase;
};

// Where the disk's system partition is mounted while it is examined.
inline constexpr char kDiskRootMountPoint[] = "/tmpRoot";

// The analysis of an update run: the package's and the running system's versions, the room
// checks and, in network-install mode, the disk's system. 0 or an update error number.
int UPDTAnalyze(int fNetInstall, UPDT_PATCH_INFO* pPatchInfo);

// The -d mode: the package in szDir against the system on the disk. 0, an update error number,
// or -1 for a bad call (not network-install mode, or no directory).
int UPDTCheckDiskVersion(const char* szDir, int fNetInstall);

// Reads the package's VERSION file in szDir. 0, or -1 with *pError set to the update error
// number (a missing argument: -1 and *pError untouched).
int UPDTGetPatchVersion(const char* szDir, UPDT_PATCH_INFO* pPatchInfo, int* pError);

// Reads the version of the system installed under szRoot. 0, or -1 with *pError set.
int UPDTGetSystemVersion(const char* szRoot, UPDT_SYSTEM_VERSION* pSystem, int* pError);

// The version rules. fDisk is 1 when pSystem describes the system on the disk, 0 for the running
// system. 0, or -1 with *pError set. On success the update log records both versions.
int UPDTCheckVersion(const UPDT_SYSTEM_VERSION* pSystem, const UPDT_PATCH_INFO* pPatchInfo,
                     int fNetInstall, int fDisk, int* pError);

// 0 when the model identifiers are equal in their first 32 characters, ignoring letter case;
// -1 otherwise.
int UPDTCheckUnique(const char* szOrgUnique, const char* szNewUnique);

namespace kivo {

// majorversion * 100 + minorversion % 100.
std::int32_t VersionNumber(std::int32_t major, std::int32_t minor);

// A version is usable when its number is 100 or more and its build number is not 0.
bool IsValidVersion(std::int32_t versionNumber, std::int32_t buildNumber);

// The leading decimal number of a value as the 32-bit target's string-to-integer conversion
// gives it (leading blanks and a sign allowed, saturated at the type's limits); 0 when the text
// does not start with a number.
std::int32_t ParseVersionInt(const char* text);
std::int64_t ParseVersionInt64(const char* text);

}  // namespace kivo
