#include "services/network/dns_server.h"

#include <signal.h>
#include <sys/file.h>

#include <string>

#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "corelib/keyvalue_line.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "services/network/net_address.h"

namespace {

constexpr int kLockTimeoutSeconds = 5;
constexpr mode_t kResolvConfMode = 0644;

// A daemon that is not running reads the new file when it starts: no reload needed.
void AskToReload(const char* pidFile) {
    if (KVLIBCSignalByPidFile(pidFile, SIGHUP) != 0) {
        KIVO_LOG_DEBUG("%s:%d no reload through %s [0x%04X %s:%d]", pidFile, KIVO_ERROR_RECORD);
    }
}

bool HoldsAlready(const std::string& content) {
    kivo::File file = kivo::OpenForReading(kResolvConfPath);
    std::string current;
    return file && kivo::ReadAll(file.get(), current) && current == content;
}

// Writes the list into /etc/resolv.conf when it holds something else, in one replacement: the
// old file stays until the new one is complete (a failure leaves it as it was).
int ReplaceResolvConf(const std::string& content) {
    if (HoldsAlready(content)) return 0;
    kivo::NamedLock lock(LOCK_ID_HOST | LOCK_EX | LOCK_NB, kLockTimeoutSeconds);
    if (!lock.Held()) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileLock failed.[0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    kivo::WholeFileOptions options;
    options.newFileMode = kResolvConfMode;
    options.keepOwnerAndMode = false;
    if (kivo::ReplaceWholeFile(kResolvConfPath, content, options) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to replace %s.[0x%04X %s:%d]", kResolvConfPath,
                     KIVO_ERROR_RECORD);
        return -1;
    }
    AskToReload(kDdnsDaemonPidFile);
    AskToReload(kNetworkServicePidFile);
    return 0;
}

}  // namespace

int KIVONetDNSSet(const char* szServer) {
    if (KIVONetIsIPAddr(szServer) == 0) {
        KIVO_LOG_ERR("%s:%d Invalid DNS server [%s]", szServer != nullptr ? szServer : "(null)");
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (KVLIBCINFOSetKeyValue("dns_mode", "static") != 0) {
        KIVO_LOG_ERR("%s:%d Failed to set dns_mode in /etc/kivoinfo.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        return -1;
    }
    return ReplaceResolvConf(std::string("nameserver\t") + szServer + "\n");
}
