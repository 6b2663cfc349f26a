#include "updater/mtu_reset.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/file_lock.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"

namespace {

constexpr char kSettingsFile[] = "/etc/kivoinfo.conf";
constexpr char kFactorySettingsFile[] = "/etc.defaults/kivoinfo.conf";
constexpr char kInterface[] = "eth0";
constexpr char kConfiguredMtuKey[] = "eth0_mtu";
constexpr std::size_t kMtuTextSize = 16;  // at most 15 characters
// "_mtu" and the terminator take 5 of the 21 bytes, which leaves 16 for the interface name.
constexpr std::size_t kMtuKeySize = 21;   // at most 20 characters
constexpr int kLinkSpeedUnknown = 0;
constexpr int kSpeedAfterFailedQuery = 100;
constexpr unsigned kLinkSettleSeconds = 5;
constexpr int kKivoinfoLockSeconds = 5;

struct EthInfo {
    int speed = kLinkSpeedUnknown;  // Mbit/s: 10, 100, 1000 or 10000, else unknown
    int duplex = -1;
    int mtu = 0;
};

// Reduces the driver's answer to speeds the code knows. Anything else, such as the all-ones value
// for an unknown speed, becomes 0, and KIVOSetMTU then leaves the live MTU alone.
int KnownLinkSpeed(unsigned long reported) {
    switch (reported) {
        case 10:
        case 100:
        case 1000:
        case 10000:
            return static_cast<int>(reported);
        default:
            return kLinkSpeedUnknown;
    }
}

int RecordSocketError(int err) {
    return KIVO_ERROR(err == ENODEV ? ERR_NO_SUCH_INTERFACE : ERR_SYS_UNKNOWN);
}

// Fills the request with the interface name; false for a name the kernel would cut.
bool NameRequest(ifreq& request, const char* interface) {
    // The field has 16 bytes on Linux, so names of up to 15 characters pass. A longer one would be
    // cut and could name another interface.
    if (std::strlen(interface) >= sizeof request.ifr_name) {
        KIVO_ERROR(ERR_NAME_TOO_LONG);
        return false;
    }
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface);
    return true;
}

// Link settings and MTU of the interface. A driver without link settings leaves the speed
// unknown; every other failure is recorded and reported.
bool GetEthInfo(int sock, const char* interface, EthInfo& info) {
    ifreq request{};
    if (!NameRequest(request, interface)) return false;
    ethtool_cmd settings{};
    settings.cmd = ETHTOOL_GSET;
    request.ifr_data = reinterpret_cast<char*>(&settings);
    if (ioctl(sock, SIOCETHTOOL, &request) == 0) {
        info.speed = KnownLinkSpeed(ethtool_cmd_speed(&settings));
        info.duplex = settings.duplex;
    } else if (errno != EOPNOTSUPP) {
        RecordSocketError(errno);
        return false;
    }
    // The pointer and the MTU share a union in ifreq, so the pointer is cleared before the next
    // request reuses the space.
    request.ifr_data = nullptr;
    if (ioctl(sock, SIOCGIFMTU, &request) != 0) {
        RecordSocketError(errno);
        return false;
    }
    if (request.ifr_mtu <= 0) {
        KIVO_ERROR(ERR_SYS_UNKNOWN);
        return false;
    }
    info.mtu = request.ifr_mtu;
    return true;
}

bool ApplyMtu(int sock, const char* interface, int mtu) {
    ifreq request{};
    if (!NameRequest(request, interface)) return false;
    request.ifr_mtu = mtu;
    // The kernel demands network administration rights for this request, unlike the MTU query
    // above.
    if (ioctl(sock, SIOCSIFMTU, &request) != 0) {
        RecordSocketError(errno);
        return false;
    }
    return true;
}

// Sets "<interface>_mtu" in the settings file under the kivoinfo lock.
bool RecordConfiguredMtu(const char* szMtu, const char* interface) {
    char key[kMtuKeySize];
    const int length = std::snprintf(key, sizeof key, "%s_mtu", interface);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof key) {
        KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY);
        KIVO_LOG_ERR("%s:%d Failed to set %s MTU config value[0x%04X %s:%d]", interface,
                     KIVO_ERROR_RECORD);
        return false;
    }
    // Without the lock nothing is written. From here on each path must reach the unlock below, so
    // a failed write only clears the flag instead of returning.
    if (KVLIBCFileLock(LOCK_ID_KIVOINFO | LOCK_EX | LOCK_NB, kKivoinfoLockSeconds) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to lock kivoinfo [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return false;
    }
    bool recorded = true;
    if (KVLIBCFileSetKeyValue(kSettingsFile, key, szMtu, kKeyValueQuotedFormat) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to set %s MTU config value[0x%04X %s:%d]", interface,
                     KIVO_ERROR_RECORD);
        recorded = false;
    }
    if (KVLIBCFileUnlock(LOCK_ID_KIVOINFO) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to unlock kivoinfo[0x%04X %s:%d]", KIVO_ERROR_RECORD);
        // The new value may already be in the file when this reports failure; UPDTResetMTU allows
        // for that by reading the file again.
        recorded = false;
    }
    return recorded;
}

