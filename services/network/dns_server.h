// The DNS servers the appliance itself uses.
//
// Files:
//   /etc/resolv.conf         the live resolver file; the resolver, the dynamic-DNS daemon and
//                            the network service read it. Mode 0644. A static server list is
//                            one line "nameserver\t<address>\n" per server.
//   /etc/kivoinfo.conf       dns_mode: where /etc/resolv.conf comes from ("static": the list).
//
// /etc/resolv.conf is replaced whole, under the named lock lock_host: a reader, or a boot after a
// power cut, finds the old list or the new one, never no file. After a change the dynamic-DNS
// daemon and the network service are asked to reload with a hang-up signal through their pid
// files; a daemon that is not running needs no reload.
#pragma once

inline constexpr char kResolvConfPath[] = "/etc/resolv.conf";
inline constexpr char kDdnsDaemonPidFile[] = "/var/run/ddnsd.pid";
inline constexpr char kNetworkServicePidFile[] = "/var/run/kivonetd.pid";

// Makes one server the static DNS server list: sets dns_mode="static" and writes the list into
// /etc/resolv.conf when that holds something else. 0, or -1 (ERR_BAD_PARAMETERS for a text that
// is not a dotted IPv4 address; nothing is changed then).
int KIVONetDNSSet(const char* szServer);
