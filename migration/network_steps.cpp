#include "migration/network_steps.h"

#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "corelib/fixed_text.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/settings_shortcuts.h"
#include "services/network/bridge_config.h"
#include "services/network/ddns_config.h"
#include "services/network/dns_server.h"
#include "services/network/net_address.h"

namespace {

constexpr char kSettingsPath[] = "/etc/kivoinfo.conf";
constexpr char kDefaultSettingsPath[] = "/etc.defaults/kivoinfo.conf";
constexpr char kPciWirelessKey[] = "support_pci_wifi";
constexpr int kSettingsLockSeconds = 5;

constexpr char kLocalBridgeIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-lbr0";
constexpr char kGuestBridgeIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-gbr";
constexpr char kGuestDhcpConf[] = "/etc/dhcpd/dhcpd-gbr-gbr.conf";
constexpr char kGuestDhcpInfo[] = "/etc/dhcpd/dhcpd-gbr-gbr.info";
constexpr char kGuestName[] = "gbr";
constexpr char kGuestMember[] = "gwlan";
constexpr int kGuestLeaseSeconds = 86400;
constexpr size_t kIfcfgValueSize = 20;
constexpr size_t kDomainDnsSize = 32;

// What a model without PCI wireless must not keep.
constexpr const char* kWirelessFiles[] = {
    "/etc/sysconfig/network-scripts/ifcfg-wlan0",
    "/etc/sysconfig/network-scripts/ifcfg-lbr0",
    "/etc/sysconfig/network-scripts/ifcfg-br0",
    "/usr/kivo/etc/pci-wireless.info",
    "/etc/dhcpd/dhcpd-lbr0-lbr0.info",
    "/etc/dhcpd/dhcpd-lbr0-lbr0.conf",
    "/etc/hostapd/hostapd-wlan0.info",
    "/etc/hostapd/hostapd-wlan0.conf",
};
constexpr char kWiredIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-eth0";

enum class Support { kYes, kNo, kUnknown };

// Whether the model has PCI wireless. kUnknown when the factory settings cannot be read: the
// wireless files are not deleted on a guess.
Support PciWirelessSupport() {
    char value[5] = "";  // a longer value is no "yes"
    const int read =
        KVLIBCFileGetKeyValue(kDefaultSettingsPath, kPciWirelessKey, value, sizeof value, 0);
    if (read < 0 && KVLIBCErrorCode() != ERR_NOT_ENOUGH_MEMORY) return Support::kUnknown;
    return read > 0 && strcasecmp(value, "yes") == 0 ? Support::kYes : Support::kNo;
}

int RemoveSetting(const char* key) {
    kivo::NamedLock lock(LOCK_ID_KIVOINFO | LOCK_EX | LOCK_NB, kSettingsLockSeconds);
    if (!lock.Held()) return -1;
    return KVLIBCFileRemoveKey(kSettingsPath, key) < 0 ? -1 : 0;
}

bool ReadIfcfgValue(const char* key, char (&value)[kIfcfgValueSize]) {
    if (KVLIBCFileGetKeyValue(kLocalBridgeIfcfg, key, value, sizeof value, 0) < 1) {
        KIVO_LOG_ERR("%s:%d Failed to get key %s from file %s.", key, kLocalBridgeIfcfg);
        return false;
    }
    return true;
}

void WriteGuestDhcpFiles(const KIVO_DHCP_SERVER_CONF& conf) {
    // A server that was not switched on gets its .conf file too, and an .info file that keeps it
    // off. The .conf file goes first, and the .info file never says "yes" on the way: a run cut
    // short there would leave a server switched on that the next run then keeps on.
    const bool enabled = KVLIBCFileCheckKeyValue(kGuestDhcpInfo, "enable", "yes", 0) == 1;
    (void)kivo::WriteDHCPServerFiles(&conf, enabled);
}

void WriteGuestBridge(const KIVO_DHCP_SERVER_CONF& conf) {
    if (KVLIBCFileExist(kGuestBridgeIfcfg) == 1) {
        for (const auto& [key, value] : {std::pair<const char*, const char*>{"IPADDR", conf.router},
                                         {"NETMASK", conf.netmask}}) {
            if (KVLIBCFileSetKeyValue(kGuestBridgeIfcfg, key, value, "%s=%s\n") != 1) {
                KIVO_LOG_ERR("%s:%d Failed to set key[%s] in [%s].", key, kGuestBridgeIfcfg);
            }
        }
        return;
    }
    KIVO_NET_ADDR_CONF address{};
    address.bootProto = KIVO_NET_BOOTPROTO_STATIC;
    address.fOnBoot = 0;
    kivo::CopyToField(address.address, conf.router);
    kivo::CopyToField(address.netmask, conf.netmask);
    KIVO_BRIDGE_CONF bridge{};
    bridge.type = KIVO_BRIDGE_TYPE_LOCAL_LAN;
    kivo::CopyToField(bridge.name, kGuestName);
    kivo::CopyToField(bridge.member, kGuestMember);
    if (KIVONetSetBridgeConfig(&address, &bridge) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to set ifcfg-gbr");
    }
}

}  // namespace

