#include "services/time/ntp_conf.h"

#include <cstring>

#include "corelib/config_line_edit.h"
#include "corelib/error.h"
#include "corelib/log.h"

int KIVOTimeUpdateConf(const char* szPattern, const char* szLine) {
    // An empty pattern would match the first line of the file, whatever it says.
    if (szPattern == nullptr || szPattern[0] == '\0' ||
        (szLine != nullptr && std::strchr(szLine, '\n') != nullptr)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    switch (kivo::EditFirstMatchingLine(kNtpConfPath, szPattern, szLine)) {
        case kivo::LineEditResult::kDone:
            return 0;
        case kivo::LineEditResult::kGetFailed:
            KVLIBILog(LOG_ERR, "%s (%d) Failed to get line in ntp.conf (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
        case kivo::LineEditResult::kAddFailed:
            KVLIBILog(LOG_ERR, "%s (%d) Failed to add line in ntp.conf (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
        case kivo::LineEditResult::kSetFailed:
            KVLIBILog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
        case kivo::LineEditResult::kRemoveFailed:
            KVLIBILog(LOG_ERR, "%s (%d) Failed to remove line in ntp.conf (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
    }
    return -1;
}
