// The flash work of an update run: the driver's write buffer, the backup of every partition,
// the erase-write-verify cycle of the planned partitions with the FIS directory update, the
// rollback from the backups, and the removal of the backup directory at the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/partition_model.h"

// The backup directory inside the package directory.
inline constexpr char kBackupDirectoryName[] = "b@ckup";
// Left in the backup directory by a run whose rollback failed: that backup is the only copy of
// the partitions it holds, and the next run moves it aside instead of emptying it.
inline constexpr char kBackupKeptMarker[] = "RESTORE_BY_HAND";

// Reserve (1) and release (0) the flash driver's write buffer. 0; also 0 when the kernel has
// no such call. -1 when the driver refused: the message file then asks the user to reboot and
// upgrade at once.
int UPDTReserveMtdBuffer();
int UPDTReleaseMtdBuffer();

// Copies every partition of the FIS directory to "b@ckup/mtd_<name>" under the package
// directory. A backup kept by a failed rollback is first renamed to "b@ckup.<n>" (the first
// free n); when that cannot be done nothing is written. 0 or -1.
int UPDTBackupOldPartition(const KIVO_FIS_RECORD* pRecords, int count);

// Runs the resize plan when needed, then erases, writes and verifies every marked partition
// (three attempts each) and records its geometry in the FIS directory. 0 or -1; a failure
// leaves the partitions before it written.
int UPDTDoPatch(const KIVO_FIS_RECORD* pRecords, int count);

// Writes every marked partition back from its backup with the geometry and FIS record it had
// before the update (pRecords as read then): first every window, then every partition's content
// and record. 0, or -1 when a partition could not be restored; the others are restored all the
// same.
int UPDTRollBack(const KIVO_FIS_RECORD* pRecords, int count);

// Copies the source to its end onto the destination (opened write-only, not truncated) in blocks
// of cbBlock bytes, counting every byte as written progress. A source shorter than the expected
// length is logged and still a success. 0 or -1.
int UPDTCopyFile(const char* szSource, const char* szDestination, std::int64_t cbExpected,
                 std::size_t cbBlock);

// Compares the source to its end with the destination, block by block, counting every byte as
// verified progress; both are read in pieces of whole erase blocks (at least 128 KiB). 0, or -1 at
// a difference (reported with the offset of the cbBlock-sized block it lies in) or a read error.
int UPDTVerifyFile(const char* szSource, const char* szDestination, std::int64_t cbExpected,
                   std::size_t cbBlock);

// Removes the backup directory under the package directory.
void UPDTRemoveBackup();

namespace kivo::flash {

// Progress of the write phase: the bytes to write and read back, those done so far, and the
// value last written to the progress file (-1: none yet), which is rewritten only when the value
// changes.
struct WriteProgress {
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    int reported = -1;
};

// The counters of this run.
WriteProgress& CurrentWriteProgress();

// The progress value for the counters: 60 + done * 40 / total, never above 100; 60 while the
// total is 0.
int WriteProgressValue(const WriteProgress& progress);

// Twice the data length of the marked rows before the given row (each byte is written once and
// read back once); with rows past the table's end, of the whole table.
std::uint64_t MarkedBytesBefore(const PATCHINFO* pTable, std::size_t row);

}  // namespace kivo::flash
