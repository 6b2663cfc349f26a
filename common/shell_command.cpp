#include "common/shell_command.h"

#include <sys/wait.h>

#include "corelib/log.h"
#include "corelib/process_exec.h"

int UPDTExecute(const char* szCommand) {
    if (szCommand == nullptr) return -1;
    const int status = kivo::RunShellCommand(szCommand);
    if (status == -1) {
        KIVO_LOG_ERR("%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                     szCommand, -1);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        // A command killed half-way (a backup cut short, say) has not done its work: reported
        // as a failure, with the status a shell gives such a command.
        KIVO_LOG_ERR("%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                     szCommand, 128 + WTERMSIG(status));
        return -1;
    }
    const int exitStatus = status / 256;
    if (exitStatus != 0) {
        KIVO_LOG_ERR("%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                     szCommand, exitStatus);
        return -1;
    }
    return 0;
}
