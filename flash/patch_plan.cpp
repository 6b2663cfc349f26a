#include "flash/patch_plan.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/file_handle.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "corelib/regular_file.h"
#include "flash/fis_check.h"
#include "flash/mtd_device.h"

namespace {

// The helpers log under this name, since __func__ would name the helper and not the planning.
constexpr char kInitOp[] = "UPDTInitPatchInfo";
constexpr char kBootImageFile[] = "RedBoot.msys";
constexpr char kFisDirectoryName[] = "FIS Directory";
constexpr char kKernelName[] = "zImage";
constexpr char kChecksumProgram[] = "/usr/bin/cksum";
constexpr char kMtdDevicePrefix[] = "/dev/mtd";
// The padded copy of the boot image; a fresh name for every comparison, since a root process
// must not write through a fixed name in the world-writable /tmp.
constexpr char kPaddedImageTemplate[] = "/tmp/imgbuff.XXXXXX";
// Room for 15 characters and the NUL; a 32-bit checksum has at most 10 decimal digits, so it is
// never cut.
constexpr std::size_t kChecksumTextSize = 16;

// Rounds up: with 0x10000-byte blocks, 0x10000 bytes need 1 block, 0x10001 need 2 and 0 need none.
// The sum is made in 64 bits so that a length near 4 GiB does not wrap before the division.
std::uint32_t BlocksFor(std::uint64_t bytes) {
    return static_cast<std::uint32_t>((bytes + gEraseBlockSize - 1) / gEraseBlockSize);
}

bool IsBootImageRow(const PATCHINFO& row) {
    return row.file != nullptr && std::strcmp(row.file, kBootImageFile) == 0;
}

// Flash span that the movable partitions and the fixed ones behind them share: from the start of
// the kernel partition to the end of the FIS directory. 0 when the directory does not allow it.
std::uint32_t FlashSize(const KIVO_FIS_RECORD* pRecords, int count) {
    std::uint32_t addrMtd7 = 0;
    std::uint32_t sizeMtd7 = 0;
    std::uint32_t addrMtd0 = 0;
    for (int i = 0; i < count; ++i) {
        if (FisRecordNameIs(pRecords[i], kFisDirectoryName)) {
            addrMtd7 = FisRecordFlashBase(pRecords[i]);
            sizeMtd7 = FisRecordSize(pRecords[i]);
        } else if (FisRecordNameIs(pRecords[i], kKernelName)) {
            addrMtd0 = FisRecordFlashBase(pRecords[i]);
        }
    }
    // The kernel must lie below the directory, or the unsigned subtraction would wrap to a huge
    // span. For example, a kernel at 0x80000 and a directory at 0x7F0000 of size 0x10000 give
    // 0x780000.
    if (sizeMtd7 != 0 && addrMtd0 < addrMtd7) return addrMtd7 - addrMtd0 + sizeMtd7;
    KVLIBILog(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", kInitOp,
              __LINE__, static_cast<unsigned long>(addrMtd7), static_cast<unsigned long>(addrMtd0),
              static_cast<unsigned long>(sizeMtd7));
    return 0;
}

void LogRow(const PATCHINFO& row, std::uint32_t nblock) {
    KVLIBILog(LOG_ERR,
              "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
              "nblock[%d] balance[%d] fneedupdate[%d]",
              row.name, row.file, row.start, static_cast<int>(row.size),
              static_cast<unsigned long>(row.datalen), static_cast<int>(nblock), row.balance,
              row.fneedupdate);
}

// Whether an image of the package can be written to its partition: a regular file named
// without a link (a link could name a device, even the partition itself; a FIFO or a device
// would be read for ever or block), with data, and no larger than the partition can become: a
// fixed partition never grows, any other at most to the whole flash. False, logged, otherwise.
bool ImageIsUsable(const PATCHINFO& row, const struct stat& status, const KIVO_FIS_RECORD& record,
                   std::uint64_t flashBytes) {
    const char* refusal = nullptr;
    switch (kivo::RefusalOf(status.st_mode)) {
        case 0:
            break;
        case ELOOP:
            refusal = "it is a symbolic link";
            break;
        case EISDIR:
            refusal = "it is a folder";
            break;
        default:
            refusal = "it is not a regular file";
            break;
    }
    if (refusal == nullptr && status.st_size == 0) refusal = "it is empty";
    if (refusal != nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): file [%s] of the patch package is refused: %s", kInitOp,
                  __LINE__, row.file, refusal);
        return false;
    }
    const auto bytes = static_cast<std::uint64_t>(status.st_size);
    if (UPDTIsFixedPartition(row.name) == 1 && bytes > FisRecordSize(record)) {
        KVLIBILog(LOG_ERR,
                  "%s(%d): file [%s] of the patch package is refused: its %llu bytes are more "
                  "than partition [%s] holds (%lu bytes), which never grows",
                  kInitOp, __LINE__, row.file, static_cast<unsigned long long>(bytes), row.name,
                  static_cast<unsigned long>(FisRecordSize(record)));
        return false;
    }
    if (bytes > flashBytes) {
        KVLIBILog(LOG_ERR,
                  "%s(%d): file [%s] of the patch package is refused: its %llu bytes are more "
                  "than the whole flash (%llu bytes)",
                  kInitOp, __LINE__, row.file, static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(flashBytes));
        return false;
    }
    return true;
}

