#include "flash/boot_loader_hook.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "corelib/log.h"
#include "corelib/process_exec.h"

namespace {

constexpr char kScript[] = "uboot_do_upd.sh";
constexpr char kShell[] = "/bin/sh";

}  // namespace

int KIVORedBootUpdCheckAndApply() {
    struct stat status {};
    if (lstat(kScript, &status) != 0) {
        KIVO_LOG_ERR("%s:%d %s(%d):No %s, skip bootloader update", __func__, __LINE__, kScript);
        return 0;
    }
    // The shell would wait for ever on a FIFO, and read a link to a device (/dev/zero) without
    // end: only a regular file named without a link is a script.
    if (!S_ISREG(status.st_mode)) {
        KIVO_LOG_ERR("%s:%d %s(%d):%s is not a regular file, skip bootloader update", __func__,
                     __LINE__, kScript);
        return 0;
    }
    // The script may rewrite the boot loader itself; what it does and how it ends is its own
    // affair, only a shell that cannot be started stops the update.
    const char* const argv[] = {kShell, kScript, nullptr};
    kivo::ChildSetup setup;
    setup.nullStreams = false;
    setup.shellCommand = true;
    setup.onExecFailure = kivo::ChildSetup::ExecFailure::kExit127;
    const kivo::ChildOutcome outcome = kivo::RunToEnd(kShell, argv, setup);
    if (!outcome.started) {
        KIVO_LOG_ERR("%s:%d %s(%d):Execute %s Error", __func__, __LINE__,
                     (std::string(kShell) + " " + kScript).c_str());
        return -1;
    }
    return 0;
}
