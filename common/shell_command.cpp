#include "common/shell_command.h"

#include <sys/wait.h>

#include <string>

#include "corelib/log.h"
#include "corelib/process_exec.h"

namespace {

// Logs the failure of a finished command; 0 when its wait status is a clean exit with status 0.
int ResultOf(const char* command, int status) {
    if (status == -1) {
        KIVO_LOG_ERR("%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                     command, -1);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        // A command killed half-way (a backup cut short, say) has not done its work: reported
        // as a failure, with the status a shell gives such a command.
        KIVO_LOG_ERR("%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                     command, 128 + WTERMSIG(status));
        return -1;
    }
    const int exitStatus = WEXITSTATUS(status);
    if (exitStatus != 0) {
        KIVO_LOG_ERR("%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
                     command, exitStatus);
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTExecute(const char* szCommand) {
    if (szCommand == nullptr) return -1;
    return ResultOf(szCommand, kivo::RunShellCommand(szCommand));
}

int UPDTExecuteArgv(const char* const argv[], const char* szShown) {
    if (argv == nullptr || argv[0] == nullptr) return -1;
    std::string shown;
    if (szShown != nullptr) {
        shown = szShown;
    } else {
        shown = argv[0];
        for (const char* const* word = argv + 1; *word != nullptr; ++word) {
            shown += ' ';
            shown += *word;
        }
    }
    kivo::ChildSetup setup;
    setup.nullStreams = false;
    setup.onExecFailure = kivo::ChildSetup::ExecFailure::kExit127;
    const kivo::ChildOutcome outcome = kivo::RunToEnd(argv[0], argv, setup);
    return ResultOf(shown.c_str(), outcome.started && outcome.waited ? outcome.status : -1);
}