// Plans one row; the erase blocks it adds to the total, or -1.
long long PlanRow(int rowIndex, const KIVO_FIS_RECORD* pRecords, int count,
                  std::uint64_t flashBytes) {
    PATCHINFO& row = gPatchInfo[rowIndex];
    const int idx = GetIdxByName(row.name, pRecords, count);
    if (idx < 0) {
        KVLIBILog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kInitOp, __LINE__, rowIndex,
                  row.name);
        return -1;
    }
    const KIVO_FIS_RECORD& record = pRecords[idx];
    struct stat status {};
    if (lstat(row.file, &status) != 0) {
        if (errno != ENOENT) {
            const int err = errno;
            KVLIBILog(LOG_ERR, "%s(%d): file [%s] of the patch package is refused: %s", kInitOp,
                      __LINE__, row.file, std::strerror(err));
            return -1;
        }
        KVLIBILog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", kInitOp,
                  __LINE__, row.file);
        UPDTKeepPartition(&row, &record);
        LogRow(row, 0);
        return 0;
    }
    if (!ImageIsUsable(row, status, record, flashBytes)) return -1;
    row.datalen = static_cast<std::uint32_t>(status.st_size);
    if (std::strcmp(row.file, kBootImageFile) == 0 && UPDTCompareBootImage(&row, 0) <= 0) {
        KVLIBILog(LOG_ERR, "Skipping %s due to the checksum matches", row.file);
        UPDTKeepPartition(&row, &record);
        LogRow(row, 0);
        return 0;
    }
    const std::uint32_t nblock = BlocksFor(static_cast<std::uint64_t>(status.st_size));
    row.size = FisRecordSize(record);
    row.start = FisRecordFlashBase(record);
    row.balance =
        static_cast<std::int32_t>(row.size / gEraseBlockSize) - static_cast<std::int32_t>(nblock);
    row.nadjust = 0;
    row.fneedupdate = 1;
    LogRow(row, nblock);
    return nblock;
}

// Runs the resize plan on a copy of the patch table (trial), so that a plan that cannot be
// carried out stops the update before anything is backed up or erased. A partition that the
// plan would move or shrink although the package has no image for it could only be erased,
// never rewritten; partitions that the shift would push into each other or out of the flash lie
// in an order it cannot shift: such plans are refused as well.
bool ResizePlanIsFeasible(PATCHINFO (&trial)[kPatchTableSize], int rows,
                          const KIVO_FIS_RECORD* pRecords, int count) {
    if (ErrUPDTAdjustPartitionSize(trial, rows) != 0) {
        for (int i = 0; i < rows; ++i) {
            if (trial[i].balance >= 0) continue;
            KVLIBILog(LOG_ERR,
                      "%s(%d): file [%s] needs more erase blocks than partition [%s] can get "
                      "from the others",
                      kInitOp, __LINE__, trial[i].file, trial[i].name);
        }
        return false;
    }
    for (std::size_t i = 0; i < kPatchTableSize && trial[i].name != nullptr; ++i) {
        struct stat status {};
        if (trial[i].fneedupdate == 1 && gPatchInfo[i].fneedupdate == 0 &&
            lstat(trial[i].file, &status) != 0) {
            KVLIBILog(LOG_ERR,
                      "%s(%d): partition [%s] has to move but file [%s] is not in the "
                      "patch package",
                      kInitOp, __LINE__, trial[i].name, trial[i].file);
            return false;
        }
    }
    return kivo::flash::PlannedLayoutIsSound(trial, pRecords, count);
}

// The row of the FIS directory partition, which a package may carry an image of.
const PATCHINFO* DirectoryRow(const PATCHINFO (&table)[kPatchTableSize]) {
    for (const PATCHINFO& row : table) {
        if (row.name == nullptr) break;
        if (strcasecmp(row.name, kFisDirectoryName) == 0) return &row;
    }
    return nullptr;
}

