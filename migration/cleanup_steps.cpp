#include "migration/cleanup_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corelib/file_handle.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "corelib/shell_quote.h"

namespace {

constexpr char kCrontab[] = "/etc/crontab";

// 0 when the file is gone (or was never there), else -1 with errno set.
int UnlinkIfPresent(const char* path) {
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

enum class CleanupResult { kDone, kFilterFailed, kMoveFailed };

// grep's exit status: 0 some lines kept, 1 every line dropped, anything else an error (the
// output is then incomplete and must not replace the crontab).
bool GrepSucceeded(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) <= 1;
}

bool ShellSucceeded(int status) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Drops the crontab lines that match a grep pattern (given quoted for the shell): filters the
// crontab through grep into a file of our own next to it, then moves that file over the
// crontab. The file is made with mkstemp in /etc, which only root can write, so no name chosen
// by anyone else is ever written or moved; the command lines hold only fixed text and that name.
// The new crontab keeps the old one's owner and mode; when grep dropped nothing (the same size)
// the crontab is left as it is.
CleanupResult RemoveCrontabLines(const char* quotedPattern) {
    struct stat crontab {};
    if (stat(kCrontab, &crontab) != 0) {
        return errno == ENOENT ? CleanupResult::kDone : CleanupResult::kFilterFailed;
    }
    // Anything but a file would be filtered into nothing (grep reads a folder as empty), and mv
    // would put the result inside a folder instead of over it.
    if (!S_ISREG(crontab.st_mode)) return CleanupResult::kFilterFailed;
    std::string temporary = std::string(kCrontab) + ".XXXXXX";
    kivo::Fd fd(mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) return CleanupResult::kFilterFailed;
    kivo::ScopeExit removeTemporary([&temporary] { (void)unlink(temporary.c_str()); });
    const std::string quoted = kivo::ShellQuote(temporary);
    const std::string filter =
        std::string("grep -v ") + quotedPattern + " " + kCrontab + " > " + quoted;
    struct stat filtered {};
    if (!GrepSucceeded(kivo::RunShellCommand(filter.c_str())) || fstat(fd.get(), &filtered) != 0) {
        return CleanupResult::kFilterFailed;
    }
    if (filtered.st_size == crontab.st_size) return CleanupResult::kDone;
    if (fchown(fd.get(), crontab.st_uid, crontab.st_gid) != 0 ||
        fchmod(fd.get(), crontab.st_mode & 07777) != 0 || fsync(fd.get()) != 0) {
        return CleanupResult::kFilterFailed;
    }
    fd.Reset();
    const std::string move = "mv -f " + quoted + " " + kCrontab;
    if (!ShellSucceeded(kivo::RunShellCommand(move.c_str()))) return CleanupResult::kMoveFailed;
    removeTemporary.Dismiss();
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
    if (RemoveCrontabLines("'vacuumdb'") != CleanupResult::kDone) {
        KIVO_LOG_ERR("%s:%d Failed to remove vacuumdb from crontab.");
    }
    // The two messages differ in the backslash of the grep pattern, as they always have.
    switch (RemoveCrontabLines("'/bin/rm -f /var/log/\\*.html'")) {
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
