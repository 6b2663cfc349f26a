// Bridge interfaces of the network service.
//
// A bridge is described by /etc/sysconfig/network-scripts/ifcfg-<name>, a key-value file of
// "KEY=value" lines (no quotes) that the network service reads when it brings interfaces up.
// A local-LAN bridge (type 3, the guest network's) has:
//
//   DEVICE=<name>        TYPE=bridge           PRIMARY=<member interface>
//   LOCAL_LAN=yes        ONBOOT=yes|no         BOOTPROTO=static
//   IPADDR=<address>     NETMASK=<netmask>
//
// and no BRIDGE key (that key makes an interface a member of another bridge). Keys of an
// existing file that are not listed stay as they are; the file as it was is kept as
// ifcfg-<name>.saved first.
#pragma once

inline constexpr char kNetworkScriptsDirectory[] = "/etc/sysconfig/network-scripts";

enum KIVO_NET_BOOTPROTO : int {
    KIVO_NET_BOOTPROTO_STATIC = 1,
    KIVO_NET_BOOTPROTO_DHCP = 2,
};

// How a bridge gets its address.
struct KIVO_NET_ADDR_CONF {
    int bootProto;  // KIVO_NET_BOOTPROTO
    int fOnBoot;    // brought up at boot
    char address[20];
    char netmask[20];
};

// Bridge types are 1 to 4; the local-LAN bridge is the one this service writes.
enum KIVO_BRIDGE_TYPE : int {
    KIVO_BRIDGE_TYPE_FIRST = 1,
    KIVO_BRIDGE_TYPE_LOCAL_LAN = 3,
    KIVO_BRIDGE_TYPE_LAST = 4,
};

struct KIVO_BRIDGE_CONF {
    int type;  // KIVO_BRIDGE_TYPE
    char name[16];
    char member[16];
};

// Writes the bridge's ifcfg file. 0, or -1: ERR_BAD_PARAMETERS for a type outside 1 to 4, a
// name or member that cannot be an interface name, an address or netmask that is not one;
// ERR_NOT_SUPPORT for the other bridge types and for addresses from DHCP (nothing is written).
int KIVONetSetBridgeConfig(const KIVO_NET_ADDR_CONF* pAddr, const KIVO_BRIDGE_CONF* pBridge);
