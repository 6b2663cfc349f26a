#include "flash/fis_check.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/log.h"
#include "corelib/regular_file.h"

namespace {

constexpr char kOp[] = "UPDTInitPatchInfo";
constexpr char kBootLoaderName[] = "RedBoot";
constexpr char kFisDirectoryName[] = "FIS Directory";
// Flash addresses are 32-bit: nothing lies at or past 4 GiB.
constexpr std::uint64_t kAddressSpaceEnd = std::uint64_t{1} << 32;
// The most records read from a package's directory image: a whole 1 MiB of them.
constexpr std::size_t kMostImageRecords = 4096;

// A range of flash addresses, [begin, end), and the name it goes by.
struct Extent {
    std::string name;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

struct Span {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

std::string NameOf(const KIVO_FIS_RECORD& record) {
    return std::string(FisRecordName(record));
}

Extent ExtentOf(const KIVO_FIS_RECORD& record) {
    const std::uint64_t base = FisRecordFlashBase(record);
    return {NameOf(record), base, base + FisRecordSize(record)};
}

// The flash: from the boot loader's partition (without one, the lowest record) to the end of the
// FIS directory's own partition, never past 4 GiB. None without a FIS Directory record.
std::optional<Span> FlashSpanOf(const KIVO_FIS_RECORD* pRecords, int count) {
    const KIVO_FIS_RECORD* directory = nullptr;
    const KIVO_FIS_RECORD* bootLoader = nullptr;
    std::uint64_t lowest = kAddressSpaceEnd;
    for (int i = 0; i < count; ++i) {
        if (FisRecordNameIs(pRecords[i], kFisDirectoryName)) directory = &pRecords[i];
        if (bootLoader == nullptr && FisRecordNameIs(pRecords[i], kBootLoaderName)) {
            bootLoader = &pRecords[i];
        }
        lowest = std::min<std::uint64_t>(lowest, FisRecordFlashBase(pRecords[i]));
    }
    if (directory == nullptr) return std::nullopt;
    const Extent end = ExtentOf(*directory);
    return Span{bootLoader != nullptr ? FisRecordFlashBase(*bootLoader) : lowest,
                std::min(end.end, kAddressSpaceEnd)};
}

bool Inside(const Extent& extent, const Span& span) {
    return extent.begin >= span.begin && extent.end <= span.end;
}

// The first two extents that share a byte, in flash order; empty extents share none.
std::optional<std::pair<Extent, Extent>> FirstOverlap(std::vector<Extent> extents) {
    std::erase_if(extents, [](const Extent& e) { return e.end <= e.begin; });
    std::stable_sort(extents.begin(), extents.end(),
                     [](const Extent& a, const Extent& b) { return a.begin < b.begin; });
    for (std::size_t i = 1; i < extents.size(); ++i) {
        // Sorted by start: an overlap, if any, is with the neighbour that reaches furthest.
        std::size_t reach = 0;
        for (std::size_t j = 1; j < i; ++j) {
            if (extents[j].end > extents[reach].end) reach = j;
        }
        if (extents[i].begin < extents[reach].end) return std::pair{extents[reach], extents[i]};
    }
    return std::nullopt;
}

bool RecordIsSound(const KIVO_FIS_RECORD& record, const Span& span, std::uint32_t eraseBlock) {
    const std::string name = NameOf(record);
    const std::uint32_t base = FisRecordFlashBase(record);
    const std::uint32_t size = FisRecordSize(record);
    if (base % eraseBlock != 0 || size % eraseBlock != 0) {
        KVLIBILog(LOG_ERR,
                  "%s(%d): FIS record [%s] is not on erase-block boundaries: flash base "
                  "0x%08X, size 0x%08X, erase block 0x%08X",
                  kOp, __LINE__, name.c_str(), base, size, eraseBlock);
        return false;
    }
    if (!Inside(ExtentOf(record), span)) {
        KVLIBILog(LOG_ERR,
                  "%s(%d): FIS record [%s] lies outside the flash: flash base 0x%08X, size "
                  "0x%08X, the flash 0x%08llX to 0x%08llX",
                  kOp, __LINE__, name.c_str(), base, size,
                  static_cast<unsigned long long>(span.begin),
                  static_cast<unsigned long long>(span.end));
        return false;
    }
    if (FisRecordDataLength(record) > size) {
        KVLIBILog(LOG_ERR,
                  "%s(%d): FIS record [%s] has more data than room: data length 0x%08X, size "
                  "0x%08X",
                  kOp, __LINE__, name.c_str(), FisRecordDataLength(record), size);
        return false;
    }
    return true;
}

// The row of the patch table for a partition name, or none.
const PATCHINFO* RowNamed(const PATCHINFO* pTable, std::string_view name) {
    for (std::size_t i = 0; i < kPatchTableSize && pTable[i].name != nullptr; ++i) {
        if (std::strlen(pTable[i].name) == name.size() &&
            strncasecmp(pTable[i].name, name.data(), name.size()) == 0) {
            return &pTable[i];
        }
    }
    return nullptr;
}

// The first of the records with this name, or none.
const KIVO_FIS_RECORD* RecordNamed(std::span<const KIVO_FIS_RECORD> records,
                                   const std::string& name) {
    for (const KIVO_FIS_RECORD& record : records) {
        if (FisRecordNameIs(record, name.c_str())) return &record;
    }
    return nullptr;
}

// Where a partition is once the plan is carried out, and the data length it then has.
struct Placement {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    std::uint32_t dataLength = 0;
    bool dataLengthSet = true;  // false for a record whose data length the update sets itself
};

Placement PlacementOf(const PATCHINFO* pTable, const KIVO_FIS_RECORD& record) {
    const PATCHINFO* row = RowNamed(pTable, FisRecordName(record));
    if (row == nullptr || row->fneedupdate == 0) {
        return {FisRecordFlashBase(record), FisRecordSize(record), FisRecordDataLength(record)};
    }
    // The directory's own record gets the length of the image after the image is written.
    const bool isDirectory = strcasecmp(row->name, kFisDirectoryName) == 0;
    return {row->start, row->size, row->datalen, !isDirectory};
}

// Reads the records of a directory image up to its first erased record or its end.
bool ReadImageRecords(const char* path, std::vector<KIVO_FIS_RECORD>& records) {
    const kivo::Fd fd = kivo::OpenRegularFile(path, O_RDONLY, kivo::LinkPolicy::kRefuse);
    if (!fd) return false;
    while (records.size() < kMostImageRecords) {
        KIVO_FIS_RECORD record;
        std::size_t got = 0;
        while (got < sizeof record.bytes) {
            const ssize_t n = read(fd.get(), record.bytes + got, sizeof record.bytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < sizeof record.bytes || FisRecordIsEnd(record)) return true;
        records.push_back(record);
    }
    return true;
}

void LogImageMismatch(const char* image, const std::string& record, const std::string& reason) {
    KVLIBILog(LOG_ERR,
              "%s(%d): file [%s] of the patch package does not describe the flash the update "
              "leaves: record [%s] %s",
              kOp, __LINE__, image, record.c_str(), reason.c_str());
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string Described(const Placement& placement) {
    std::string text = "flash base " + Hex(placement.base) + ", size " + Hex(placement.size);
    if (placement.dataLengthSet) text += ", data length " + Hex(placement.dataLength);
    return text;
}

}  // namespace

namespace kivo::flash {

bool FisDirectoryIsSound(const KIVO_FIS_RECORD* pRecords, int count, std::uint32_t eraseBlock) {
    if (pRecords == nullptr || count <= 0 || eraseBlock == 0) return false;
    const std::optional<Span> span = FlashSpanOf(pRecords, count);
    if (!span) {
        KVLIBILog(LOG_ERR, "%s(%d): the FIS directory has no [%s] record", kOp, __LINE__,
                  kFisDirectoryName);
        return false;
    }
    std::vector<Extent> extents;
    for (int i = 0; i < count; ++i) {
        if (!RecordIsSound(pRecords[i], *span, eraseBlock)) return false;
        const std::string name = NameOf(pRecords[i]);
        for (int j = 0; j < i; ++j) {
            if (FisRecordNameIs(pRecords[j], name.c_str())) {
                KVLIBILog(LOG_ERR, "%s(%d): FIS record [%s] appears twice", kOp, __LINE__,
                          name.c_str());
                return false;
            }
        }
        extents.push_back(ExtentOf(pRecords[i]));
    }
    if (const auto overlap = FirstOverlap(std::move(extents))) {
        KVLIBILog(LOG_ERR, "%s(%d): FIS records [%s] and [%s] overlap", kOp, __LINE__,
                  overlap->first.name.c_str(), overlap->second.name.c_str());
        return false;
    }
    return true;
}

std::uint64_t FlashSpanBytes(const KIVO_FIS_RECORD* pRecords, int count) {
    const std::optional<Span> span = FlashSpanOf(pRecords, count);
    return span && span->end > span->begin ? span->end - span->begin : 0;
}

bool PlannedLayoutIsSound(const PATCHINFO* pTable, const KIVO_FIS_RECORD* pRecords, int count) {
    const std::optional<Span> span = FlashSpanOf(pRecords, count);
    if (!span) return false;
    std::vector<Extent> extents;
    for (int i = 0; i < count; ++i) {
        const Placement placement = PlacementOf(pTable, pRecords[i]);
        const Extent extent{NameOf(pRecords[i]), placement.base,
                            std::uint64_t{placement.base} + placement.size};
        if (!Inside(extent, *span)) {
            KVLIBILog(LOG_ERR,
                      "%s(%d): partition [%s] would lie outside the flash after the resize: "
                      "flash base 0x%08X, size 0x%08X",
                      kOp, __LINE__, extent.name.c_str(), placement.base, placement.size);
            return false;
        }
        extents.push_back(extent);
    }
    if (const auto overlap = FirstOverlap(std::move(extents))) {
        KVLIBILog(LOG_ERR,
                  "%s(%d): partitions [%s] and [%s] would overlap after the resize: they lie in "
                  "an order the resize cannot shift",
                  kOp, __LINE__, overlap->first.name.c_str(), overlap->second.name.c_str());
        return false;
    }
    return true;
}

bool PackageDirectoryMatchesPlan(const char* szImage, const PATCHINFO* pTable,
                                 const KIVO_FIS_RECORD* pRecords, int count) {
    std::vector<KIVO_FIS_RECORD> image;
    if (!ReadImageRecords(szImage, image)) {
        const int err = errno;
        KVLIBILog(LOG_ERR, "%s(%d): file [%s] of the patch package cannot be read: %s", kOp,
                  __LINE__, szImage, std::strerror(err));
        return false;
    }
    for (std::size_t i = 0; i < image.size(); ++i) {
        const std::string name = NameOf(image[i]);
        if (RecordNamed(std::span(image).first(i), name) != nullptr) {
            LogImageMismatch(szImage, name, "is there twice");
            return false;
        }
    }
    const std::span<const KIVO_FIS_RECORD> flash(pRecords, static_cast<std::size_t>(count));
    for (const KIVO_FIS_RECORD& record : flash) {
        const std::string name = NameOf(record);
        const KIVO_FIS_RECORD* carried = RecordNamed(image, name);
        if (carried == nullptr) {
            LogImageMismatch(szImage, name, "is missing");
            return false;
        }
        const Placement expected = PlacementOf(pTable, record);
        const Placement found{FisRecordFlashBase(*carried), FisRecordSize(*carried),
                              FisRecordDataLength(*carried), expected.dataLengthSet};
        if (found.base != expected.base || found.size != expected.size ||
            (expected.dataLengthSet && found.dataLength != expected.dataLength)) {
            LogImageMismatch(
                szImage, name,
                "has " + Described(found) + " where the update leaves " + Described(expected));
            return false;
        }
    }
    for (const KIVO_FIS_RECORD& carried : image) {
        const std::string name = NameOf(carried);
        if (RecordNamed(flash, name) == nullptr) {
            LogImageMismatch(szImage, name, "is not on the flash");
            return false;
        }
    }
    return true;
}

}  // namespace kivo::flash
