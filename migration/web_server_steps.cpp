#include "migration/web_server_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corelib/file_copy.h"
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

// The certificate's new place: ssl/ssl.intercrt/server-ca.crt below the settings folder.
constexpr char kSettingsFolder[] = "/usr/kivo/etc";
constexpr char kInterCertFolders[] = "ssl/ssl.intercrt";
constexpr char kInterCertName[] = "server-ca.crt";

bool PathExists(const char* path) {
    struct stat status {};
    return lstat(path, &status) == 0;
}

// Logs the failed operation with errno; the step's result, -1.
int CommandFailed(const char* command) {
    const int error = errno;
    KIVO_LOG_ERR("%s:%d %s failed.(errno:%d/%s)", command, error, std::strerror(error));
    return -1;
}

}  // namespace

int UpdateApacheInterCert() {
    if (KVLIBCFileExist(kOldInterCertPath) != 1) return 0;
    // The folder and the copy are made in the process, not by mkdir and cp, so that a link
    // planted at either is refused instead of written through. The log names them by the
    // commands that make them.
    char command[kCommandSize];
    std::snprintf(command, sizeof command, "/bin/mkdir -p %s", kInterCertFolder);
    if (!kivo::MakeFolders(kSettingsFolder, kInterCertFolders)) return CommandFailed(command);
    std::snprintf(command, sizeof command, "/bin/cp %s '%s/server-ca.crt'", kOldInterCertPath,
                  kInterCertFolder);
    if (kivo::CopyRegularFile(kOldInterCertPath,
                              {kSettingsFolder, kInterCertFolders, kInterCertName}) != 0) {
        return CommandFailed(command);
    }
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
