#include "services/time/ntp_conf.h"

#include <cstring>

#include "corelib/config_line_edit.h"
#include "corelib/error.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"

namespace {

// Logs a failed edit in this service's terms. 0 when the edit was done, else -1.
int Report(kivo::LineEditResult result) {
    switch (result) {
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

// A line goes into ntp.conf as one line: a line break in it would start another.
bool IsOneLine(const char* szLine) {
    return szLine != nullptr && std::strchr(szLine, '\n') == nullptr;
}

}  // namespace

int KIVOTimeUpdateConf(const char* szPattern, const char* szLine) {
    // An empty pattern would match the first line of the file, whatever it says.
    if (szPattern == nullptr || szPattern[0] == '\0' || (szLine != nullptr && !IsOneLine(szLine))) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    return Report(kivo::EditFirstMatchingLine(kNtpConfPath, szPattern, szLine));
}

namespace kivo {

int AppendNtpConfLine(const char* szLine) {
    if (!IsOneLine(szLine)) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    return Report(KVLIBCFileAddLine(kNtpConfPath, nullptr, szLine, KVLIB_FLAG_INSERT_AFTER) <= 0
                      ? LineEditResult::kAddFailed
                      : LineEditResult::kDone);
}

}  // namespace kivo
