#include "services/network/ddns_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/fixed_text.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"

namespace {

constexpr char kSettingsPath[] = "/etc/kivoinfo.conf";
constexpr char kPairFormat[] = "\t%s=%s\n";
constexpr char kGetOperation[] = "KIVODDNSConfigGet";
constexpr char kSetOperation[] = "KIVODDNSConfigSet";
constexpr size_t kSettingsValueSize = 16;

bool IsTempEntry(const char* name) {
    return std::strcmp(name, kDdnsTempEntryName) == 0;
}

const char* EntryFile(const char* name) {
    return IsTempEntry(name) ? kDdnsTempEntryPath : kDdnsConfPath;
}

bool PathMissing(const char* path) {
    return access(path, F_OK) != 0 && errno == ENOENT;
}

using kivo::CopyToField;
using kivo::FixedText;

// Whether the older settings switch this entry on: ddns_update="yes" and ddns_select naming it.
bool SelectedInSettings(const char* name) {
    char update[kSettingsValueSize] = "";
    char select[kSettingsValueSize] = "";
    return KVLIBCFileGetKeyValue(kSettingsPath, "ddns_update", update, sizeof update, 0) > 0 &&
           std::strcmp(update, "yes") == 0 &&
           KVLIBCFileGetKeyValue(kSettingsPath, "ddns_select", select, sizeof select, 0) > 0 &&
           std::strcmp(select, name) == 0;
}

// A per-provider value of one of the daemon's files, or "-".
template <size_t N>
void ReadDaemonValue(const char* path, const char* provider, char (&field)[N]) {
    if (KVLIBCFileGetKeyValue(path, provider, field, N, 0) < 1) CopyToField(field, "-");
}

// Replaces /tmp/ddns.tmp with a file holding just this section. The new file is made beside it
// (created exclusively, mode 0600: it holds a password) and renamed over it, so nothing placed
// at that name in the world-writable /tmp is ever written through.
int ReplaceTempEntry(const char* name, const KVLIBSZHASH* hash) {
    std::string temporary = std::string(kDdnsTempEntryPath) + ".XXXXXX";
    kivo::Fd fd(mkstemp(temporary.data()));
    if (!fd) {
        KVLIBILog(LOG_ERR, "[%s (%s:%d)] Failed to add section for name %s\n", kSetOperation,
                  KIVO_MODULE, __LINE__, name);
        return KIVO_ERROR(ERR_OPEN_FAILED), -1;
    }
    fd.Reset();
    if (KVLIBCFileAddSection(temporary.c_str(), name, hash, kPairFormat) != 1 ||
        std::rename(temporary.c_str(), kDdnsTempEntryPath) != 0) {
        KVLIBILog(LOG_ERR, "[%s (%s:%d)] Failed to add section for name %s\n", kSetOperation,
                  KIVO_MODULE, __LINE__, name);
        unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

// Puts the section in place of the stored one, or appends it.
int StoreEntry(const char* name, const KVLIBSZHASH* hash) {
    if (!PathMissing(kDdnsConfPath)) {
        const int replaced = KVLIBCFileSetSection(kDdnsConfPath, name, nullptr, hash, kPairFormat);
        if (replaced < 0) {
            KVLIBILog(LOG_ERR, "[%s (%s:%d)] Failed to set section for name %s\n", kSetOperation,
                      KIVO_MODULE, __LINE__, name);
            return -1;
        }
        if (replaced == 1) return 0;
    }
    if (KVLIBCFileAddSection(kDdnsConfPath, name, hash, kPairFormat) != 1) {
        KVLIBILog(LOG_ERR, "[%s (%s:%d)] Failed to add section for name %s\n", kSetOperation,
                  KIVO_MODULE, __LINE__, name);
        return -1;
    }
    return 0;
}

}  // namespace

namespace kivo {

int ReadDdnsEntry(const char* szName, KIVODDNS* pEntry, bool* pCut) {
    if (szName == nullptr || pEntry == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const char* file = EntryFile(szName);
    SzHashOwner hash(KVLIBCSzHashAlloc(0));
    if (!hash) {
        KVLIBILog(LOG_ERR, "%s(%s:%d): Failed to allocate hash for %s in %s\n", kGetOperation,
                  KIVO_MODULE, __LINE__, szName, file);
        return -1;
    }
    // No file yet: no entry has ever been stored.
    if (PathMissing(file)) return 0;
    const int pairs = KVLIBCFileGetSection(file, szName, hash.address());
    if (pairs < 0) {
        KVLIBILog(LOG_ERR, "%s(%s:%d): Failed to get section %s from %s\n", kGetOperation,
                  KIVO_MODULE, __LINE__, szName, file);
        return -1;
    }
    if (pairs == 0) return 0;

    *pEntry = KIVODDNS{};
    bool complete = true;  // every value fitted its field
    const auto take = [&](auto& field, std::string_view value) {
        complete = CopyToField(field, value) && complete;
    };
    const auto stored = [&](const char* key) { return LookupValue(hash.get(), key); };
    // Without a required value the entry cannot be used: it is deleted (a manual entry without
    // its address is only reported).
    const auto missing = [&](const char* key, bool deleteEntry) {
        KVLIBILog(LOG_ERR, "%s(%s:%d): Get %s[%s] = NULL\n", kGetOperation, KIVO_MODULE, __LINE__,
                  szName, key);
        if (deleteEntry) (void)KIVODDNSConfigDel(szName);
        return -1;
    };

    const char* service = stored("service");
    take(pEntry->service,
         service != nullptr ? service : (SelectedInSettings(szName) ? "true" : "false"));
    const char* provider = stored("provider");
    take(pEntry->provider, provider != nullptr ? provider : szName);
    // Required, in this order.
    const auto require = [&](const char* key, auto& field) {
        const char* value = stored(key);
        if (value == nullptr || value[0] == '\0') return false;
        take(field, value);
        return true;
    };
    if (!require("hostname", pEntry->hostname)) return missing("hostname", true);
    if (!require("username", pEntry->username)) return missing("username", true);
    if (!require("passwd", pEntry->passwd)) return missing("passwd", true);

    const char* net = stored("net");
    const std::string_view source = net != nullptr ? net : "LAN";
    take(pEntry->net, source);
    if (source == "LAN") {
        (void)KIVODDNSIpGet("IP_LAN", pEntry->ip, sizeof pEntry->ip);
    } else if (source == "PPPOE") {
        (void)KIVODDNSIpGet("IP_PPPOE", pEntry->ip, sizeof pEntry->ip);
    } else {
        const char* ip = stored("ip");
        if (ip == nullptr) return missing("ip", false);
        take(pEntry->ip, ip);
    }

    if (!require("enable_heartbeat", pEntry->enable_heartbeat)) {
        return missing("enable_heartbeat", true);
    }

    ReadDaemonValue(kDdnsLastUpdatedPath, pEntry->provider, pEntry->lastupdated);
    ReadDaemonValue(kDdnsStatusPath, pEntry->provider, pEntry->status);
    if (pCut != nullptr) *pCut = !complete;
    return 1;
}

}  // namespace kivo

int KIVODDNSConfigGet(const char* szName, KIVODDNS* pEntry) {
    return kivo::ReadDdnsEntry(szName, pEntry, nullptr);
}

int KIVODDNSIpGet(const char* szKey, char* szIp, int cbIp) {
    if (szKey == nullptr || szIp == nullptr || cbIp <= 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), 0;
    }
    if (KVLIBCFileGetKeyValue(kDdnsInfoPath, szKey, szIp, static_cast<size_t>(cbIp), 0) > 0) {
        return 1;
    }
    std::snprintf(szIp, static_cast<size_t>(cbIp), "%s", "0.0.0.0");
    KVLIBILog(LOG_ERR, "%s(%s:%d): Get [%s] IP failed\n", "KIVODDNSIpGet", KIVO_MODULE, __LINE__,
              szKey);
    return 0;
}

int KIVODDNSConfigSet(const char* szName, const KIVODDNS* pEntry) {
    if (szName == nullptr || pEntry == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (pEntry->service[0] == '\0') {
        (void)KVLIBCFileRemoveSection(EntryFile(szName), szName);
        return 0;
    }

    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    if (!hash) {
        KVLIBILog(LOG_ERR, "[%s (%s:%d)] Failed to allocate hash for section %s\n", kSetOperation,
                  KIVO_MODULE, __LINE__, szName);
        return -1;
    }
    const auto set = [&](const char* key, std::string_view value) {
        if (KVLIBCSzHashSetValue(hash.address(), key, std::string(value).c_str()) < 0) {
            KVLIBILog(LOG_ERR, "[%s (%s:%d)] Failed to set hash for name %s\n", kSetOperation,
                      KIVO_MODULE, __LINE__, key);
            return false;
        }
        return true;
    };

    std::string net(FixedText(pEntry->net));
    std::string ip;
    if (net == "LAN" || net == "PPPOE") {
        char current[sizeof pEntry->ip] = "";
        (void)KIVODDNSIpGet(net == "LAN" ? "IP_LAN" : "IP_PPPOE", current, sizeof current);
        ip = current;
    } else if (net == "MANUAL") {
        // Already stored in the current form: the record's ip is the manual address.
        ip = FixedText(pEntry->ip);
    } else {
        ip = net;
        net = "MANUAL";
    }
    if (!set("service", FixedText(pEntry->service)) ||
        !set("provider", FixedText(pEntry->provider)) ||
        !set("hostname", FixedText(pEntry->hostname)) ||
        !set("username", FixedText(pEntry->username)) ||
        !set("passwd", FixedText(pEntry->passwd)) || !set("net", net) || !set("ip", ip) ||
        !set("enable_heartbeat", FixedText(pEntry->enable_heartbeat)) ||
        !set("status", FixedText(pEntry->status))) {
        return -1;
    }
    return IsTempEntry(szName) ? ReplaceTempEntry(szName, hash.get())
                               : StoreEntry(szName, hash.get());
}

int KIVODDNSConfigDel(const char* szName) {
    if (szName == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    for (const char* path : {kDdnsStatusPath, kDdnsLastUpdatedPath}) {
        if (KVLIBCFileExist(path) == 1 && KVLIBCFileRemoveKey(path, szName) < 0) {
            KIVO_LOG_ERR(
                "%s:%d Failed to remove key [%s] from [%s], errno = %d (KVLIB ErrCode [%X])",
                szName, path, errno, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
        }
    }
    return KVLIBCFileRemoveSection(EntryFile(szName), szName);
}