// The first whitespace-separated words of a text, each cut to what a 16-byte buffer holds.
// (No string stream: the program's start-up would pay for the stream library's locale set-up.)
void FirstTwoWords(std::string_view text, char* first, char* second) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    char* const outputs[] = {first, second};
    for (char* output : outputs) {
        // Emptied first, so that a missing word leaves an empty string and not stale buffer
        // content.
        output[0] = '\0';
        const size_t start = text.find_first_not_of(kSpace);
        if (start == std::string_view::npos) continue;
        text.remove_prefix(start);
        const std::string_view word = text.substr(0, text.find_first_of(kSpace));
        std::snprintf(output, kChecksumTextSize, "%.*s", static_cast<int>(word.size()),
                      word.data());
        // Drops the whole word, not just the part that fitted; otherwise the tail of a long first
        // word would be taken for the second.
        text.remove_prefix(word.size());
    }
}

// Writes the image's first `length` bytes (never more: the copy stays as small as the planned
// image even if the file grows) and then `padding` erased-flash bytes (0xFF) to the open padded
// copy. The image is taken only as a regular file named without a link. 0, or the errno of the
// failure.
int WritePaddedImage(const char* image, std::uint64_t length, int copy,
                     unsigned long long padding) {
    const kivo::Fd source = kivo::OpenRegularFile(image, O_RDONLY, kivo::LinkPolicy::kRefuse);
    if (!source) return errno;
    char block[65536];
    while (length > 0) {
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof block));
        const ssize_t n = read(source.get(), block, wanted);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        if (!kivo::WriteAll(copy, std::string_view(block, static_cast<std::size_t>(n)))) {
            return errno;
        }
        length -= static_cast<std::uint64_t>(n);
    }
    std::memset(block, 0xFF, sizeof block);
    while (padding > 0) {
        const auto chunk =
            static_cast<std::size_t>(std::min<unsigned long long>(padding, sizeof block));
        if (!kivo::WriteAll(copy, std::string_view(block, chunk))) return errno;
        padding -= chunk;
    }
    return 0;
}

}  // namespace

int UPDTKeepPartition(PATCHINFO* pRow, const KIVO_FIS_RECORD* pRecord) {
    pRow->datalen = FisRecordDataLength(*pRecord);
    pRow->size = FisRecordSize(*pRecord);
    pRow->start = FisRecordFlashBase(*pRecord);
    pRow->fneedupdate = 0;
    pRow->nadjust = 0;
    // Spare blocks are counted against the data already in the partition: 32 blocks holding
    // 0x150000 bytes, with 0x10000-byte blocks, leave 11 to give away.
    pRow->balance = static_cast<std::int32_t>(pRow->size / gEraseBlockSize) -
                    static_cast<std::int32_t>(BlocksFor(pRow->datalen));
    return 0;
}

int UPDTGetChecksum(const char* szPath, char* szChecksum, char* szByteCount) {
    const char* const argv[] = {kChecksumProgram, szPath, nullptr};
    kivo::ChildSetup setup;
    setup.nullStreams = false;
    std::string output;
    const kivo::ChildOutcome outcome = kivo::RunForOutput(kChecksumProgram, argv, setup, output);
    if (!outcome.started) {
        KVLIBILog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    // Only a failure to start gives -1; a run that prints nothing ends here with two empty strings
    // and 0.
    FirstTwoWords(output, szChecksum, szByteCount);
    return 0;
}

int UPDTCompareBootImage(PATCHINFO* pRow, int deviceIndex) {
    char device[32];
    std::snprintf(device, sizeof device, "%s%d", kMtdDevicePrefix, deviceIndex);
    char deviceChecksum[kChecksumTextSize];
    char deviceBytes[kChecksumTextSize];
    if (UPDTGetChecksum(device, deviceChecksum, deviceBytes) != 0) return -1;

    char temporary[sizeof kPaddedImageTemplate];
    std::memcpy(temporary, kPaddedImageTemplate, sizeof temporary);
    kivo::Fd created(mkostemp(temporary, O_CLOEXEC));
    if (!created) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to create a temp file for Image (%s): %s, errno = %d, %s",
                     pRow->file, kPaddedImageTemplate, err, std::strerror(err));
        return 1;  // no comparison possible: rewrite, as after a failed copy
    }
    const kivo::ScopeExit removeTemporary([&temporary] { unlink(temporary); });

    const unsigned long long deviceLength = std::strtoull(deviceBytes, nullptr, 10);
    const unsigned long long padding =
        deviceLength > pRow->datalen ? deviceLength - pRow->datalen : 0;
    if (const int err = WritePaddedImage(pRow->file, pRow->datalen, created.get(), padding);
        err != 0) {
        KIVO_LOG_ERR("%s:%d fail to copy Image (%s) to a temp file: errno = %d, %s", pRow->file,
                     err, std::strerror(err));
        return 1;  // a failed copy counts as a difference: the partition is rewritten
    }
    created.Reset();

    char imageChecksum[kChecksumTextSize];
    char imageBytes[kChecksumTextSize];
    if (UPDTGetChecksum(temporary, imageChecksum, imageBytes) != 0) return 0;
    return std::strcmp(deviceChecksum, imageChecksum) != 0 ? 1 : 0;
}

