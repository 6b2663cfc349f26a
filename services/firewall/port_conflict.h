// The port-conflict check of the firewall's services: a service may only claim ports that no
// other service known to the system uses with one of the same protocols.
//
// Known services are the built-in system services and every section of the service definition
// files of both folders (service_definitions.h). The built-in services, with their protocols
// and destination ports:
//
//   telnet tcp 23              ssh tcp 22                   http tcp 80        https tcp 443
//   cifs tcp 137,138,139,445   afp tcp 548                  lpr tcp 515        ipp tcp 631
//   snmp udp 161               bonjour udp 5353             findhostd udp 1234,9997,9998,9999
//   mysql tcp 3306 (supportmysql)        netbkp tcp 873 (netbkp)
//   ups_server tcp 3493 (supportups)     iscsitrg tcp 3260 (support_iscsi_target)
//   nfs tcp,udp 111,2049,892 (supportNFS)                  vs60 udp 19999 (ss_vs)
//   dms tcp: admin_port                  dms_https tcp: secure_admin_port
//   http_extra tcp: httpport, when addport is yes
//   webdav_http tcp: WebDavPort, when runWebDav is yes
//   webdavs_https tcp: secure_WebDavPort, when runWebDavHTTPS is yes
//   ftp tcp: ftpport ("21" when empty) and the passive range ftplowport-ftphighport
//
// A name in parentheses is a support key of the factory settings /etc.defaults/kivoinfo.conf:
// the service exists only where that key is yes. The other keys are read from
// /etc/kivoinfo.conf; a port key holds a port text (service_ports.h). A port key that is empty
// or unreadable gives the service no port (ftpport excepted), and so does a passive range
// unless both of its ends are set and form a range.
#pragma once

#include <string>
#include <vector>

#include "services/firewall/service_definitions.h"
#include "services/firewall/service_ports.h"

namespace kivo {

// Where the known services are read from: the appliance's files unless a caller says otherwise.
struct ServiceSources {
    const char* settingsFile = "/etc/kivoinfo.conf";
    const char* factorySettingsFile = "/etc.defaults/kivoinfo.conf";
    const char* systemDefinitions = kSystemServiceDefinitions;
    const char* packageDefinitions = kPackageServiceDefinitions;
};

// The built-in services of this appliance, as its settings make them.
std::vector<KnownService> BuiltInServices(const ServiceSources& sources);

// Looks for a known service, other than the one named ownName, that conflicts with the
// requested ports. 1 with the first such service's name in conflicting (built-in services
// first, then the system folder, then the package folder); 0 when there is none; -1 when a
// definition folder cannot be read.
int FindPortConflict(const ServicePorts& requested, const std::string& ownName,
                     const ServiceSources& sources, std::string& conflicting);

}  // namespace kivo
