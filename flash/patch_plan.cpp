/*
 * Planning turns the FIS directory records and the package's image files into a filled gPatchInfo,
 * working row by row. Each row is either kept as the flash holds it or measured against its image,
 * which gives a balance of spare erase blocks. If a balance is negative, the resize plan is tried
 * on a copy; gPatchInfo itself keeps the unresized figures, so the plan still has to be run on it
 * to take effect. The code relies on a board having been selected first, because gPatchInfo,
 * gnPartitionCount and the device table come from there, and on gEraseBlockSize being nonzero
 * before any row is planned.
 */
#include "flash/patch_plan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/file_handle.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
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

// Plans one row; the erase blocks it adds to the total, or -1.
long long PlanRow(int rowIndex, const KIVO_FIS_RECORD* pRecords, int count) {
    PATCHINFO& row = gPatchInfo[rowIndex];
    const int idx = GetIdxByName(row.name, pRecords, count);
    if (idx < 0) {
        KVLIBILog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kInitOp, __LINE__, rowIndex,
                  row.name);
        return -1;
    }
    const KIVO_FIS_RECORD& record = pRecords[idx];
    struct stat status {};
    if (stat(row.file, &status) != 0) {
        KVLIBILog(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", kInitOp,
                  __LINE__, row.file);
        // A missing image is no error: the partition keeps its content and adds nothing to the
        // total, but its spare blocks remain available to the resize plan.
        UPDTKeepPartition(&row, &record);
        LogRow(row, 0);
        return 0;
    }
    // Must be set before the comparison below, which works out its padding from datalen.
    row.datalen = static_cast<std::uint32_t>(status.st_size);
    // Both 0 (same content) and -1 (device checksum not obtained) keep the boot image; only a
    // positive result goes on to rewrite it.
    if (std::strcmp(row.file, kBootImageFile) == 0 && UPDTCompareBootImage(&row, 0) <= 0) {
        KVLIBILog(LOG_ERR, "Skipping %s due to the checksum matches", row.file);
        UPDTKeepPartition(&row, &record);
        LogRow(row, 0);
        return 0;
    }
    const std::uint32_t nblock = BlocksFor(static_cast<std::uint64_t>(status.st_size));
    row.size = FisRecordSize(record);
    row.start = FisRecordFlashBase(record);
    // Both counts are made signed before subtracting, so a shortage comes out negative: a
    // partition of 16 blocks with an image of 18 gives -2.
    row.balance =
        static_cast<std::int32_t>(row.size / gEraseBlockSize) - static_cast<std::int32_t>(nblock);
    row.nadjust = 0;
    row.fneedupdate = 1;
    LogRow(row, nblock);
    return nblock;
}