int UPDTNeedResize(const PATCHINFO* pTable, int count) {
    for (int i = 0; i < count; ++i) {
        if (pTable[i].balance < 0) return 1;
    }
    return 0;
}

int ErrUPDTAdjustPartitionSize(PATCHINFO* pTable, int count) {
    for (int i = 0; i < count; ++i) {
        while (pTable[i].balance < 0) {
            int donor = -1;
            for (int j = 0; j < count; ++j) {
                if (j == i || UPDTIsFixedPartition(pTable[j].name) || IsBootImageRow(pTable[j])) {
                    continue;
                }
                if (donor < 0 || pTable[j].balance > pTable[donor].balance) donor = j;
            }
            if (donor < 0 || pTable[donor].balance <= 0) {
                KVLIBILog(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
                return -1;
            }
            --pTable[donor].balance;
            --pTable[donor].nadjust;
            ++pTable[i].balance;
            ++pTable[i].nadjust;
        }
    }
    // The shift walks the movable partitions in the order they lie in flash, which need not be
    // the table's: each moves by the growth of those before it.
    std::vector<std::size_t> movable;
    for (std::size_t i = 0; i < kPatchTableSize && pTable[i].name != nullptr; ++i) {
        if (UPDTIsFixedPartition(pTable[i].name) == 0) movable.push_back(i);
    }
    std::stable_sort(movable.begin(), movable.end(), [pTable](std::size_t a, std::size_t b) {
        return pTable[a].start < pTable[b].start;
    });
    std::int32_t shift = 0;
    for (const std::size_t i : movable) {
        PATCHINFO& row = pTable[i];
        if (shift == 0 && row.nadjust == 0) continue;
        row.start += static_cast<std::uint32_t>(shift) * gEraseBlockSize;
        shift += row.nadjust;
        row.fneedupdate = 1;
        row.size += static_cast<std::uint32_t>(row.nadjust) * gEraseBlockSize;
    }
    return 0;
}

int UPDTInitPatchInfo(const KIVO_FIS_RECORD* pRecords, int count) {
    if (pRecords == nullptr || count <= 0) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const char* device = SzUPDTGetDeviceByName(kFisDirectoryName);
    mtd_info_user info{};
    if (device == nullptr || KIVOMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    // Every block count divides by this value, so zero has to stop the planning here.
    if (gEraseBlockSize == 0) {
        KVLIBILog(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
        return -1;
    }
    return kivo::flash::PlanPatchTable(pRecords, count);
}

namespace kivo::flash {

int PlanPatchTable(const KIVO_FIS_RECORD* pRecords, int count) {
    if (pRecords == nullptr || count <= 0 || gEraseBlockSize == 0) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error ", kInitOp, __LINE__);
        return -1;
    }
    const std::uint32_t flashSize = FlashSize(pRecords, count);
    if (flashSize == 0) {
        KVLIBILog(LOG_ERR, "%s(%d): flashsize == 0", kInitOp, __LINE__);
        return -1;
    }
    KVLIBILog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    if (!FisDirectoryIsSound(pRecords, count, gEraseBlockSize)) return -1;
    const std::uint64_t flashBytes = FlashSpanBytes(pRecords, count);

    long long total = 0;
    for (int row = 0; row < gnPartitionCount; ++row) {
        const long long blocks = PlanRow(row, pRecords, count, flashBytes);
        if (blocks < 0) return -1;
        total += blocks;
    }
    if (total > flashSize / gEraseBlockSize) {
        KVLIBILog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", kInitOp,
                  __LINE__, static_cast<int>(total));
        return -1;
    }
    // The table as the writer will leave it: resized when it has to be.
    PATCHINFO planned[kPatchTableSize];
    std::copy(std::begin(gPatchInfo), std::end(gPatchInfo), planned);
    if (UPDTNeedResize(gPatchInfo, gnPartitionCount) == 1 &&
        !ResizePlanIsFeasible(planned, gnPartitionCount, pRecords, count)) {
        return -1;
    }
    const PATCHINFO* directory = DirectoryRow(planned);
    if (directory != nullptr && directory->fneedupdate == 1 &&
        !PackageDirectoryMatchesPlan(directory->file, planned, pRecords, count)) {
        return -1;
    }
    return 0;
}

}  // namespace kivo::flash
