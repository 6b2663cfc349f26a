// The DNS servers the appliance itself uses.
//
// Files:
//   /etc/resolv.conf         the live resolver file; the resolver, the dynamic-DNS daemon and
//                            the network service read it. Mode 0644.
//   /etc/resolv.conf.static  the static server list on its way into /etc/resolv.conf: one line
//                            "nameserver\t<address>\n" per server. It only carries a new list
//                            and is deleted once the list is applied (or could not be).
//   /etc/resolv.conf.update  the previous /etc/resolv.conf while a new one is copied in; moved
//                            back when the copy fails, deleted when it succeeded.
//   /etc/kivoinfo.conf       dns_mode: where /etc/resolv.conf comes from ("static": the list).
//
// /etc/resolv.conf is replaced under the named lock lock_host. After a change the dynamic-DNS
// daemon and the network service are asked to reload with a hang-up signal through their pid
// files; a daemon that is not running needs no reload.
#pragma once

inline constexpr char kResolvConfPath[] = "/etc/resolv.conf";
inline constexpr char kResolvConfStaticPath[] = "/etc/resolv.conf.static";
inline constexpr char kResolvConfBackupPath[] = "/etc/resolv.conf.update";
inline constexpr char kDdnsDaemonPidFile[] = "/var/run/ddnsd.pid";
inline constexpr char kNetworkServicePidFile[] = "/var/run/kivonetd.pid";

// Makes one server the static DNS server list: writes the list, sets dns_mode="static" and
// regenerates /etc/resolv.conf from it when that differs. 0, or -1 (ERR_BAD_PARAMETERS for a
// text that is not a dotted IPv4 address; nothing is changed then).
int KIVONetDNSSet(const char* szServer);
