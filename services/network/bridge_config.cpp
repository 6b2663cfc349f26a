#include "services/network/bridge_config.h"

#include <cstring>
#include <string>
#include <string_view>

#include "corelib/error.h"
#include "corelib/file_copy.h"
#include "corelib/fixed_text.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/string_hash.h"
#include "services/network/net_address.h"

namespace {

using kivo::FixedText;

constexpr char kPairFormat[] = "%s=%s\n";

int WriteLocalLanBridge(const KIVO_NET_ADDR_CONF& addr, const KIVO_BRIDGE_CONF& bridge) {
    const std::string name(FixedText(bridge.name));
    const std::string member(FixedText(bridge.member));
    const std::string address(FixedText(addr.address));
    const std::string netmask(FixedText(addr.netmask));
    if (!kivo::NetNameIsPlain(name.c_str()) || !kivo::NetNameIsPlain(member.c_str()) ||
        KIVONetIsIPAddr(address.c_str()) == 0 || KIVONetIsIPMask(netmask.c_str()) == 0) {
        KIVO_LOG_ERR("%s:%d Bad bridge config: name [%s], member [%s], address [%s]/[%s]",
                     name.c_str(), member.c_str(), address.c_str(), netmask.c_str());
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (addr.bootProto != KIVO_NET_BOOTPROTO_STATIC) {
        KIVO_LOG_ERR("%s:%d Bridge %s: only a static address is supported", name.c_str());
        return KIVO_ERROR(ERR_NOT_SUPPORT), -1;
    }

    const std::string path = std::string(kNetworkScriptsDirectory) + "/ifcfg-" + name;
    if (KVLIBCFileExist(path.c_str()) == 1) {
        const std::string saved = "ifcfg-" + name + ".saved";
        if (kivo::CopyRegularFile(path.c_str(), {kNetworkScriptsDirectory, "", saved.c_str()}) !=
            0) {
            KIVO_LOG_ERR("%s:%d Failed to copy %s to %s/%s", path.c_str(), kNetworkScriptsDirectory,
                         saved.c_str());
            return -1;
        }
    }

    kivo::SzHashOwner set(KVLIBCSzHashAlloc(0));
    kivo::SzHashOwner remove(KVLIBCSzHashAlloc(0));
    if (!set || !remove) return -1;
    const std::pair<const char*, std::string> pairs[] = {
        {"DEVICE", name},
        {"TYPE", "bridge"},
        {"PRIMARY", member},
        {"LOCAL_LAN", "yes"},
        {"ONBOOT", addr.fOnBoot != 0 ? "yes" : "no"},
        {"IPADDR", address},
        {"NETMASK", netmask},
        {"BOOTPROTO", "static"},
    };
    for (const auto& [key, value] : pairs) {
        if (KVLIBCSzHashSetValue(set.address(), key, value.c_str()) < 0) return -1;
    }
    if (KVLIBCSzHashSetValue(remove.address(), "BRIDGE", "") < 0) return -1;
    if (KVLIBCFileSetKeys(path.c_str(), set.get(), remove.get(), kPairFormat) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to set keys in [%s].[0x%04X %s:%d]", path.c_str(),
                     KIVO_ERROR_RECORD);
        return -1;
    }
    return 0;
}

}  // namespace

int KIVONetSetBridgeConfig(const KIVO_NET_ADDR_CONF* pAddr, const KIVO_BRIDGE_CONF* pBridge) {
    if (pAddr == nullptr || pBridge == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (pBridge->type < KIVO_BRIDGE_TYPE_FIRST || pBridge->type > KIVO_BRIDGE_TYPE_LAST) {
        KIVO_LOG_ERR("%s:%d Failed to set bridge config with wrong type.");
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (pBridge->type != KIVO_BRIDGE_TYPE_LOCAL_LAN) {
        KIVO_LOG_ERR("%s:%d Bridge type %d is not supported", pBridge->type);
        return KIVO_ERROR(ERR_NOT_SUPPORT), -1;
    }
    return WriteLocalLanBridge(*pAddr, *pBridge);
}
