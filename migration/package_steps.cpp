#include "migration/package_steps.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/durability.h"
#include "corelib/file_copy.h"
#include "corelib/log.h"

namespace {

constexpr std::string_view kScriptSuffix = ".sh";
constexpr char kMailEtc[] = "/usr/kivo/mailhut/etc/";
// /usr/kivo/etc/packages/MailDepot/OldConf: the folders below the system's settings folder.
constexpr char kSettingsFolder[] = "/usr/kivo/etc";
constexpr char kMailOldConfFolders[] = "packages/MailDepot/OldConf";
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
        // Synced at once: a script that comes back after a power cut starts a removed package.
        if (kivo::UnlinkDurably(script) != 0) {
            KIVO_LOG_ERR("%s:%d Failed to remove %s, errno=%s", script, std::strerror(errno));
        }
    }
    return 0;
}

int UpdateBackupMailConf() {
    // The backup folder and its copies are made in the process, not by mkdir and cp: a link
    // planted at the folder or at a copy is refused instead of written through, and a FIFO in
    // the package's folder is not waited on.
    if (!kivo::MakeFolders(kSettingsFolder, kMailOldConfFolders)) {
        KIVO_LOG_ERR("%s:%d backup aliases failed.");
    }
    for (const char* file : kMailFiles) {
        const std::string source = std::string(kMailEtc) + file;
        if (kivo::CopyRegularFile(source.c_str(), {kSettingsFolder, kMailOldConfFolders, file}) !=
            0) {
            KIVO_LOG_ERR("%s:%d backup %s failed.", file);
        }
    }
    return 0;
}
