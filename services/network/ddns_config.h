// Dynamic-DNS provider entries.
//
// /etc/ddns.conf is a sectioned file: one section per entry, named by the entry name, its pairs
// written as "\t<key>=<value>\n" (a tab, not the spaces shown here), in the order of the string
// hash's slots:
//
//   [Kivosoft]
//     service=true             whether updates for this provider are on ("true"/"false")
//     provider=Kivosoft        provider name (default: the entry name)
//     hostname=nas.example.org registered host name (required)
//     username=owner           account name at the provider (required)
//     passwd=...               account password (required)
//     net=LAN                  address source: LAN, PPPOE or MANUAL (default LAN)
//     ip=192.0.2.10            address to publish (read back only for MANUAL)
//     enable_heartbeat=yes     heartbeat switch, yes/no (required)
//     status=...               last update status text
//
// The entry "Temp.Provider" never goes into /etc/ddns.conf: it lives alone in /tmp/ddns.tmp,
// which is replaced as a whole (written beside it and renamed over it, mode 0600).
//
// Beside it, key-value files kept by the dynamic-DNS daemon:
//   /tmp/ddns.info         IP_LAN and IP_PPPOE: the current external addresses
//   /tmp/ddns.status       <provider>=<last update status>
//   /tmp/ddns.lastupdated  <provider>=<last update time>
// and in /etc/kivoinfo.conf ddns_update="yes" with ddns_select=<entry name>, the older way to
// switch one entry on (read when an entry has no service key).
//
// An entry in memory is a KIVODDNS record of fixed-size fields; a stored value longer than its
// field is cut to the field's size on reading.
#pragma once

inline constexpr char kDdnsConfPath[] = "/etc/ddns.conf";
inline constexpr char kDdnsTempEntryPath[] = "/tmp/ddns.tmp";
inline constexpr char kDdnsInfoPath[] = "/tmp/ddns.info";
inline constexpr char kDdnsStatusPath[] = "/tmp/ddns.status";
inline constexpr char kDdnsLastUpdatedPath[] = "/tmp/ddns.lastupdated";
inline constexpr char kDdnsTempEntryName[] = "Temp.Provider";

struct KIVODDNS {
    char service[8];
    char provider[16];
    char hostname[128];
    char username[257];
    char passwd[129];
    char net[16];  // "LAN", "PPPOE", "MANUAL", or (to be stored as MANUAL) a manual address
    char ip[16];
    char enable_heartbeat[8];
    char status[64];
    char lastupdated[20];
};

// Reads an entry. 1 found and complete; 0 no such entry (also: no /etc/ddns.conf); -1 on error,
// and for an incomplete entry: one without hostname, username, passwd or enable_heartbeat is
// deleted (KIVODDNSConfigDel) on the way; a manual one without ip is kept.
int KIVODDNSConfigGet(const char* szName, KIVODDNS* pEntry);
// Writes an entry in place of its section, or appends it. An empty service deletes the section.
// The address comes from net: LAN and PPPOE take the current address of /tmp/ddns.info, MANUAL
// keeps the record's ip, any other net text is the manual address itself and net becomes
// MANUAL. 0 or -1.
int KIVODDNSConfigSet(const char* szName, const KIVODDNS* pEntry);
// Deletes an entry and its keys in /tmp/ddns.status and /tmp/ddns.lastupdated. The result of
// the section removal (1 removed, 0 no such entry), or -1.
int KIVODDNSConfigDel(const char* szName);
// Copies the current external address (key IP_LAN or IP_PPPOE of /tmp/ddns.info) into the
// buffer. 1 found; 0 not found or unreadable, the buffer then holds "0.0.0.0" (cut to its size).
int KIVODDNSIpGet(const char* szKey, char* szIp, int cbIp);

namespace kivo {

// KIVODDNSConfigGet that also tells whether a stored value was cut to fit its field.
int ReadDdnsEntry(const char* szName, KIVODDNS* pEntry, bool* pCut);

}  // namespace kivo
