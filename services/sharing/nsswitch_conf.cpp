#include "services/sharing/nsswitch_conf.h"

#include <string>

#include "corelib/argument_check.h"
#include "corelib/error.h"
#include "corelib/file_copy.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"

namespace {

constexpr int kLineSize = 1024;
// /etc/nsswitch.conf as the copy names it.
constexpr char kSystemSettingsFolder[] = "/etc";
constexpr char kNsswitchName[] = "nsswitch.conf";

// Makes sure the file is there, copying the factory copy when it is not. The copy is made in
// the process: a FIFO or device in place of the factory copy is refused instead of waited on or
// read for ever, and a link or FIFO at the file's own name is refused instead of written
// through.
bool EnsureFile() {
    if (KVLIBCFileExist(kNsswitchPath) == 1) return true;
    KIVO_LOG_ERR("%s:%d File %s is not found, trying to copy from %s", kNsswitchPath,
                 kNsswitchDefaultsPath);
    if (kivo::CopyRegularFile(kNsswitchDefaultsPath, {kSystemSettingsFolder, "", kNsswitchName}) !=
        0) {
        KIVO_LOG_ERR("%s:%d File %s is not found", kNsswitchDefaultsPath);
        KIVO_ERROR(ERR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace

int KIVONssSet(const char* szDatabase, const char* szSource, int fEnable) {
    if (KIVO_BAD_ARGUMENT(szDatabase != nullptr, "((void *)0) != szDatabase") ||
        KIVO_BAD_ARGUMENT(szSource != nullptr, "((void *)0) != szSource") ||
        KIVO_BAD_ARGUMENT(szDatabase[0] != '\0', "'\\0' != szDatabase[0]") ||
        KIVO_BAD_ARGUMENT(szSource[0] != '\0', "'\\0' != szSource[0]")) {
        return -1;
    }
    if (!EnsureFile()) return -1;

    // The line is found, and later replaced, by the same rule: it begins with "<database>:".
    // (Matching the text anywhere would take "netgroup:" for "group:".)
    const std::string pattern = std::string(szDatabase) + ":";
    char line[kLineSize] = "";
    const int found = KVLIBCFileGetLine(kNsswitchPath, pattern.c_str(), line, sizeof line,
                                        KVLIB_FLAG_MATCH_START);
    if (found < 0) return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    if (found == 0) {
        // Nothing to take a source from; nothing to add one to.
        if (fEnable == 0) return 0;
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), -1;
    }

    std::string edited = line;
    const bool present = edited.find(szSource) != std::string::npos;
    if (fEnable != 0 && !present) {
        edited += std::string(" ") + szSource;
    } else if (fEnable == 0 && present) {
        const std::string blankAndSource = std::string(" ") + szSource;
        const size_t at = edited.find(blankAndSource);
        if (at != std::string::npos) {
            edited.erase(at, blankAndSource.size());
        } else {
            edited.erase(edited.find(szSource), std::string(szSource).size());
        }
    } else {
        return 0;
    }
    return KVLIBCFileSetLine(kNsswitchPath, pattern.c_str(), edited.c_str(),
                             KVLIB_FLAG_MATCH_START) == 1
               ? 0
               : -1;
}
