/*
 * Carries out each flash operation as one self-contained round: check the arguments, open the
 * device, issue a single kind of request, and let the descriptor close on return. Erasing and
 * locking cover the whole device, and take its length from the driver through DeviceSize instead
 * of from the caller. A geometry change that should affect them therefore has to come first. The
 * directory reader instead goes through plain reads, one record at a time until the end mark. No
 * state is kept between calls.
 */
#include "flash/mtd_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corelib/file_handle.h"
#include "corelib/log.h"

namespace {

// Reads one whole record; false on a short read or an error.
bool ReadRecord(int fd, KIVO_FIS_RECORD& record) {
    std::memset(&record, 0, sizeof record);
    // A read may deliver less than asked, so the loop continues at the offset reached: 100 bytes
    // of a 256-byte record leave 156 for the next round. An interrupted read is repeated without
    // losing that offset, while end of device in the middle of a record counts as failure.
    size_t done = 0;
    while (done < sizeof record) {
        const ssize_t n = read(fd, record.bytes + done, sizeof record - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The device's total size through MEMGETINFO on an open descriptor.
bool DeviceSize(int fd, std::uint32_t& size) {
    mtd_info_user info{};
    if (ioctl(fd, MEMGETINFO, &info) != 0) return false;
    // Set only after the request succeeded, so on failure the caller's value stays as it was.
    size = info.size;
    return true;
}

}  // namespace

int KIVOMTDGetDeviceInfo(const char* szDevice, mtd_info_user* pInfo, int cbInfo) {
    // A buffer larger than the structure is accepted. The clearing below covers all cbInfo bytes,
    // so cbInfo must not exceed what pInfo really points to.
    if (szDevice == nullptr || pInfo == nullptr || cbInfo < static_cast<int>(sizeof *pInfo)) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    // Done before the open, so a caller whose device cannot be opened finds zeros and not old
    // contents.
    std::memset(static_cast<void*>(pInfo), 0, static_cast<size_t>(cbInfo));
    const kivo::Fd fd(open(szDevice, O_RDONLY));
    if (!fd) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__,
                  errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, pInfo) != 0) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

int KIVOMTDGetPartitionInfo(const char* szDevice, KIVO_FIS_RECORD* pRecords, int cbBuffer,
                            int* pcbUsed) {
    // Counting needs both a null buffer and a size of 0. A null buffer with a size, or a buffer
    // with a size of 0 or less, is rejected as a parameter error.
    const bool counting = pRecords == nullptr && cbBuffer == 0;
    if (szDevice == nullptr || pcbUsed == nullptr || (!counting && cbBuffer <= 0) ||
        (pRecords == nullptr && !counting)) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const kivo::Fd fd(open(szDevice, O_RDONLY));
    if (!fd) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__,
                  errno);
        return -1;
    }
    int count = 0;
    KIVO_FIS_RECORD record;
    // Only the end mark leads to success. A directory without one is read until the device runs
    // out and gives -1, and *pcbUsed is then left untouched.
    for (;;) {
        // End of device does not set errno, so without this reset the log line could show the code
        // of some earlier, unrelated failure.
        errno = 0;
        if (!ReadRecord(fd.get(), record)) {
            KVLIBILog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__,
                      szDevice, errno);
            return -1;
        }
        // Tested before counting and before the space check, so the end mark needs no room in the
        // buffer. With 8 records the counting call reports 2048 bytes, and a second call with
        // exactly 2048 succeeds.
        if (FisRecordIsEnd(record)) {
            *pcbUsed = count * static_cast<int>(kFisRecordSize);
            return count;
        }
        ++count;
        if (counting) continue;
        // The count already includes the record just read, so the check runs before the copy: in a
        // 512-byte buffer the third record needs 768 and is refused. The two records before it
        // have been copied by then, so after -1 the buffer must not be taken as a complete
        // directory.
        if (static_cast<long long>(count) * kFisRecordSize > static_cast<unsigned>(cbBuffer)) {
            KVLIBILog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
            return -1;
        }
        pRecords[count - 1] = record;
    }
}

