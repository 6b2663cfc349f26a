// The flash work of an update run.
//
// Order within a run: the driver buffer is reserved; every partition of the FIS directory is
// copied to the backup directory; the marked partitions are resized (when the plan says so),
// then unlocked, erased, written and verified one after the other, with up to three attempts
// each, and their FIS records updated. A failure stops the writing where it is; the rollback
// then gives every marked partition (written or not) back the window it had, and then its
// content from its backup and the FIS record read before the update, so that flash and
// directory are again as they were. A partition the rollback cannot restore does not stop it:
// the others are still restored, and every window is back, so the backup of what is left can be
// written back by hand. The backups stay until the update sequence removes the backup directory
// at the end of the run.
#include "flash/flash_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/appliance_kernel.h"
#include "common/shell_command.h"
#include "common/status_files.h"
#include "corelib/durability.h"
#include "corelib/file_handle.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "corelib/regular_file.h"
#include "flash/mtd_device.h"
#include "flash/mtd_requests.h"
#include "flash/patch_plan.h"

namespace {

constexpr ssize_t kAttempts = 3;
constexpr std::size_t kWriteBlockSize = 16384;
constexpr std::size_t kVerifyBlockSize = 8192;
// The read-back reads whole erase blocks (or this much, when the erase blocks are smaller) at a
// time; the comparison and its report still go block by block.
constexpr std::size_t kSmallestReadBackPiece = 128 * 1024;
constexpr char kDd[] = "/bin/dd";
constexpr int kBackupProgressStart = 30;
constexpr int kBackupProgressStep = 5;
constexpr int kWriteProgressStart = 60;

std::string BackupDirectory() {
    return std::string(gszPackageDir) + "/" + kBackupDirectoryName;
}

std::string BackupFile(std::string_view partition) {
    return BackupDirectory() + "/mtd_" + std::string(partition);
}

// The dd command as a shell would have been given it, for the log; it runs without a shell.
std::string DdCommandText(const std::string& input, const std::string& output,
                          const char* blockSize) {
    return std::string(kDd) + " if=\"" + input + "\" of=\"" + output + "\" " + blockSize;
}

// Runs dd; a failure is logged with the command in its shell form.
int RunDd(const std::string& input, const std::string& output, const char* blockSize) {
    const std::string in = "if=" + input;
    const std::string out = "of=" + output;
    const char* const argv[] = {kDd, in.c_str(), out.c_str(), blockSize, nullptr};
    return UPDTExecuteArgv(argv, DdCommandText(input, output, blockSize).c_str());
}

// "/bin/rm -rf <dir>; /bin/mkdir -p <dir>" run as its two programs: as in the shell line, only
// the creation decides and is reported (with the whole line); the removal's result is not.
int EmptyBackupDirectory(const std::string& directory, const std::string& shown) {
    const char* const remove[] = {"/bin/rm", "-rf", directory.c_str(), nullptr};
    const char* const make[] = {"/bin/mkdir", "-p", directory.c_str(), nullptr};
    kivo::ChildSetup setup;
    setup.nullStreams = false;
    (void)kivo::RunToEnd(remove[0], remove, setup);
    return UPDTExecuteArgv(make, shown.c_str());
}

// A backup that a failed rollback kept holds the only copy of partitions that were not restored:
// it is renamed to the first free "<dir>.<n>" rather than emptied. 0 when there was none or it
// was moved, -1 (logged) when it stays in the way.
int MoveKeptBackupAside(const std::string& directory) {
    struct stat status {};
    if (lstat((directory + "/" + kBackupKeptMarker).c_str(), &status) != 0) return 0;
    constexpr int kMostKeptBackups = 100;
    for (int n = 1; n <= kMostKeptBackups; ++n) {
        const std::string aside = directory + "." + std::to_string(n);
        if (lstat(aside.c_str(), &status) == 0 || errno != ENOENT) continue;
        if (rename(directory.c_str(), aside.c_str()) != 0) break;
        KVLIBILog(LOG_ERR, "%s(%d): the backup kept by a failed rollback is now %s", __func__,
                  __LINE__, aside.c_str());
        return 0;
    }
    KVLIBILog(LOG_ERR, "%s(%d): the backup kept by a failed rollback cannot be moved aside: %s",
              __func__, __LINE__, directory.c_str());
    return -1;
}

// The line of a backup that could not be synced; -1.
int SyncFailed(const char* path) {
    const int err = errno;
    KVLIBILog(LOG_ERR, "%s(%d): fail to sync %s, errno = %d, %s", "UPDTBackupOldPartition",
              __LINE__, path, err, std::strerror(err));
    return -1;
}

// The progress file is rewritten only when the value it shows changes: the write phase has 41
// values, against one report per block written or read back.
void ReportWriteProgress() {
    kivo::flash::WriteProgress& progress = kivo::flash::CurrentWriteProgress();
    const int value = kivo::flash::WriteProgressValue(progress);
    if (value == progress.reported) return;
    progress.reported = value;
    UPDTSetProgress(UPDT_STAGE_PATCH, value);
}

void CountDone(std::size_t bytes) {
    kivo::flash::CurrentWriteProgress().done += bytes;
    ReportWriteProgress();
}

int CallMtdBuffer(long request) {
    if (KIVOMtdBufferCall(request) != -1) return 0;
    const int err = errno;
    KIVO_LOG_ERR("%s:%d fail to malloc mtd driver buffer, error = %d, %s", err, std::strerror(err));
    if (err == ENOSYS) return 0;  // a kernel without the call has no buffer to reserve
    UPDTSetMessage(kMsgRebootAndUpgrade);
    return -1;
}

// Opens the source or the destination of a copy or a verification. The source, an image of the
// package or a backup, is only ever a regular file named without a link: a link to a device or
// to the partition being written, a FIFO or a device would be read instead of the image. The
// destination is the flash device, reached through whatever link names it.
kivo::Fd OpenForCopy(const char* op, const char* path, int flags, bool source) {
    kivo::Fd fd = source ? kivo::OpenRegularFile(path, flags, kivo::LinkPolicy::kRefuse)
                         : kivo::Fd(open(path, flags));
    if (!fd) {
        const int err = errno;
        KVLIBILog(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", KIVO_MODULE, __LINE__, op, path,
                  err, std::strerror(err));
    }
    return fd;
}

std::unique_ptr<char[]> AllocateBlock(const char* op, std::size_t size) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[size]);
    if (!block) {
        const int err = ENOMEM;
        KVLIBILog(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", KIVO_MODULE, __LINE__, op,
                  static_cast<ssize_t>(size), err, std::strerror(err));
    }
    return block;
}

