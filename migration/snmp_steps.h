// Migration step of the SNMP daemon: the appliance's own tools read its data over SNMP from
// localhost, with a read-only community that the daemon's configuration must grant.
#pragma once

inline constexpr char kSnmpdConfPath[] = "/usr/kivo/etc/snmpd.conf";
// The read-only community the appliance's tools use on localhost: a fixed setting of the system.
inline constexpr char kSnmpLocalCommunity[] = "kivo_local";

// Grants the local read-only community in /usr/kivo/etc/snmpd.conf: appended when the daemon
// is switched on (runsnmpd is yes), else the file holds only that line. The file is replaced
// whole through the rewrite protocol; a link, FIFO, device or folder at its name is refused and
// left as it is. 0 or -1.
int UpdateSnmpdCommunity();