// True for decimal text of a positive MTU; an empty setting (eth0_mtu="") is none.
bool IsMtuNumber(const char* text) {
    if (*text == '\0') return false;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
    }
    return std::atoi(text) > 0;
}

// The MTU the interface runs with now, as decimal text; false (recorded) when it cannot be read.
bool RunningMtuText(const char* interface, char (&text)[kMtuTextSize]) {
    const kivo::Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EthInfo info;
    if (!sock) {
        RecordSocketError(errno);
        return false;
    }
    if (!GetEthInfo(sock.get(), interface, info)) return false;
    std::snprintf(text, sizeof text, "%d", info.mtu);
    return true;
}

}  // namespace

int KIVOSetMTU(const char* szMtu, const char* szInterface) {
    if (szMtu == nullptr || szInterface == nullptr) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;

    bool applied = true;
    EthInfo info;
    kivo::Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sock) RecordSocketError(errno);
    if (!sock || !GetEthInfo(sock.get(), szInterface, info)) {
        KIVO_LOG_ERR("%s:%d Can not get EthInfo(%X).", static_cast<unsigned>(KVLIBCErrorCode()));
        // Forces the slow-link path. The socket may be invalid here, and the speed may already
        // read 1000 if only the MTU query failed, so without this line the change below could
        // still be tried.
        info.speed = kSpeedAfterFailedQuery;
        applied = false;
    }
    // Slower links keep their MTU; only the configured value changes for them.
    if (info.speed == 1000 || info.speed == 10000) {
        if (!ApplyMtu(sock.get(), szInterface, std::atoi(szMtu))) {
            KIVO_LOG_ERR("%s:%d Failed to ifconfig MTU Value(0x%04X)",
                         static_cast<unsigned>(KVLIBCErrorCode()));
            applied = false;
        }
        // The wait also follows a failed change, and it ends before the lock is taken, so other
        // users of the settings file are not held up by it.
        sleep(kLinkSettleSeconds);
    }
    sock.Reset();

    // Runs whatever happened to the interface, so a result of -1 does not mean that the file is
    // unchanged.
    if (!RecordConfiguredMtu(szMtu, szInterface)) {
        KIVO_LOG_ERR("%s:%d Failed to ifconfig MTU Value(0x%04X)",
                     static_cast<unsigned>(KVLIBCErrorCode()));
        return -1;
    }
    return applied ? 0 : -1;
}

int UPDTResetMTU(char* szSaved, int cbSaved) {
    if (szSaved == nullptr || cbSaved < 1) return 0;
    if (KVLIBCFileCheckKeyValue(kFactorySettingsFile, "supportMTU", "yes", 1) == 0) return 0;

    char configured[kMtuTextSize] = "";
    if (KVLIBCFileGetKeyValue(kSettingsFile, kConfiguredMtuKey, configured, sizeof configured, 0) <=
        0) {
        KIVO_LOG_ERR(
            "%s:%d Failed to get MTU Value (eth0_mtu in /etc/kivoinfo.conf. "
            "KIVO_ERR=[0x%04X %s:%d]",
            KIVO_ERROR_RECORD);
        return 0;
    }
    // What the restore gives back: the configured value, or, where the setting holds no number
    // (eth0_mtu=""), the MTU the interface runs with, which the change would otherwise lose.
    char running[kMtuTextSize] = "";
    const bool configuredNumber = IsMtuNumber(configured);
    if (!configuredNumber && !RunningMtuText(kInterface, running)) {
        KIVO_LOG_ERR("%s:%d Can not get EthInfo(%X).", static_cast<unsigned>(KVLIBCErrorCode()));
        return 0;
    }
    const char* restored = configuredNumber ? configured : running;
    if (std::strcmp(restored, kUpdateMtu) == 0) return 0;

    if (KIVOSetMTU(kUpdateMtu, kInterface) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to ifconfig MTU Value(1500) of eth0. KIVO_ERR=[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        // The failed change may have recorded 1500 already, and nothing will be restored: put
        // the configured value back so the setting is not lost.
        char now[kMtuTextSize] = "";
        if (KVLIBCFileGetKeyValue(kSettingsFile, kConfiguredMtuKey, now, sizeof now, 0) <= 0 ||
            std::strcmp(now, configured) != 0) {
            (void)RecordConfiguredMtu(configured, kInterface);
        }
        return 0;
    }
    KIVO_LOG_ERR("%s:%d Change MTU Value of eth0 to 1500.");
    std::snprintf(szSaved, static_cast<std::size_t>(cbSaved), "%s", restored);
    return 1;
}

int UPDTRestoreMTU(const char* szSaved) {
    if (szSaved == nullptr || szSaved[0] == '\0') return 0;
    if (KIVOSetMTU(szSaved, kInterface) != 0) {
        KIVO_LOG_ERR("%s:%d failed to change MTU Value of eth0 to %s.", szSaved);
        return 0;
    }
    KIVO_LOG_ERR("%s:%d Change MTU Value of eth0 to %s.", szSaved);
    return 1;
}
