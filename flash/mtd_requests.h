// Requests on the MTD character devices: the Linux MTD user interface and the two extensions of
// the appliance's flash driver. Every number is built from the kernel's macros and the size of
// its argument record, so it is right for the host it is compiled for (the appliance's PowerPC
// numbers differ from x86-64 ones in the direction bits).
#pragma once

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdint>

// Partition geometry record: the device covers [flash base, flash base + size).
struct KIVO_MTD_GEOMETRY {
    std::uint32_t flashBase;
    std::uint32_t size;
};
static_assert(sizeof(KIVO_MTD_GEOMETRY) == 8);

// FIS entry update record: the driver rewrites the directory record with this name.
struct KIVO_FIS_ENTRY_UPDATE {
    char name[16];  // at most 15 characters, the rest zero
    std::uint32_t flashBase;
    std::uint32_t size;
    std::uint32_t dataLength;
};
static_assert(sizeof(KIVO_FIS_ENTRY_UPDATE) == 28);

static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user) == 8);

// Sets a partition device's flash base and size.
#define KIVO_MTD_SET_GEOMETRY _IOW('M', 0x16, KIVO_MTD_GEOMETRY)
// Rewrites one FIS directory record (sent to the FIS directory device).
#define KIVO_MTD_SET_FIS_ENTRY _IOW('M', 0x17, KIVO_FIS_ENTRY_UPDATE)
