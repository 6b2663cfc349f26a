// The DHCP server's files, one pair per interface and tag under /etc/dhcpd:
//
//   /etc/dhcpd/dhcpd-<interface>-<tag>.info   one line: enable="yes" or enable="no"
//   /etc/dhcpd/dhcpd-<interface>-<tag>.conf   the server's settings for the pair, in this order:
//       interface=<interface>
//       dhcp-range=set:<tag>,<range start>,<range end>,<netmask>,<lease seconds>
//       dhcp-option=tag:<tag>,option:router,<router>
//       dhcp-option=tag:<tag>,option:domain-search,<domain>   (only with a domain)
//       dhcp-option=tag:<tag>,option:dns-server,<dns1>[,<dns2>] (the second only when set)
//
// Both files are replaced whole (written beside the old file, then renamed over it).
#pragma once

struct KIVO_DHCP_SERVER_CONF {
    int leaseTime;  // seconds
    char rangeStart[20];
    char rangeEnd[20];
    char ifname[16];
    char domainSearch[256];  // optional: empty for none
    char dns1[20];
    char dns2[20];  // optional: empty for none
    char netmask[20];
    char router[20];
    char tag[20];
};

inline constexpr char kDhcpServerDirectory[] = "/etc/dhcpd";

// Writes the .info file of the configuration's interface and tag with the enable flag and, when
// enabling, the .conf file. 1 success, 0 failure (ERR_BAD_PARAMETERS for an interface or tag
// that cannot be part of a file name, or a value with a line break).
int KIVONetSetDHCPServerConfigFiles(const KIVO_DHCP_SERVER_CONF* pConf, int fEnable);

namespace kivo {

// Writes the .conf file of the configuration, then the .info file with the enable flag, whether
// it enables the server or not: the settings of a server that stays off are ready for when it is
// switched on, and no moment has an .info file that switches on a server meant to stay off.
// Results as KIVONetSetDHCPServerConfigFiles.
int WriteDHCPServerFiles(const KIVO_DHCP_SERVER_CONF* pConf, bool enable);

}  // namespace kivo
