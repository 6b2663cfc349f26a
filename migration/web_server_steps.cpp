#include "migration/web_server_steps.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"

namespace {

constexpr size_t kCommandSize = 4096;
constexpr char kSitesAvailable[] = "/usr/kivo/etc/sites-available";
constexpr char kSitesEnabled[] = "/usr/kivo/etc/sites-enabled";
constexpr char kInheritScript[] =
    ":top\n"
    "s/RewriteEngine on/RewriteEngine on\\nRewriteOptions Inherit/g\n"
    "/RewriteEngine on/{\n"
    "n\n"
    "/^[[:space:]]*RewriteOptions Inherit[[:space:]]*$/d\n"
    "b top\n"
    "}";

bool PathExists(const char* path) {
    struct stat status {};
    return lstat(path, &status) == 0;
}

// Runs a fixed command line through the shell. True when it exited with status 0; a shell that
// cannot start, or a command ended by a signal (a copy cut short), is a failure.
bool RunCommand(const char* command) {
    const int status = KVLIBCSystem(command);
    if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    const int error = errno;
    KIVO_LOG_ERR("%s:%d %s failed.(errno:%d/%s)", command, error, std::strerror(error));
    return false;
}

}  // namespace

int UpdateApacheInterCert() {
    if (KVLIBCFileExist(kOldInterCertPath) != 1) return 0;
    char command[kCommandSize];
    std::snprintf(command, sizeof command, "/bin/mkdir -p %s", kInterCertFolder);
    if (!RunCommand(command)) return -1;
    std::snprintf(command, sizeof command, "/bin/cp %s '%s/server-ca.crt'", kOldInterCertPath,
                  kInterCertFolder);
    if (!RunCommand(command)) return -1;
    std::snprintf(command, sizeof command, "/bin/rm %s", kOldInterCertPath);
    (void)KVLIBCSystem(command);
    return 0;
}

int UpdateApacheAltPortConf() {
    if (!PathExists(kSitesAvailable) && !PathExists(kSitesEnabled)) return 0;
    // sed turns the backslash-n of the replacement into a line break. A "RewriteOptions Inherit"
    // line that already follows (one an earlier run added) gives way to the new one, so a second
    // run leaves the file as it was; after each such line the next one is looked at afresh.
    const char* const argv[] = {
        "/bin/busybox", "find",        kSitesAvailable, kSitesEnabled, "-type", "f",
        "-name",        "*.alt_port*", "-exec",         "sed",         "-i",    kInheritScript,
        "{}",           ";",           nullptr};
    if (KVLIBCExecArgv(argv[0], argv, 1) != 0) {
        KIVO_LOG_ERR("%s:%d Fail to UpdateApacheAltPortConf");
    }
    return 0;
}
