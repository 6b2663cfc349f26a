// Service definition files: the services that the firewall and the router's port forwarding
// know, one section per service in sectioned files (corelib/section_file.h) of two folders:
//
//   /usr/kivo/etc/services.d     system services (location 1)
//   /usr/local/etc/services.d    services of installed packages (location 2)
//
// Every regular file of a folder is a definition file (kivo_tftpsys.sc, ...); every section of
// a file describes one service and is named by it:
//
//   [TFTP]
//   desc="TFTP"
//   title="TFTP"
//   port_forward="yes"
//   title_key="firewall:firewall_service_opt_tftp"
//   dst.ports="69/udp"
//   desc_key="firewall:firewall_service_desc_tftp"
//
//   port_forward  "yes" when the router may forward the service's ports to the appliance,
//                 else "no"
//   desc, title   the description and the title shown to users
//   desc_key, title_key
//                 "<prefix>:<key>" of the translated description and title; only present when
//                 both parts are known
//   dst.ports     the destination ports: "<port text>/<protocol text>" (service_ports.h)
//   src.ports     the source ports, in the same form; only for services that restrict them
//
// Every value is written in double quotes (pairs "%s=%s\n" with the quotes in the value), in
// the section writer's slot order; readers take values trimmed and without their quotes. Keys
// other than these are kept when a section is rewritten. A section written into a new or empty
// file is preceded by a blank line.
#pragma once

#include <string>
#include <vector>

#include "services/firewall/service_ports.h"

inline constexpr char kSystemServiceDefinitions[] = "/usr/kivo/etc/services.d";
inline constexpr char kPackageServiceDefinitions[] = "/usr/local/etc/services.d";

enum KIVO_SERVICE_LOCATION : int {
    SERVICE_LOCATION_SYSTEM = 1,
    SERVICE_LOCATION_PACKAGE = 2,
};

namespace kivo {

// A service as the firewall knows it: its name and destination ports.
struct KnownService {
    std::string name;
    ServicePorts ports;
};

// Appends every service of every definition file of a folder (files in name order, sections
// in file order). A section without a readable dst.ports value holds no port the
// firewall could open and is left out (logged at debug level). A missing folder holds no
// service. 0, or -1 when the folder or one of its files cannot be read (error recorded).
int ReadKnownServices(const char* szDirectory, std::vector<KnownService>& services);

// The pairs of one service's section, as texts (empty keys are left out).
struct ServiceDefinition {
    std::string name;
    bool portForward = false;
    std::string title;
    std::string titleKey;  // "<prefix>:<key>", or empty
    std::string desc;
    std::string descKey;   // "<prefix>:<key>", or empty
    std::string dstPorts;  // ports value
    std::string srcPorts;  // ports value, or empty
};

// Writes a service's section into a definition file: the pairs of the section named szReadName
// are read, the definition's pairs set over them, and the section (named by the definition)
// replaced, or added when the file has none of that name. A file that does not exist yet is
// made with the section in one step (never empty first). 0, or -1 (logged).
int WriteServiceDefinition(const char* szFile, const char* szReadName,
                           const ServiceDefinition& definition);

}  // namespace kivo
