#include "services/storage/disk_location.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"

namespace {

// The alphabet position of the letter after a leading "hd", or of the first letter; 0 if that
// place holds no letter a-z.
int InternalNumber(std::string_view device) {
    const std::string_view letters = device.substr(0, 2) == "hd" ? device.substr(2) : device;
    if (letters.empty() || letters[0] < 'a' || letters[0] > 'z') return 0;
    return letters[0] - 'a' + 1;
}

// A bay number from 1; 0 when the text is not one.
int BayNumber(const char* text) {
    if (text == nullptr || text[0] < '1' || text[0] > '9') return 0;
    int bay = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || bay > 9999) return 0;
        bay = bay * 10 + (*p - '0');
    }
    return bay;
}

}  // namespace

int KIVODiskLocationGet(const char* szDevice, KIVO_DISK_LOCATION* pLocation) {
    if (szDevice == nullptr || szDevice[0] == '\0' || pLocation == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::SzHashOwner record(KVLIBCSzHashAlloc(512));
    if (!record) return -1;
    if (KVLIBCFileExist(kDiskLocationPath) != 1 ||
        KVLIBCFileGetSection(kDiskLocationPath, szDevice, record.address()) <= 0) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), -1;
    }
    const char* location = kivo::LookupValue(record.get(), "location");
    KIVO_DISK_LOCATION placed{};
    if (location != nullptr && std::strcmp(location, "internal") == 0) {
        placed.kind = KIVO_DISK_INTERNAL;
        placed.number = InternalNumber(szDevice);
        if (placed.number == 0) return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    } else if (location != nullptr && std::strcmp(location, "expansion") == 0) {
        const char* unit = kivo::LookupValue(record.get(), "unit");
        placed.kind = KIVO_DISK_EXPANSION;
        placed.number = BayNumber(kivo::LookupValue(record.get(), "bay"));
        if (unit == nullptr || unit[0] == '\0' || std::strlen(unit) >= sizeof placed.szUnit ||
            placed.number == 0) {
            return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
        }
        std::snprintf(placed.szUnit, sizeof placed.szUnit, "%s", unit);
    } else if (location != nullptr && std::strcmp(location, "esata") == 0) {
        placed.kind = KIVO_DISK_ESATA;
    } else {
        return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    }
    *pLocation = placed;
    return 0;
}
