/*
 * Two independent steps, each returning an int status, that share nothing but the local helpers.
 * The script step lists the start scripts with glob, turns each path into a package name and
 * unlinks the script when that package has an entry. The mail step makes the target folder first
 * and then copies file by file. In both, a failure on one file is logged and the loop goes on.
 */
#include "migration/package_steps.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/log.h"
#include "corelib/process_exec.h"

namespace {

constexpr std::string_view kScriptSuffix = ".sh";
constexpr char kMailEtc[] = "/usr/kivo/mailhut/etc/";
constexpr char kMailOldConf[] = "/usr/kivo/etc/packages/MailDepot/OldConf/";
constexpr const char* kMailFiles[] = {"aliases", "main.cf", "master.cf", "dovecot.conf"};

class GlobResult {
  public:
    GlobResult() = default;
    GlobResult(const GlobResult&) = delete;
    GlobResult& operator=(const GlobResult&) = delete;
    // Runs on every return path, the early -1 included; copying is deleted because two owners
    // would free the same path vector.
    ~GlobResult() { globfree(&result_); }
    glob_t* get() { return &result_; }

  private:
    glob_t result_{};
};

bool PathExists(const std::string& path) {
    struct stat status {};
    // lstat does not follow links, so a package entry that is a dangling symbolic link still
    // counts as present.
    return lstat(path.c_str(), &status) == 0;
}

// The package a start script belongs to: its file name without ".sh".
std::string PackageOf(std::string_view script) {
    // Needs a path ending in ".sh", which the glob pattern guarantees:
    // "/usr/local/etc/rc.d/MailDepot.sh" gives "MailDepot".
    script.remove_prefix(script.rfind('/') + 1);
    script.remove_suffix(kScriptSuffix.size());
    return std::string(script);
}

}  // namespace

int UpdateRemovePkgRcScripts() {
    GlobResult scripts;
    const std::string pattern =
        std::string(kPackageRcDirectory) + "/*" + std::string(kScriptSuffix);
    if (glob(pattern.c_str(), GLOB_ERR, nullptr, scripts.get()) != 0) return -1;
    for (size_t i = 0; i < scripts.get()->gl_pathc; ++i) {
        const char* script = scripts.get()->gl_pathv[i];
        // The names come from the folder: whatever they hold, they only ever name files here.
        if (!PathExists(std::string(kPackagesDirectory) + "/" + PackageOf(script))) continue;
        if (unlink(script) != 0) {
            KIVO_LOG_ERR("%s:%d Failed to remove %s, errno=%s", script, std::strerror(errno));
        }
    }
    return 0;
}

int UpdateBackupMailConf() {
    if (KVLIBCSystem("/bin/mkdir -p /usr/kivo/etc/packages/MailDepot/OldConf > /dev/null 2>&1") !=
        0) {
        KIVO_LOG_ERR("%s:%d backup aliases failed.");
    }
    for (const char* file : kMailFiles) {
        const std::string source = std::string(kMailEtc) + file;
        // The target's trailing slash makes cp demand a folder; without it, a failed mkdir would
        // let each copy overwrite one plain file named OldConf.
        if (KVLIBCExec("/bin/cp", source.c_str(), kMailOldConf, nullptr, nullptr) != 0) {
            KIVO_LOG_ERR("%s:%d backup %s failed.", file);
        }
    }
    return 0;
}