namespace kivo {

bool GuestDhcpConfig(const char* szAddress, const char* szMask, KIVO_DHCP_SERVER_CONF* pConf) {
    const std::optional<std::uint32_t> address = ParseIPv4(szAddress);
    const std::optional<std::uint32_t> mask = ParseNetmask(szMask);
    if (!address || !mask || pConf == nullptr) return false;
    const std::uint32_t hostBits = ~*mask;
    // A router, one address to lease and the broadcast address at least.
    if (hostBits < 3) return false;
    const std::uint32_t local = *address & *mask;
    const std::uint32_t guest = (*address - *mask) & *mask;
    // Past the last network of the address space the sum wraps around to the first.
    if (guest <= local) return false;

    *pConf = KIVO_DHCP_SERVER_CONF{};
    pConf->leaseTime = kGuestLeaseSeconds;
    kivo::CopyToField(pConf->ifname, kGuestName);
    kivo::CopyToField(pConf->tag, kGuestName);
    kivo::CopyToField(pConf->netmask, FormatIPv4(*mask));
    kivo::CopyToField(pConf->router, FormatIPv4(guest + 1));
    kivo::CopyToField(pConf->dns1, FormatIPv4(guest + 1));
    kivo::CopyToField(pConf->rangeStart, FormatIPv4(guest + 2));
    kivo::CopyToField(pConf->rangeEnd, FormatIPv4(guest + hostBits - 1));
    return true;
}

}  // namespace kivo

int MigrateCheckWirelessConf() {
    switch (PciWirelessSupport()) {
        case Support::kYes:
            return 0;
        case Support::kUnknown:
            KIVO_LOG_ERR("%s:%d Failed to get %s from %s, wireless files kept.[0x%04X %s:%d]",
                         kPciWirelessKey, kDefaultSettingsPath, KIVO_ERROR_RECORD);
            return 0;
        case Support::kNo:
            break;
    }
    for (const char* path : kWirelessFiles) (void)kivo::UnlinkDurably(path);
    (void)KVLIBCFileRemoveKey(kWiredIfcfg, "BRIDGE");
    return 0;
}

int UpdateDomainDNS() {
    char server[kDomainDnsSize] = "";
    const int read = KVLIBCFileGetKeyValue(kSettingsPath, "domain_dns", server, sizeof server, 0);
    if (read == 0) return 0;
    const bool tooLong = read < 0 && KVLIBCErrorCode() == ERR_NOT_ENOUGH_MEMORY;
    if (read < 0 && !tooLong) {
        KIVO_LOG_ERR("%s:%d Failed to get domain_dns in /etc/kivoinfo.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        return -1;
    }

    int result = 0;
    bool keep = false;
    if (tooLong) {
        KIVO_LOG_ERR("%s:%d domain_dns in /etc/kivoinfo.conf is no address");
        result = -1;
    } else if (server[0] != '\0') {
        result = KIVONetDNSSet(server);
        // A valid server that could not be applied now is kept for the next run; removing it
        // would lose the setting.
        keep = result != 0 && KIVONetIsIPAddr(server) != 0;
    }
    if (!keep && RemoveSetting("domain_dns") != 0) {
        KIVO_LOG_ERR("%s:%d Failed to remove domain_dns in /etc/kivoinfo.conf.[0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        result = -1;
    }
    return result;
}

int UpdateDDNSConf() {
    constexpr char kEntry[] = "Kivosoft";
    KIVODDNS entry{};
    bool cut = false;
    if (kivo::ReadDdnsEntry(kEntry, &entry, &cut) < 1) return 0;
    if (cut) {
        // Writing the entry back would store the cut values in place of the real ones.
        KIVO_LOG_ERR("%s:%d %s has values longer than an entry holds: left as it is", kEntry);
        KIVO_LOG_ERR("%s:%d UpdateDDNSConf for Kivosoft Failed\n");
        return 0;
    }
    kivo::CopyToField(entry.enable_heartbeat, "yes");
    if (KIVODDNSConfigSet(kEntry, &entry) == 0) {
        KIVO_LOG_ERR("%s:%d UpdateDDNSConf for Kivosoft Success\n");
    } else {
        KIVO_LOG_ERR("%s:%d UpdateDDNSConf for Kivosoft Failed\n");
    }
    return 0;
}

int UpdateGuestNetDhcp() {
    if (KVLIBCConfIsSupported(kPciWirelessKey) != 1) return 0;
    if (KVLIBCFileExist(kGuestDhcpConf) == 1 && KVLIBCFileExist(kGuestBridgeIfcfg) == 1) return 0;

    char address[kIfcfgValueSize] = "";
    char mask[kIfcfgValueSize] = "";
    if (!ReadIfcfgValue("IPADDR", address) || !ReadIfcfgValue("NETMASK", mask)) return 0;
    if (KIVONetIsIPAddr(address) == 0 || KIVONetIsIPMask(mask) == 0) {
        KIVO_LOG_ERR("%s:%d Invalid IPADDR [%s] or NETMASK [%s] in %s", address, mask,
                     kLocalBridgeIfcfg);
        return 0;
    }
    KIVO_DHCP_SERVER_CONF conf{};
    if (!kivo::GuestDhcpConfig(address, mask, &conf)) {
        KIVO_LOG_ERR("%s:%d Failed to get dhcp config value of Guest Net");
        return 0;
    }
    WriteGuestDhcpFiles(conf);
    WriteGuestBridge(conf);
    return 0;
}
