/*
 * Describes which partitions each board has and decodes the records of the flash's own directory.
 * KIVOFlashSelectBoard copies one of two constant layouts into the global tables. It has to run
 * before SzUPDTGetDeviceByName, which finds no name in the empty table. Lookups by name ignore
 * case, both in the device table and in directory records. The record accessors work on the raw
 * bytes at each call, so records can stay exactly as read.
 */
#include "flash/partition_model.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "corelib/log.h"

namespace {

// The name is the lookup key, because the device differs by board: "vendor" is /dev/mtd4 on the
// normal board and /dev/mtd3 on the junior one.
struct BoardPartition {
    const char* name;
    const char* file;
    const char* device;
};

// Only the first count rows are used. The FIS device repeats the one in the "FIS Directory" row,
// so the two must be changed together.
struct BoardLayout {
    const char* fisDevice;
    std::size_t count;
    std::array<BoardPartition, kMaxBoardPartitions> rows;
};

// Row order is the processing order everywhere in the engine.
constexpr BoardLayout kNormalBoard = {
    "/dev/mtd7",
    8,
    {{
        {"RedBoot", "RedBoot.msys", "/dev/mtd0"},
        {"zImage", "zImage", "/dev/mtd1"},
        {"rd.gz", "rd.bin", "/dev/mtd2"},
        {"AllLib.tgz", "AllLib.tgz", "/dev/mtd3"},
        {"vendor", "vendor", "/dev/mtd4"},
        {"kivocfg", "kivocfg", "/dev/mtd5"},
        {"RedBoot Config", "RedBoot Config", "/dev/mtd6"},
        {"FIS Directory", "FIS Directory", "/dev/mtd7"},
    }},
};

// Without AllLib.tgz and kivocfg the later partitions move down, so the FIS directory is mtd5
// here, not mtd7. The two empty rows lie beyond the count and are not copied.
constexpr BoardLayout kJuniorBoard = {
    "/dev/mtd5",
    6,
    {{
        {"RedBoot", "RedBoot.msys", "/dev/mtd0"},
        {"zImage", "zImage", "/dev/mtd1"},
        {"rd.gz", "rd.bin", "/dev/mtd2"},
        {"vendor", "vendor", "/dev/mtd3"},
        {"RedBoot Config", "RedBoot Config", "/dev/mtd4"},
        {"FIS Directory", "FIS Directory", "/dev/mtd5"},
        {},
        {},
    }},
};

constexpr std::array<const char*, 4> kFixedPartitions = {"kivocfg", "vendor", "RedBoot Config",
                                                         "FIS Directory"};

// Shifting the bytes gives the same result on any host: 00 20 00 00 becomes 0x00200000. Each byte
// is widened to unsigned first, as shifting a promoted int left by 24 could reach the sign bit.
std::uint32_t ReadBigEndian32(const KIVO_FIS_RECORD& record, std::size_t offset) {
    const unsigned char* p = record.bytes + offset;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

const char* gszDevMtdPartition = nullptr;
char gszPackageDir[256] = "";
int gnPartitionCount = 0;
int gfGroupUpdate = 0;
std::uint32_t gEraseBlockSize = 0;
PATCHINFO gPatchInfo[kPatchTableSize] = {};
// The extra row keeps a null name after the last partition even on a full board; the device lookup
// stops there.
KIVO_MTD_DEVICE gMtdDevices[kMaxBoardPartitions + 1] = {};

std::string_view FisRecordName(const KIVO_FIS_RECORD& record) {
    const auto* name = reinterpret_cast<const char*>(record.bytes);
    // A name that fills its field has no terminator, hence the bounded length. The view points
    // into the record and is valid only as long as the record is.
    return {name, strnlen(name, kFisNameSize)};
}
std::uint32_t FisRecordFlashBase(const KIVO_FIS_RECORD& record) { return ReadBigEndian32(record, 16); }
std::uint32_t FisRecordMemBase(const KIVO_FIS_RECORD& record) { return ReadBigEndian32(record, 20); }
std::uint32_t FisRecordSize(const KIVO_FIS_RECORD& record) { return ReadBigEndian32(record, 24); }
std::uint32_t FisRecordEntryPoint(const KIVO_FIS_RECORD& record) { return ReadBigEndian32(record, 28); }
std::uint32_t FisRecordDataLength(const KIVO_FIS_RECORD& record) { return ReadBigEndian32(record, 32); }
// Erased flash reads as 0xFF, so the first byte alone marks the end of the directory.
bool FisRecordIsEnd(const KIVO_FIS_RECORD& record) { return record.bytes[0] == 0xFF; }

void KIVOFlashSelectBoard(KIVO_BOARD_KIND kind) {
    const BoardLayout& layout = kind == KIVO_BOARD_JUNIOR ? kJuniorBoard : kNormalBoard;
    // Clearing whole tables removes the rows of an earlier selection, which would otherwise remain
    // after a switch from 8 rows to 6. It also wipes whatever a plan has stored in the patch
    // table, so planning must come after this call.
    std::fill(std::begin(gPatchInfo), std::end(gPatchInfo), PATCHINFO{});
    std::fill(std::begin(gMtdDevices), std::end(gMtdDevices), KIVO_MTD_DEVICE{});
    for (std::size_t row = 0; row < layout.count; ++row) {
        gPatchInfo[row].name = layout.rows[row].name;
        gPatchInfo[row].file = layout.rows[row].file;
        gMtdDevices[row] = {layout.rows[row].name, layout.rows[row].device};
    }
    gszDevMtdPartition = layout.fisDevice;
    gnPartitionCount = static_cast<int>(layout.count);
}

int UPDTIsFixedPartition(const char* szName) {
    if (szName == nullptr) return 0;
    return std::any_of(kFixedPartitions.begin(), kFixedPartitions.end(),
                       [szName](const char* fixed) { return strcasecmp(fixed, szName) == 0; })
               ? 1
               : 0;
}

const char* SzUPDTGetDeviceByName(const char* szName) {
    if (szName == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (const KIVO_MTD_DEVICE* row = gMtdDevices; row->name != nullptr; ++row) {
        if (strcasecmp(row->name, szName) == 0) return row->device;
    }
    KVLIBILog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return nullptr;
}

bool FisRecordNameIs(const KIVO_FIS_RECORD& record, const char* szName) {
    const std::string_view name = FisRecordName(record);
    // Comparing lengths first keeps "vendor" from matching a longer name that begins with it. The
    // compare is bounded because the record's name may lack a terminator. The given name must not
    // be null.
    return std::strlen(szName) == name.size() &&
           strncasecmp(name.data(), szName, name.size()) == 0;
}

int GetIdxByName(const char* szName, const KIVO_FIS_RECORD* pRecords, int count) {
    if (szName == nullptr || pRecords == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // With duplicate names the first record wins. A count of 0 ends in the same logged -1 as an
    // unknown name.
    for (int i = 0; i < count; ++i) {
        if (FisRecordNameIs(pRecords[i], szName)) return i;
    }
    KVLIBILog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return -1;
}
