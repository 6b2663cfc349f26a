// Checks that stand between a FIS directory and the first erase: the directory the flash holds,
// the layout a resize plan would leave, and a directory image that an update package carries.
// The flash on these boards runs from the boot loader's partition, at the start of the chip, to
// the end of the FIS directory's own partition, the last one; every partition lies inside it,
// on erase-block boundaries, and no two share a byte. A directory that breaks one of these rules
// was not written by the boot loader or by a finished update, and an update planned from it
// could erase a partition's neighbour, so it is refused.
//
// Each check logs one line naming the record and the reason when it fails, in the planning's
// "%s(%d): " form.
#pragma once

#include <cstdint>

#include "flash/partition_model.h"

namespace kivo::flash {

// Every record lies inside the flash, its flash base and size are whole erase blocks, its data
// length is no more than its size, and no two records overlap. False, logged, at the first
// record that breaks a rule.
bool FisDirectoryIsSound(const KIVO_FIS_RECORD* pRecords, int count, std::uint32_t eraseBlock);

// The bytes from the start of the flash to its end as the directory describes them; 0 when the
// directory has no FIS Directory record.
std::uint64_t FlashSpanBytes(const KIVO_FIS_RECORD* pRecords, int count);

// The partitions as the patch table would leave them: the rows marked for rewriting at their
// planned start and size, every other partition where its record puts it. True when they all
// lie inside the flash and none overlaps another; false, logged, otherwise.
bool PlannedLayoutIsSound(const PATCHINFO* pTable, const KIVO_FIS_RECORD* pRecords, int count);

// A FIS Directory image of the package (szImage, in the current directory) is written over the
// directory after every other partition; it must then say what the update did. True when it
// holds, for every record of the flash's directory and no other, the flash base and size the
// patch table leaves, and for every rewritten partition but the directory itself the data
// length written; false, logged, otherwise (also when it cannot be read).
bool PackageDirectoryMatchesPlan(const char* szImage, const PATCHINFO* pTable,
                                 const KIVO_FIS_RECORD* pRecords, int count);

}  // namespace kivo::flash
