#include "migration/config_line_edit.h"

#include "corelib/keyvalue_file.h"

namespace kivo {

LineEditResult EditFirstMatchingLine(const char* szFile, const char* szPattern,
                                     const char* szLine) {
    if (szLine == nullptr) {
        return KVLIBCFileSetLine(szFile, szPattern, nullptr, 0) < 0 ? LineEditResult::kRemoveFailed
                                                                    : LineEditResult::kDone;
    }
    char current[kLineEditReadSize] = "";
    const int found = KVLIBCFileGetLine(szFile, szPattern, current, sizeof current, 0);
    if (found < 0) return LineEditResult::kGetFailed;
    if (found == 0) {
        return KVLIBCFileAddLine(szFile, nullptr, szLine, KVLIB_FLAG_INSERT_AFTER) <= 0
                   ? LineEditResult::kAddFailed
                   : LineEditResult::kDone;
    }
    return KVLIBCFileSetLine(szFile, szPattern, szLine, 0) <= 0 ? LineEditResult::kSetFailed
                                                                : LineEditResult::kDone;
}

}  // namespace kivo
