#include "migration/cleanup_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>

#include "corelib/atomic_rewrite.h"
#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/line_reader.h"
#include "corelib/log.h"

namespace {

constexpr char kCrontab[] = "/etc/crontab";

// 0 when the file is gone (or was never there) and its removal synced, else -1 with errno set.
int UnlinkIfPresent(const char* path) {
    return kivo::UnlinkDurably(path);
}

enum class CleanupResult { kDone, kFilterFailed, kMoveFailed };

// Drops the crontab lines that match a grep pattern (a basic regular expression, searched in
// each line as grep -v does) in one rewrite of the crontab: it keeps the crontab's owner and
// mode, and a run cut short leaves the old crontab or the new one and no temporary file. When no
// line matches, the crontab is left as it is.
CleanupResult RemoveCrontabLines(const char* pattern) {
    kivo::AtomicRewrite rewrite;
    switch (rewrite.Begin(kCrontab, kivo::AtomicRewrite::Missing::kIsExpected)) {
        case kivo::AtomicRewrite::Start::kOk:
            break;
        case kivo::AtomicRewrite::Start::kCannotOpen:
            return rewrite.OpenError() == ENOENT ? CleanupResult::kDone
                                                 : CleanupResult::kFilterFailed;
        case kivo::AtomicRewrite::Start::kFailed:
            // Anything but a file (a folder) cannot be filtered.
            return CleanupResult::kFilterFailed;
    }
    const std::regex obsolete(pattern, std::regex::basic | std::regex::optimize);
    kivo::LineReader reader(rewrite.Input());
    int dropped = 0;
    while (reader.Next()) {
        const std::string_view line = reader.Line();
        const std::string_view text = line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
        if (std::regex_search(text.begin(), text.end(), obsolete)) {
            ++dropped;
            continue;
        }
        if (!rewrite.Put(line)) return CleanupResult::kFilterFailed;
    }
    if (!reader.AtEnd()) return CleanupResult::kFilterFailed;
    if (dropped == 0) return CleanupResult::kDone;
    if (rewrite.Commit(ERR_READ_FAILED, kivo::AtomicRewrite::OnRenameFailure::kRemoveTemporary) !=
        0) {
        return KVLIBCErrorCode() == ERR_RENAME_FAILED ? CleanupResult::kMoveFailed
                                                      : CleanupResult::kFilterFailed;
    }
    return CleanupResult::kDone;
}

}  // namespace

int UpdateUnlinkManUtil() {
    int result = 0;
    if (UnlinkIfPresent(kManUtilConfPath) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to update [%s], errno=%s", kManUtilConfPath,
                     std::strerror(errno));
        result = -1;
    }
    KIVO_LOG_ERR("%s:%d %s, err: %d", "UpdateUnlinkManUtil", result);
    return result;
}

int UpdateUnlinkOldPHPConf() {
    int result = 0;
    if (UnlinkIfPresent(kOldPhpIniPath) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove /usr/kivo/etc/php.ini, errno=(%s)",
                     std::strerror(errno));
        result = -1;
    }
    KIVO_LOG_ERR("%s:%d %s, err: %d", "UpdateUnlinkOldPHPConf", result);
    return result;
}

int UpdateCrondConf() {
    if (RemoveCrontabLines("vacuumdb") != CleanupResult::kDone) {
        KIVO_LOG_ERR("%s:%d Failed to remove vacuumdb from crontab.");
    }
    // The two messages differ in the backslash of the grep pattern, as they always have.
    switch (RemoveCrontabLines("/bin/rm -f /var/log/\\*.html")) {
        case CleanupResult::kDone:
            break;
        case CleanupResult::kFilterFailed:
            KIVO_LOG_ERR("%s:%d Failed to remove \"rm -f /var/log/\\*.html\" from crontab.");
            break;
        case CleanupResult::kMoveFailed:
            KIVO_LOG_ERR("%s:%d Failed to remove \"rm -f /var/log/*.html\" from crontab.");
            break;
    }
    KIVO_LOG_ERR("%s:%d %s", "UpdateCrondConf");
    return 0;
}