// The end of the source: a source shorter than expected is worth a line, not a failure.
void NoteSourceEnd(const char* op, const char* source, std::int64_t done, std::int64_t expected) {
    if (done == expected) return;
    const int err = errno;
    KVLIBILog(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.",
              KIVO_MODULE, __LINE__, op, source, static_cast<long long>(done),
              static_cast<long long>(expected), err, std::strerror(err));
}

void LogReadError(const char* op, const char* path) {
    const int err = errno;
    KVLIBILog(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", KIVO_MODULE, __LINE__, op, path,
              err, std::strerror(err));
}

// One read of up to size bytes; -1 with errno on failure, 0 at the end.
ssize_t ReadBlock(int fd, char* buffer, std::size_t size) {
    for (;;) {
        errno = 0;
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Reads until size bytes are there or the file ends; the count read, or -1.
ssize_t ReadFully(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ReadBlock(fd, buffer + got, size - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// The bytes read back at a time: whole erase blocks, at least kSmallestReadBackPiece, in whole
// comparison blocks.
std::size_t ReadBackPieceSize(std::size_t block) {
    const std::size_t wanted = std::max<std::size_t>(gEraseBlockSize, kSmallestReadBackPiece);
    if (block >= wanted) return block;
    return (wanted + block - 1) / block * block;
}

bool BadCopyArguments(const char* source, const char* destination, std::int64_t expected,
                      std::size_t block) {
    return source == nullptr || destination == nullptr || expected == 0 || block == 0;
}

// One unlock-erase-write-verify cycle of a partition.
bool WriteAttempt(const PATCHINFO& row, const char* device, const std::string& image,
                  ssize_t attempt) {
    if (KIVOMTDUnlockPartition(device) != 0) {
        KVLIBILog(LOG_ERR, "%s: unlock [%s] fail", "UPDTDoPatch", device);
        return false;
    }
    KVLIBILog(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", KIVO_MODULE,
              __LINE__, "UPDTDoPatch", device, attempt, static_cast<int>(kAttempts));
    if (KIVOMTDErasePartition(device) != 0) {
        KVLIBILog(LOG_ERR, "%s: KIVOMTDErasePartition() fail", "UPDTDoPatch");
        return false;
    }
    KVLIBILog(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", KIVO_MODULE,
              __LINE__, "UPDTDoPatch", device, attempt, static_cast<int>(kAttempts));
    if (UPDTCopyFile(image.c_str(), device, row.datalen, kWriteBlockSize) != 0) return false;
    KVLIBILog(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", KIVO_MODULE,
              __LINE__, "UPDTDoPatch", device, attempt, static_cast<int>(kAttempts));
    return UPDTVerifyFile(image.c_str(), device, row.datalen, kVerifyBlockSize) == 0;
}

// Rewrites one marked partition with up to three attempts, then records it in the directory.
bool PatchPartition(std::size_t rowIndex) {
    const PATCHINFO& row = gPatchInfo[rowIndex];
    const char* device = SzUPDTGetDeviceByName(row.name);
    if (device == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to get device path", "UPDTDoPatch", __LINE__);
        return false;
    }
    if (KIVOMTDModifyPartitionSize(device, row.start, row.size) != 0) {
        KVLIBILog(LOG_ERR, "%s: KIVOMTDModifyPartitionSize() fail", "UPDTDoPatch");
        return false;
    }
    const std::string image = std::string(gszPackageDir) + "/" + row.file;
    for (ssize_t attempt = 0; attempt < kAttempts; ++attempt) {
        kivo::flash::CurrentWriteProgress().done =
            kivo::flash::MarkedBytesBefore(gPatchInfo, rowIndex);
        ReportWriteProgress();
        if (!WriteAttempt(row, device, image, attempt)) continue;

        const KIVO_FIS_ENTRY_UPDATE entry =
            FisEntryUpdate(row.name, row.start, row.size, row.datalen);
        if (KIVOMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
            KVLIBILog(LOG_ERR, "%s: KIVOMTDModifyFISEntry() fail", "UPDTDoPatch");
            return false;
        }
        KVLIBILog(LOG_ERR, "%s: Finish updating [%s]", "UPDTDoPatch", row.name);
        return true;
    }
    KVLIBILog(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", KIVO_MODULE, __LINE__,
              "UPDTDoPatch", device, kAttempts);
    return false;
}

// The device of a marked row and its record in the directory read before the update; false,
// logged, when either is missing.
bool FindRestoreTarget(std::size_t rowIndex, const KIVO_FIS_RECORD* pRecords, int count,
                       const char*& device, const KIVO_FIS_RECORD*& record) {
    const PATCHINFO& row = gPatchInfo[rowIndex];
    const int idx = GetIdxByName(row.name, pRecords, count);
    if (idx < 0) {
        KVLIBILog(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", "UPDTRollBack", __LINE__,
                  static_cast<int>(rowIndex), row.name);
        return false;
    }
    device = SzUPDTGetDeviceByName(row.name);
    if (device == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to get device path", "UPDTRollBack", __LINE__);
        return false;
    }
    record = &pRecords[idx];
    return true;
}

// Gives one marked partition's device the window the directory read before the update gives it.
bool RestoreWindow(std::size_t rowIndex, const KIVO_FIS_RECORD* pRecords, int count) {
    const char* device = nullptr;
    const KIVO_FIS_RECORD* record = nullptr;
    if (!FindRestoreTarget(rowIndex, pRecords, count, device, record)) return false;
    if (KIVOMTDModifyPartitionSize(device, FisRecordFlashBase(*record), FisRecordSize(*record)) !=
        0) {
        KVLIBILog(LOG_ERR, "%s: KIVOMTDModifyPartitionSize() fail", "UPDTRollBack");
        return false;
    }
    return true;
}

// Writes one marked partition, its window already restored, back from its backup and puts its
// directory record back.
bool RestoreContent(std::size_t rowIndex, const KIVO_FIS_RECORD* pRecords, int count) {
    const char* device = nullptr;
    const KIVO_FIS_RECORD* record = nullptr;
    if (!FindRestoreTarget(rowIndex, pRecords, count, device, record)) return false;
    if (KIVOMTDUnlockPartition(device) != 0) {
        KVLIBILog(LOG_ERR, "%s: unlock [%s] fail", "UPDTRollBack", device);
        return false;
    }
    KVLIBILog(LOG_ERR, "%s:%d(%s) KIVOMTDErasePartition(%s)...", KIVO_MODULE, __LINE__,
              "UPDTRollBack", device);
    if (KIVOMTDErasePartition(device) != 0) {
        KVLIBILog(LOG_ERR, "%s: KIVOMTDErasePartition() fail", "UPDTRollBack");
        return false;
    }
    const std::string name(FisRecordName(*record));
    const std::string backup = BackupFile(name);
    KVLIBILog(LOG_ERR, "%s(%d): command=[%s]", "UPDTRollBack", __LINE__,
              DdCommandText(backup, device, "bs=131072").c_str());
    if (RunDd(backup, device, "bs=131072") != 0) return false;

    const KIVO_FIS_ENTRY_UPDATE entry =
        FisEntryUpdate(name.c_str(), FisRecordFlashBase(*record), FisRecordSize(*record),
                       FisRecordDataLength(*record));
    if (KIVOMTDModifyFISEntry(gszDevMtdPartition, &entry) != 0) {
        KVLIBILog(LOG_ERR, "%s: KIVOMTDModifyFISEntry() fail", "UPDTRollBack");
        return false;
    }
    return true;
}

// The backup's progress value after the partition of the given index: 30, then 5 more after
// each partition while that stays below the 60 at which the writing starts; a directory of more
// partitions (the normal board's 8 would reach 65) gets smaller steps, so that the progress
// never runs backwards.
int BackupProgress(int index, int count) {
    constexpr int kSpan = kWriteProgressStart - kBackupProgressStart;
    return kBackupProgressStart + std::min(kBackupProgressStep * index, kSpan * index / count);
}

}  // namespace

namespace kivo::flash {

WriteProgress& CurrentWriteProgress() {
    static WriteProgress progress;
    return progress;
}

int WriteProgressValue(const WriteProgress& progress) {
    if (progress.total == 0) return kWriteProgressStart;
    // A source that grew since the planning may be copied past its planned length.
    const std::uint64_t done = std::min(progress.done, progress.total);
    return static_cast<int>(kWriteProgressStart + done * 40 / progress.total);
}

std::uint64_t MarkedBytesBefore(const PATCHINFO* pTable, std::size_t row) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < row && i < kPatchTableSize && pTable[i].name != nullptr; ++i) {
        if (pTable[i].fneedupdate == 1) bytes += 2 * std::uint64_t{pTable[i].datalen};
    }
    return bytes;
}

}  // namespace kivo::flash

int UPDTReserveMtdBuffer() {
    return CallMtdBuffer(kKivoMtdBufferReserve);
}

int UPDTReleaseMtdBuffer() {
    return CallMtdBuffer(kKivoMtdBufferRelease);
}

int UPDTBackupOldPartition(const KIVO_FIS_RECORD* pRecords, int count) {
    if (pRecords == nullptr || count <= 0) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const std::string directory = BackupDirectory();
    if (MoveKeptBackupAside(directory) != 0) return -1;
    const std::string shown = "/bin/rm -rf " + directory + "; /bin/mkdir -p " + directory;
    KVLIBILog(LOG_ERR, "szCmd=[%s]", shown.c_str());
    if (EmptyBackupDirectory(directory, shown) != 0) return -1;

    std::vector<std::string> backups;
    for (int i = 0; i < count; ++i) {
        const std::string name(FisRecordName(pRecords[i]));
        const char* device = SzUPDTGetDeviceByName(name.c_str());
        if (device == nullptr) {
            KVLIBILog(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        const std::string backup = BackupFile(name);
        KVLIBILog(LOG_ERR, "%s(%d): command=[%s]", __func__, __LINE__,
                  DdCommandText(device, backup, "bs=16384").c_str());
        if (RunDd(device, backup, "bs=16384") != 0) return -1;
        backups.push_back(backup);
        UPDTSetProgress(UPDT_STAGE_PATCH, BackupProgress(i, count));
    }
    // dd syncs nothing: a backup counts only once a power cut can no longer take it back, which
    // must be so before the first partition is unlocked or erased. The files together (one
    // journal commit for all), then the backup folder's entries and its own way from the volume
    // (the package folder and its folders).
    if (kivo::SyncFiles(backups) != 0) return SyncFailed(BackupDirectory().c_str());
    if (kivo::SyncEntry(backups.front().c_str()) != 0) return SyncFailed(backups.front().c_str());
    return 0;
}

int UPDTDoPatch(const KIVO_FIS_RECORD* pRecords, int count) {
    if (pRecords == nullptr || count <= 0) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (UPDTNeedResize(gPatchInfo, gnPartitionCount) == 1) {
        KVLIBILog(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, gnPartitionCount) != 0) {
            KVLIBILog(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
    }
    kivo::flash::WriteProgress& progress = kivo::flash::CurrentWriteProgress();
    progress = {kivo::flash::MarkedBytesBefore(gPatchInfo, kPatchTableSize), 0};

    for (std::size_t row = 0; row < kPatchTableSize && gPatchInfo[row].name != nullptr; ++row) {
        if (gPatchInfo[row].fneedupdate == 0) {
            KVLIBILog(LOG_ERR, "%s: skip updating [%s]", __func__, gPatchInfo[row].name);
            continue;
        }
        if (!PatchPartition(row)) return -1;
    }
    return 0;
}

int UPDTRollBack(const KIVO_FIS_RECORD* pRecords, int count) {
    if (pRecords == nullptr || count <= 0) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    // Every window the update moved goes back first, so that each partition lies where its
    // backup belongs even when writing it back fails below; then the partitions are written
    // back. A partition that cannot be restored is logged and the rest are still restored:
    // every one put back is one less to write back by hand.
    bool windows[kPatchTableSize] = {};
    for (std::size_t row = 0; row < kPatchTableSize && gPatchInfo[row].name != nullptr; ++row) {
        windows[row] = gPatchInfo[row].fneedupdate == 0 || RestoreWindow(row, pRecords, count);
    }
    bool restored = true;
    for (std::size_t row = 0; row < kPatchTableSize && gPatchInfo[row].name != nullptr; ++row) {
        if (gPatchInfo[row].fneedupdate == 0) {
            KVLIBILog(LOG_ERR, "%s: skip recoverying [%s]", __func__, gPatchInfo[row].name);
            continue;
        }
        if (windows[row] && RestoreContent(row, pRecords, count)) continue;
        KVLIBILog(LOG_ERR, "%s(%d): partition [%s] is not restored", __func__, __LINE__,
                  gPatchInfo[row].name);
        restored = false;
    }
    return restored ? 0 : -1;
}

int UPDTCopyFile(const char* szSource, const char* szDestination, std::int64_t cbExpected,
                 std::size_t cbBlock) {
    if (BadCopyArguments(szSource, szDestination, cbExpected, cbBlock)) return -1;
    const kivo::Fd source = OpenForCopy(__func__, szSource, O_RDONLY, true);
    if (!source) return -1;
    const kivo::Fd destination = OpenForCopy(__func__, szDestination, O_WRONLY, false);
    if (!destination) return -1;
    const std::unique_ptr<char[]> block = AllocateBlock(__func__, cbBlock);
    if (!block) return -1;

    std::int64_t copied = 0;
    for (;;) {
        const ssize_t n = ReadBlock(source.get(), block.get(), cbBlock);
        if (n == 0) {
            NoteSourceEnd(__func__, szSource, copied, cbExpected);
            return 0;
        }
        if (n < 0) {
            LogReadError(__func__, szSource);
            return -1;
        }
        if (write(destination.get(), block.get(), static_cast<std::size_t>(n)) != n) {
            const int err = errno;
            KVLIBILog(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", KIVO_MODULE, __LINE__,
                      __func__, szDestination, err, std::strerror(err));
            return -1;
        }
        copied += n;
        CountDone(static_cast<std::size_t>(n));
    }
}

int UPDTVerifyFile(const char* szSource, const char* szDestination, std::int64_t cbExpected,
                   std::size_t cbBlock) {
    if (BadCopyArguments(szSource, szDestination, cbExpected, cbBlock)) return -1;
    const kivo::Fd source = OpenForCopy(__func__, szSource, O_RDONLY, true);
    if (!source) return -1;
    const kivo::Fd destination = OpenForCopy(__func__, szDestination, O_RDONLY, false);
    if (!destination) return -1;
    const std::size_t piece = ReadBackPieceSize(cbBlock);
    const std::unique_ptr<char[]> expected = AllocateBlock(__func__, piece);
    if (!expected) return -1;
    const std::unique_ptr<char[]> actual = AllocateBlock(__func__, piece);
    if (!actual) return -1;

    std::int64_t verified = 0;
    for (;;) {
        const ssize_t n = ReadFully(source.get(), expected.get(), piece);
        if (n == 0) {
            NoteSourceEnd(__func__, szSource, verified, cbExpected);
            return 0;
        }
        if (n < 0) {
            LogReadError(__func__, szSource);
            return -1;
        }
        if (ReadFully(destination.get(), actual.get(), static_cast<std::size_t>(n)) != n) {
            LogReadError(__func__, szDestination);
            return -1;
        }
        for (std::size_t at = 0; at < static_cast<std::size_t>(n); at += cbBlock) {
            const std::size_t length = std::min(cbBlock, static_cast<std::size_t>(n) - at);
            if (std::memcmp(expected.get() + at, actual.get() + at, length) != 0) {
                KVLIBILog(LOG_ERR, "%s:%d(%s) compare file [%s] vs [%s] error at offset 0x%lld",
                          KIVO_MODULE, __LINE__, __func__, szSource, szDestination,
                          static_cast<long long>(verified));
                return -1;
            }
            verified += static_cast<std::int64_t>(length);
            CountDone(length);
        }
    }
}

void UPDTRemoveBackup() {
    const std::string directory = BackupDirectory();
    const char* const argv[] = {"rm", "-rf", directory.c_str(), nullptr};
    const int result = KVLIBCExecArgv("/bin/rm", argv, 1);
    if (result != 0) KIVO_LOG_ERR("%s:%d fail to remove %s [%d]", directory.c_str(), result);
}
