#include "services/sharing/nsswitch_conf.h"

#include <span>
#include <string>
#include <string_view>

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

// One edit of a database line's sources: the source is present when the line contains it.
void EditSources(std::string& line, const KIVONSS_EDIT& edit) {
    const std::string_view source(edit.szSource);
    const bool present = line.find(source) != std::string::npos;
    if (edit.fEnable != 0 && !present) {
        line += ' ';
        line += source;
    } else if (edit.fEnable == 0 && present) {
        const std::string blankAndSource = " " + std::string(source);
        const size_t at = line.find(blankAndSource);
        if (at != std::string::npos) {
            line.erase(at, blankAndSource.size());
        } else {
            line.erase(line.find(source), source.size());
        }
    }
}

}  // namespace

int KIVONssSetSources(const char* szDatabase, const KIVONSS_EDIT* pEdits, int cEdits) {
    if (KIVO_BAD_ARGUMENT(szDatabase != nullptr, "((void *)0) != szDatabase") ||
        KIVO_BAD_ARGUMENT(pEdits != nullptr, "((void *)0) != pEdits") ||
        KIVO_BAD_ARGUMENT(cEdits > 0, "0 < cEdits") ||
        KIVO_BAD_ARGUMENT(szDatabase[0] != '\0', "'\\0' != szDatabase[0]")) {
        return -1;
    }
    const std::span<const KIVONSS_EDIT> edits(pEdits, static_cast<size_t>(cEdits));
    for (const KIVONSS_EDIT& edit : edits) {
        if (KIVO_BAD_ARGUMENT(edit.szSource != nullptr, "((void *)0) != szSource") ||
            KIVO_BAD_ARGUMENT(edit.szSource[0] != '\0', "'\\0' != szSource[0]")) {
            return -1;
        }
    }
    if (!EnsureFile()) return -1;

    // The line is found, and later replaced, by the same rule: it begins with "<database>:".
    // (Matching the text anywhere would take "netgroup:" for "group:".)
    const std::string pattern = std::string(szDatabase) + ":";
    char line[kLineSize] = "";
    const int found = KVLIBCFileGetLine(kNsswitchPath, pattern.c_str(), line, sizeof line,
                                        KVLIB_FLAG_MATCH_START);
    if (found < 0) return KIVO_ERROR(ERR_FORMAT_ERROR), -1;
    // No line for the database: nothing to edit (the read recorded ERR_KEY_NOT_FOUND).
    if (found == 0) return 0;

    std::string edited = line;
    for (const KIVONSS_EDIT& edit : edits) EditSources(edited, edit);
    if (edited == line) return 0;
    return KVLIBCFileSetLine(kNsswitchPath, pattern.c_str(), edited.c_str(),
                             KVLIB_FLAG_MATCH_START) == 1
               ? 0
               : -1;
}

int KIVONssSet(const char* szDatabase, const char* szSource, int fEnable) {
    const KIVONSS_EDIT edit{szSource, fEnable};
    return KIVONssSetSources(szDatabase, &edit, 1);
}
