#include "migration/dns_server.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "migration/net_address.h"

namespace {

constexpr int kLockTimeoutSeconds = 5;
constexpr mode_t kResolvConfMode = 0644;
constexpr char kDiff[] = "/usr/bin/diff";
constexpr char kCopy[] = "/bin/cp";

bool WriteStaticList(const char* server) {
    kivo::WholeFileOptions options;
    options.newFileMode = kResolvConfMode;
    options.keepOwnerAndMode = false;
    return kivo::ReplaceWholeFile(kResolvConfStaticPath,
                                  std::string("nameserver\t") + server + "\n", options) == 0;
}

// A daemon that is not running reads the new file when it starts: no reload needed.
void AskToReload(const char* pidFile) {
    if (KVLIBCSignalByPidFile(pidFile, SIGHUP) != 0) {
        KIVO_LOG_DEBUG("%s:%d no reload through %s [0x%04X %s:%d]", pidFile, KIVO_ERROR_RECORD);
    }
}

// Copies the source over /etc/resolv.conf when they differ. The old file is kept aside until the
// new one is complete and has its mode, and is moved back on any failure.
int ReplaceResolvConf(const char* source) {
    if (KVLIBCExec(kDiff, kResolvConfPath, source, nullptr, nullptr) == 0) return 0;

    kivo::NamedLock lock(LOCK_ID_HOST | LOCK_EX | LOCK_NB, kLockTimeoutSeconds);
    if (!lock.Held()) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileLock failed.[0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    // Without a live file there is nothing to keep aside: the copy creates it.
    bool keptAside = true;
    if (std::rename(kResolvConfPath, kResolvConfBackupPath) != 0) {
        if (errno != ENOENT) {
            KIVO_LOG_ERR("%s:%d move %s to %s failed: %s", kResolvConfPath, kResolvConfBackupPath,
                         std::strerror(errno));
            return -1;
        }
        keptAside = false;
    }
    const auto restore = [keptAside] {
        if (!keptAside) {
            (void)unlink(kResolvConfPath);
        } else if (std::rename(kResolvConfBackupPath, kResolvConfPath) != 0) {
            KIVO_LOG_ERR("%s:%d move %s back to %s failed: %s", kResolvConfBackupPath,
                         kResolvConfPath, std::strerror(errno));
        }
    };
    const int copied = KVLIBCExec(kCopy, source, kResolvConfPath, nullptr, nullptr);
    if (copied != 0) {
        KIVO_LOG_ERR("%s:%d copy %s form %s failed: %s %d", kResolvConfPath, source,
                     copied < 0 ? "status" : "exit status", copied);
        restore();
        return -1;
    }
    if (chmod(kResolvConfPath, kResolvConfMode) != 0) {
        KIVO_LOG_ERR("%s:%d chmod %s failed: %s", kResolvConfPath, std::strerror(errno));
        restore();
        return -1;
    }
    AskToReload(kDdnsDaemonPidFile);
    AskToReload(kNetworkServicePidFile);
    if (keptAside) (void)unlink(kResolvConfBackupPath);
    return 0;
}

}  // namespace

int KIVONetDNSSet(const char* szServer) {
    if (KIVONetIsIPAddr(szServer) == 0) {
        KIVO_LOG_ERR("%s:%d Invalid DNS server [%s]", szServer != nullptr ? szServer : "(null)");
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    int result = -1;
    if (!WriteStaticList(szServer)) {
        KIVO_LOG_ERR("%s:%d Failed to write %s.[0x%04X %s:%d]", kResolvConfStaticPath,
                     KIVO_ERROR_RECORD);
    } else if (KVLIBCINFOSetKeyValue("dns_mode", "static") != 0) {
        KIVO_LOG_ERR("%s:%d Failed to set dns_mode in /etc/kivoinfo.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
    } else {
        result = ReplaceResolvConf(kResolvConfStaticPath);
    }
    // The static list only carries the servers into /etc/resolv.conf.
    (void)unlink(kResolvConfStaticPath);
    return result;
}
