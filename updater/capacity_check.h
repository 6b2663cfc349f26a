// The two room checks of the analysis: the system partition must hold the unpacked system
// archive, and an internal data volume must hold the application packages.
#pragma once

#include <cstdint>
#include <string_view>

#include "corelib/string_list.h"
#include "updater/patch_info.h"

// Flags of FSPathEnum.
enum FS_PATH_ENUM_FLAG : int {
    FS_PATH_RW = 0x1,  // mounts whose options begin with "rw"
    FS_PATH_RO = 0x2,  // mounts whose options begin with "ro"
};

// Volume classes of VolumePathParse.
enum KIVO_VOLUME_CLASS : int {
    KIVO_VOLUME_INTERNAL = 1,  // "/volume<n>"
    KIVO_VOLUME_X = 2,         // "/volumeX<n>"
    KIVO_VOLUME_USB = 4,       // "/volumeUSB<n>"
    KIVO_VOLUME_SATA = 8,      // "/volumeSATA<n>"
};

// Sectors counted for a system partition that the next boot can grow.
inline constexpr std::uint64_t kResizedSystemSectors = 722862;

// 0 when the system partition can hold the record's extractsize; -1 after setting the user
// message.
int CheckSystemPartitionSize(const UPDT_PATCH_INFO* pPatchInfo);
// 1 when the system partition holds extractsize + 10240 kilobytes, else 0.
int IsSystemPartitionSufficient(std::int64_t extractSizeKB);
// 1 when partition 1, of the given sector count, will be grown to kResizedSystemSectors by the
// next boot, else 0.
int IsSystemPartitionResizeable(std::uint64_t systemSectors);
// Partition szPartition's start sector and id on the disk ("/dev/hda" or "hda"), as the
// partition tool lists them. The partition's sector count, or -1.
std::int64_t RCPartitionConfigs(int partition, const char* szDisk, std::uint64_t* pStart, int* pId);

// 0 when a mounted internal volume has room for twice the record's packageextractsize (or no
// internal volume is mounted); -1 after setting the user message.
int CheckPackageSize(const UPDT_PATCH_INFO* pPatchInfo);
// Appends the mount directories from /proc/mounts (type "aufs" skipped) that begin with the
// prefix (none: every one) and match the flags (none: every one) to the list. 0, or -1.
int FSPathEnum(const char* szPrefix, int flags, KVLIBSZLIST** ppList);
// Bytes available to unprivileged users on the file system of the mount point; 0 when unknown.
std::uint64_t FSGetAvailSize(const char* szMountPoint);
// The class and number of a volume mount point. 0, or -1 when the path is not a volume path.
int VolumePathParse(const char* szPath, int* pClass, int* pNumber);

namespace kivo {

// The fields of one partition line of the partition tool: "<device> <start> <end> <sectors>
// <id> <system>".
struct PartitionLine {
    std::uint64_t start = 0;
    std::int64_t sectors = 0;
    int id = 0;
};

// Reads the start (2nd field), sector count (4th) and hexadecimal id (5th) of a line split at
// blanks and tabs; the fifth field must be followed by a separator. False for a shorter line.
bool ParsePartitionLine(std::string_view line, PartitionLine& out);

}  // namespace kivo