int KIVOMTDErasePartition(const char* szDevice) {
    if (szDevice == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const kivo::Fd fd(open(szDevice, O_RDWR));
    if (!fd) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", __func__, __LINE__,
                  szDevice, errno);
        return -1;
    }
    erase_info_user erase{};
    if (!DeviceSize(fd.get(), erase.length)) {
        KVLIBILog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", __func__,
                  __LINE__, szDevice, errno);
        return -1;
    }
    // Offsets in the request are relative to the device, not absolute flash addresses, so 0 is the
    // partition's own start.
    erase.start = 0;
    if (ioctl(fd.get(), MEMERASE, &erase) != 0) {
        KVLIBILog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

int KIVOMTDILock(const char* szDevice, int fLock) {
    if (szDevice == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const kivo::Fd fd(open(szDevice, O_RDWR));
    if (!fd) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", __func__, __LINE__,
                  szDevice, errno);
        return -1;
    }
    erase_info_user range{};
    if (!DeviceSize(fd.get(), range.length)) {
        KVLIBILog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", __func__,
                  __LINE__, szDevice, errno);
        return -1;
    }
    range.start = 0;
    // Only the exact value 1 locks; any other value, 2 for instance, unlocks.
    if (ioctl(fd.get(), fLock == 1 ? MEMLOCK : MEMUNLOCK, &range) != 0) {
        KVLIBILog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

int KIVOMTDLockPartition(const char* szDevice) {
    return KIVOMTDILock(szDevice, 1);
}

int KIVOMTDUnlockPartition(const char* szDevice) {
    return KIVOMTDILock(szDevice, 0);
}

int KIVOMTDModifyPartitionSize(const char* szDevice, std::uint32_t flashBase, std::uint32_t size) {
    if (szDevice == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const kivo::Fd fd(open(szDevice, O_RDWR));
    if (!fd) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", __func__, __LINE__,
                  szDevice, errno);
        return -1;
    }
    // The base is an absolute flash address: base 0x00100000 with size 0x00200000 makes the device
    // end just before 0x00300000.
    KIVO_MTD_GEOMETRY geometry{flashBase, size};
    if (ioctl(fd.get(), KIVO_MTD_SET_GEOMETRY, &geometry) != 0) {
        KVLIBILog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice,
                  errno);
        return -1;
    }
    return 0;
}

int KIVOMTDModifyFISEntry(const char* szDevice, const KIVO_FIS_ENTRY_UPDATE* pEntry) {
    if (szDevice == nullptr || pEntry == nullptr) {
        KVLIBILog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const kivo::Fd fd(open(szDevice, O_RDWR));
    if (!fd) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", __func__, __LINE__,
                  szDevice, errno);
        return -1;
    }
    KIVO_FIS_ENTRY_UPDATE entry = *pEntry;  // the request takes a writable argument
    if (ioctl(fd.get(), KIVO_MTD_SET_FIS_ENTRY, &entry) != 0) {
        KVLIBILog(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__,
                  szDevice, errno);
        return -1;
    }
    return 0;
}

KIVO_FIS_ENTRY_UPDATE FisEntryUpdate(const char* szName, std::uint32_t flashBase,
                                     std::uint32_t size, std::uint32_t dataLength) {
    // Zeroing the record first supplies the terminator and the padding, since the copy below
    // writes at most 15 of the 16 name bytes. "RedBoot Config" has 14 characters and fits whole. A
    // null name leaves the field all zero.
    KIVO_FIS_ENTRY_UPDATE entry{};
    if (szName != nullptr) {
        std::strncpy(entry.name, szName, sizeof entry.name - 1);
    }
    // These numbers go to the driver in the host's byte order, unlike the big-endian fields of a
    // directory record read from flash.
    entry.flashBase = flashBase;
    entry.size = size;
    entry.dataLength = dataLength;
    return entry;
}
