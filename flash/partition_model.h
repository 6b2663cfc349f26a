// The boot flash as the engine sees it: the two board kinds with their fixed partition and
// device tables, the working copies the update driver selects once per run, the per-partition
// patch record and the on-flash FIS directory record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

enum KIVO_BOARD_KIND : int {
    KIVO_BOARD_NORMAL = 0,  // 8 partitions, FIS directory on /dev/mtd7
    KIVO_BOARD_JUNIOR = 1,  // 6 partitions, FIS directory on /dev/mtd5
};

// Per-partition working record: seeded from the board's partition table, filled by the
// planning, consumed by the writer.
struct PATCHINFO {
    const char* name;      // partition name (static)
    const char* file;      // image file inside the package directory (static)
    std::uint32_t start;   // absolute flash address of the partition
    std::uint32_t datalen; // image bytes that are (or will be) in the partition
    std::uint32_t size;    // partition size in bytes
    std::int32_t balance;  // spare erase blocks; negative when the image does not fit
    std::int32_t nadjust;  // erase blocks added (+) or taken (-) by the resize plan
    int fneedupdate;       // 1 when the partition is erased and rewritten
};

// One row of a device table: partition name to character device.
struct KIVO_MTD_DEVICE {
    const char* name;
    const char* device;
};

inline constexpr std::size_t kPatchTableSize = 16;
inline constexpr std::size_t kMaxBoardPartitions = 8;

// The FIS directory: consecutive 256-byte records, numbers big-endian whatever the host.
inline constexpr std::size_t kFisRecordSize = 256;
inline constexpr std::size_t kFisNameSize = 16;
struct KIVO_FIS_RECORD {
    unsigned char bytes[kFisRecordSize];
};
static_assert(sizeof(KIVO_FIS_RECORD) == kFisRecordSize);

// Field readers of a FIS record.
std::string_view FisRecordName(const KIVO_FIS_RECORD& record);  // up to the first NUL, <= 16
std::uint32_t FisRecordFlashBase(const KIVO_FIS_RECORD& record);
std::uint32_t FisRecordMemBase(const KIVO_FIS_RECORD& record);
std::uint32_t FisRecordSize(const KIVO_FIS_RECORD& record);
std::uint32_t FisRecordEntryPoint(const KIVO_FIS_RECORD& record);
std::uint32_t FisRecordDataLength(const KIVO_FIS_RECORD& record);
// A record whose first byte is 0xFF (erased flash) ends the directory.
bool FisRecordIsEnd(const KIVO_FIS_RECORD& record);

// Process-wide engine state, set by the update driver before any flash work.
extern const char* gszDevMtdPartition;    // FIS directory device, "/dev/mtd7" or "/dev/mtd5"
extern char gszPackageDir[256];           // absolute package directory (b@ckup lives under it)
extern int gnPartitionCount;              // 8 or 6
extern int gfGroupUpdate;                 // 1 in group-update mode
extern std::uint32_t gEraseBlockSize;     // set by the planning
extern PATCHINFO gPatchInfo[kPatchTableSize];              // the patch table (working copy)
extern KIVO_MTD_DEVICE gMtdDevices[kMaxBoardPartitions + 1]; // working device table, null-ended

// Copies the board's partition table into the patch table (numeric fields zero, rows past the
// board's count zero), its device table into the working device table, and sets
// gszDevMtdPartition and the partition count.
void KIVOFlashSelectBoard(KIVO_BOARD_KIND kind);

// 1 when the name is one of the partitions that never move or resize (any letter case).
int UPDTIsFixedPartition(const char* szName);

// The device path of the named partition in the working device table (any letter case, first
// match), or null with a log line for a null or unknown name. Image file names are not
// partition names: "rd.bin" is unknown.
const char* SzUPDTGetDeviceByName(const char* szName);

// The index of the first of the count consecutive FIS records whose name equals the partition
// name (any letter case), or -1 with a log line for null arguments or no match.
int GetIdxByName(const char* szName, const KIVO_FIS_RECORD* pRecords, int count);

// True when a FIS record carries this partition name, compared without regard to case.
bool FisRecordNameIs(const KIVO_FIS_RECORD& record, const char* szName);
