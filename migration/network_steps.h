// Migration steps of the network settings: wireless files on models without wireless, the
// domain DNS server, the maker's own dynamic-DNS entry, and the guest network's bridge and DHCP
// server built from the local bridge.
#pragma once

#include "services/network/dhcp_server.h"

// On a model without PCI wireless, deletes the wireless and local-bridge files and the BRIDGE
// key of eth0. Always 0.
int MigrateCheckWirelessConf();
// domain_dns of /etc/kivoinfo.conf becomes the static DNS server. 0, or -1 when it could not be
// applied (a valid address that failed for another reason stays for the next run).
int UpdateDomainDNS();
// The "Kivosoft" dynamic-DNS entry gets enable_heartbeat="yes". Always 0.
int UpdateDDNSConf();
// Creates the guest bridge gbr and its DHCP server files from the local bridge lbr0 on models
// with PCI wireless. Always 0.
int UpdateGuestNetDhcp();

namespace kivo {

// The guest network's DHCP configuration for a local bridge with this address and netmask: the
// guest network is the one of the same size that follows the local bridge's; its first address
// is the router and DNS server, the rest but the broadcast address the range. False when the
// texts are not an address and a netmask, when the network has no room for a router and a
// range (/31, /32), or when no network follows (the local one is the last of the address space).
bool GuestDhcpConfig(const char* szAddress, const char* szMask, KIVO_DHCP_SERVER_CONF* pConf);

}  // namespace kivo
