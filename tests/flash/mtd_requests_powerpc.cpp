// Compiled, never run, by the appliance's PowerPC cross compiler: the request numbers built from
// the kernel's macros and the argument records must be the numbers the appliance's flash driver
// answers to.
#include "flash/mtd_requests.h"

static_assert(MEMGETINFO == 0x40204D01);
static_assert(MEMERASE == 0x80084D02);
static_assert(MEMLOCK == 0x80084D05);
static_assert(MEMUNLOCK == 0x80084D06);
static_assert(KIVO_MTD_SET_GEOMETRY == 0x80084D16);
static_assert(KIVO_MTD_SET_FIS_ENTRY == 0x801C4D17);