// Runs the resize plan on a copy of the patch table, so that a plan that cannot be carried out
// stops the update before anything is backed up or erased. A partition that the plan would move
// or shrink although the package has no image for it could only be erased, never rewritten:
// such a plan is refused as well.
bool ResizePlanIsFeasible(int rows) {
    PATCHINFO trial[kPatchTableSize];
    std::copy(std::begin(gPatchInfo), std::end(gPatchInfo), trial);
    if (ErrUPDTAdjustPartitionSize(trial, rows) != 0) return false;
    for (std::size_t i = 0; i < kPatchTableSize && trial[i].name != nullptr; ++i) {
        struct stat status {};
        // Picks out rows that the planning kept and the plan has now marked. A boot image kept
        // because its checksum matched still has its file, so it passes.
        if (trial[i].fneedupdate == 1 && gPatchInfo[i].fneedupdate == 0 &&
            stat(trial[i].file, &status) != 0) {
            KVLIBILog(LOG_ERR,
                      "%s(%d): partition [%s] has to move but file [%s] is not in the "
                      "patch package",
                      kInitOp, __LINE__, trial[i].name, trial[i].file);
            return false;
        }
    }
    return true;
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

// Appends count erased-flash bytes (0xFF) to the file. False when it cannot be opened.
bool AppendErasedBytes(const char* path, unsigned long long count) {
    const kivo::Fd fd(open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    char erased[65536];
    std::memset(erased, 0xFF, sizeof erased);
    while (count > 0) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<unsigned long long>(count, sizeof erased));
        const ssize_t n = write(fd.get(), erased, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the checksum of what is there then tells the difference
        // A write may be partial, so only the bytes actually written are counted off.
        count -= static_cast<unsigned long long>(n);
    }
    return true;
}

// Copies the image to the padded-image file with /bin/cp; 0, or the positive status of a copy
// that failed.
int CopyImage(const char* image, const char* temporary) {
    const char* const argv[] = {"/bin/cp", image, temporary, nullptr};
    kivo::ChildSetup setup;
    setup.nullStreams = false;
    setup.onExecFailure = kivo::ChildSetup::ExecFailure::kExit127;
    const kivo::ChildOutcome outcome = kivo::RunToEnd(argv[0], argv, setup);
    // Stands when the child was not started or not waited for. A child killed by a signal gives
    // 128 plus its number, such as 137 for signal 9, so every failure is positive and the caller
    // reads it as "rewrite".
    int status = 127;
    if (outcome.started && outcome.waited) {
        const int exitCode = kivo::ExitCodeOf(outcome.status);
        status = exitCode >= 0 ? exitCode : 128 + WTERMSIG(outcome.status);
    }
    if (status != 0) {
        KIVO_LOG_ERR("%s:%d fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", image,
                     status);
    }
    return status;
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
    // The device comes first because its byte count decides how far the image copy is padded.
    if (UPDTGetChecksum(device, deviceChecksum, deviceBytes) != 0) return -1;

    // mkostemp writes the chosen name over the X characters, so it needs a writable copy of the
    // template.
    char temporary[sizeof kPaddedImageTemplate];
    std::memcpy(temporary, kPaddedImageTemplate, sizeof temporary);
    kivo::Fd created(mkostemp(temporary, O_CLOEXEC));
    if (!created) {
        const int err = errno;
        KIVO_LOG_ERR("%s:%d fail to create a temp file for Image (%s): %s, errno = %d, %s",
                     pRow->file, kPaddedImageTemplate, err, std::strerror(err));
        return 1;  // no comparison possible: rewrite, as after a failed copy
    }
    created.Reset();
    // Set up as soon as the file exists, so that each return below removes it.
    const kivo::ScopeExit removeTemporary([&temporary] { unlink(temporary); });

    if (const int status = CopyImage(pRow->file, temporary); status != 0) return status;
    const unsigned long long deviceLength = std::strtoull(deviceBytes, nullptr, 10);
    // A device of 262144 bytes and an image of 200000 need 62144 bytes of padding. An image as
    // long as the device or longer gets none; the test keeps the unsigned difference from
    // wrapping.
    const unsigned long long padding =
        deviceLength > pRow->datalen ? deviceLength - pRow->datalen : 0;
    // From here on, a step that fails returns 0, which keeps the boot image, whereas a failed copy
    // above asks for a rewrite.
    if (!AppendErasedBytes(temporary, padding)) return 0;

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

// Works in two passes: the first settles balances by moving single blocks, the second turns the
// nadjust counts into new addresses and sizes. On -1 the table is left with the moves made so far,
// so a caller that may have to give up should pass a copy.
int ErrUPDTAdjustPartitionSize(PATCHINFO* pTable, int count) {
    for (int i = 0; i < count; ++i) {
        // The donor is chosen anew for every block. With balances -2, 3 and 2, the second row
        // gives both blocks, since it still ties for the largest after the first; the result is 0,
        // 1 and 2, with nadjust +2, -2 and 0.
        while (pTable[i].balance < 0) {
            int donor = -1;
            for (int j = 0; j < count; ++j) {
                if (j == i || UPDTIsFixedPartition(pTable[j].name) || IsBootImageRow(pTable[j])) {
                    continue;
                }
                // The strict comparison lets the earlier row win a tie, so the same table always
                // gives the same plan.
                if (donor < 0 || pTable[j].balance > pTable[donor].balance) donor = j;
            }
            // A donor at 0 has nothing to give; taking from it would only move the shortage to
            // another row.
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
    // Running sum, in blocks, of the size changes of the rows before. It is right only if the
    // movable rows stand in the table in ascending flash order.
    std::int32_t shift = 0;
    for (std::size_t i = 0; i < kPatchTableSize && pTable[i].name != nullptr; ++i) {
        PATCHINFO& row = pTable[i];
        if (UPDTIsFixedPartition(row.name)) continue;
        // Rows before the first change stay untouched, and so do rows after the changes have
        // cancelled out: with nadjust +2, -2 and 0, the third row neither moves nor is marked.
        if (shift == 0 && row.nadjust == 0) continue;
        // The row moves by the changes before it, so its own nadjust is added to shift only
        // afterwards. A negative shift works too, because the unsigned product wraps and the
        // addition then subtracts.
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

// Can be called directly once gEraseBlockSize and the board are set, without a flash device to
// query. A -1 may leave gPatchInfo partly filled.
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

    long long total = 0;
    for (int row = 0; row < gnPartitionCount; ++row) {
        const long long blocks = PlanRow(row, pRecords, count);
        if (blocks < 0) return -1;
        total += blocks;
    }
    // The total covers only images to be written, as kept rows add 0. A span of 0x780000 with
    // 0x10000-byte blocks allows 120 blocks; 121 are refused.
    if (total > flashSize / gEraseBlockSize) {
        KVLIBILog(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", kInitOp,
                  __LINE__, static_cast<int>(total));
        return -1;
    }
    // The trial is needed only when a row is short; without a shortage no partition would move.
    if (UPDTNeedResize(gPatchInfo, gnPartitionCount) == 1 &&
        !ResizePlanIsFeasible(gnPartitionCount)) {
        return -1;
    }
    return 0;
}

}  // namespace kivo::flash
