// Patch planning: which partitions the update rewrites, how many erase blocks their images
// need, and how partitions are resized when an image does not fit. The result is the patch
// table (gPatchInfo); image files are looked up by name in the current directory, which is the
// package directory.
#pragma once

#include "flash/partition_model.h"

// Fills the patch table from the FIS records and the package's image files and sets
// gEraseBlockSize. 0, or -1 (bad arguments, no FIS Directory device information, no flash size,
// a table partition missing from the directory, images larger than the flash, or a resize that
// cannot be done).
int UPDTInitPatchInfo(const KIVO_FIS_RECORD* pRecords, int count);

// Makes the row describe the partition as the flash holds it now, not to be rewritten. 0.
int UPDTKeepPartition(PATCHINFO* pRow, const KIVO_FIS_RECORD* pRecord);

// Compares the row's image, padded with erased-flash bytes to the device's length, with the
// content of "/dev/mtd<index>". Positive when the partition must be rewritten, 0 or -1 when not.
int UPDTCompareBootImage(PATCHINFO* pRow, int deviceIndex);

// Runs /usr/bin/cksum on the path and stores its first two output words (checksum and byte
// count, at most 15 characters each, empty when missing) in the two 16-byte buffers. 0, or -1
// when the program cannot be started.
int UPDTGetChecksum(const char* szPath, char* szChecksum, char* szByteCount);

// 1 when any of the first count rows has a negative balance, else 0.
int UPDTNeedResize(const PATCHINFO* pTable, int count);

// The resize plan: moves erase blocks from movable partitions with spare room to those that
// lack room, then shifts and marks every movable partition from the first changed one on.
// 0, or -1 when some row's balance cannot be covered.
int ErrUPDTAdjustPartitionSize(PATCHINFO* pTable, int count);

namespace kivo::flash {

// The planning once gEraseBlockSize is known: flash size, one row per table partition, the
// flash size limit and a trial run of the resize plan. 0 or -1, logged as UPDTInitPatchInfo.
int PlanPatchTable(const KIVO_FIS_RECORD* pRecords, int count);

}  // namespace kivo::flash
