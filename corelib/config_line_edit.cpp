#include "corelib/config_line_edit.h"

#include "corelib/error.h"
#include "corelib/keyvalue_file.h"

namespace kivo {

LineEditResult EditFirstMatchingLine(const char* szFile, const char* szPattern,
                                     const char* szLine) {
    if (szLine == nullptr) {
        return KVLIBCFileSetLine(szFile, szPattern, nullptr, 0) < 0 ? LineEditResult::kRemoveFailed
                                                                    : LineEditResult::kDone;
    }
    char current[kLineEditReadSize] = "";
    const int code = KVLIBCErrorCode();
    const char* module = KVLIBCErrorFile();
    const int line = KVLIBCErrorLine();
    int found = KVLIBCFileGetLine(szFile, szPattern, current, sizeof current, 0);
    if (found < 0 && KVLIBCErrorCode() == ERR_NOT_ENOUGH_MEMORY) {
        // Only whether a line matches matters here, not its text: a matching line too long for
        // the buffer is replaced like any other, so that every line an edit can write can be
        // edited again. Nothing failed, so the error record stays as it was.
        KVLIBCErrorSetAt(code, module, line);
        found = 1;
    }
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
