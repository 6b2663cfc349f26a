// Operations on the MTD character devices of the boot flash. Each opens its device itself,
// closes it before returning and reports a failure by its result and one line in the system
// log; none retries (the writer retries whole erase-write-verify cycles).
#pragma once

#include <cstdint>

#include "flash/mtd_requests.h"
#include "flash/partition_model.h"

// Fills the device information (total size, erase-block size ...) with MEMGETINFO. The record
// (cbInfo bytes, at least 32) is zeroed first. 0 or -1.
int KIVOMTDGetDeviceInfo(const char* szDevice, mtd_info_user* pInfo, int cbInfo);

// Reads the FIS directory of the device up to its first erased (0xFF) record. With no buffer
// and a buffer size of 0 it only counts. *pcbUsed receives 256 times the record count. The
// number of records, or -1 (short read, records that do not fit the buffer).
int KIVOMTDGetPartitionInfo(const char* szDevice, KIVO_FIS_RECORD* pRecords, int cbBuffer,
                            int* pcbUsed);

// Erases the whole device, as large as it is at the moment of the call. 0 or -1.
int KIVOMTDErasePartition(const char* szDevice);

// Locks (fLock 1) or unlocks (otherwise) the whole device. 0 or -1.
int KIVOMTDILock(const char* szDevice, int fLock);
int KIVOMTDLockPartition(const char* szDevice);
int KIVOMTDUnlockPartition(const char* szDevice);

// Makes the device cover size bytes from the absolute flash address. 0 or -1.
int KIVOMTDModifyPartitionSize(const char* szDevice, std::uint32_t flashBase, std::uint32_t size);

// Asks the driver of the FIS directory device to rewrite the directory record of that name.
// 0 or -1.
int KIVOMTDModifyFISEntry(const char* szDevice, const KIVO_FIS_ENTRY_UPDATE* pEntry);

// The driver's record for a FIS entry update: the name cut to 15 characters and zero-padded.
KIVO_FIS_ENTRY_UPDATE FisEntryUpdate(const char* szName, std::uint32_t flashBase,
                                     std::uint32_t size, std::uint32_t dataLength);
