// Registration of a firewall service: its section record is checked against the ports of every
// other known service (port_conflict.h), written into a service definition file
// (service_definitions.h) and, when asked, announced to the router's port-forwarding tool:
//
//   /usr/kivo/sbin/kivoroutertool --set <section> <ports> <protocols> <yes|no>
//
// run by argument vector, with the port text's ":" turned into "-" and "yes" when the request's
// service bits ask for forwarding. Its first output line "Exceed max router rule" means the
// router holds no more rules.
//
// Section records form a singly linked list owned by the caller: composing puts a copy (with
// copies of both port lists) in front of it, KIVOServiceConfSectionFree frees it.
//
// Not supported: the firewall rule check of flag SERVICE_CONF_CHECK_RULES, the service restart
// of action SERVICE_CONF_WRITE_AND_RESTART and write modes other than SERVICE_CONF_WRITE_SECTION;
// requests for them are refused with ERR_NOT_SUPPORT before anything is changed.
#pragma once

#include "services/firewall/port_conflict.h"
#include "services/firewall/service_ports.h"

inline constexpr char kRouterTool[] = "/usr/kivo/sbin/kivoroutertool";

struct KIVO_SERVICE_CONF_SECTION {
    char szName[256];
    char szTitleKeyPrefix[64];
    char szTitleKey[128];
    char szTitle[128];
    char szDescKeyPrefix[64];
    char szDescKey[128];
    char szDesc[128];
    int fPortForward;                   // 1: the router may forward the ports
    KIVO_SERVICE_CONF_PORT* pSrcPorts;  // may be none
    KIVO_SERVICE_CONF_PORT* pDstPorts;
    KIVO_SERVICE_CONF_SECTION* pNext;
};

enum KIVO_SERVICE_CONF_ACTION : int {
    SERVICE_CONF_WRITE = 1,
    SERVICE_CONF_WRITE_AND_RESTART = 2,
};

enum KIVO_SERVICE_CONF_FLAG : int {
    SERVICE_CONF_CHECK_RULES = 0x1,  // check the section against the firewall rules
    SERVICE_CONF_ROUTER = 0x2,       // register with the router's port forwarding
    SERVICE_CONF_WRITE_FILE = 0x4,   // check the ports and write the definition file
};

// Service bit that asks the router tool to forward the ports.
inline constexpr int kServiceBitForward = 0x2;
// The write mode that writes the section.
inline constexpr int SERVICE_CONF_WRITE_SECTION = 1;

struct KIVO_SERVICE_CONF_REQUEST {
    int action;           // KIVO_SERVICE_CONF_ACTION
    int serviceBits;      // 1-31
    int writeMode;        // 1-3
    int flags;            // KIVO_SERVICE_CONF_FLAG bits, 1-31
    char szFile[256];     // definition file name inside the location's folder
    char szSection[256];  // the service's section
    int location;         // KIVO_SERVICE_LOCATION
};

// Puts a copy of the section (with copies of its port lists) in front of the list. 0, or -1
// (ERR_BAD_PARAMETERS, ERR_OUT_OF_MEMORY; logged).
int KIVOServiceConfSectionCompose(const KIVO_SERVICE_CONF_SECTION* pSettings,
                                  KIVO_SERVICE_CONF_SECTION** ppHead);
// Frees a whole list with its port lists.
void KIVOServiceConfSectionFree(KIVO_SERVICE_CONF_SECTION* pHead);

// Carries out a registration request for a section. 0, or -1 with the error recorded; a
// definition file this call created is removed again on failure.
int KIVOServiceConfSetSection(const KIVO_SERVICE_CONF_REQUEST* pRequest,
                              const KIVO_SERVICE_CONF_SECTION* pSection);

namespace kivo {

// Where a registration reads and writes: the appliance's files unless a caller says otherwise.
struct ServiceRegistrationPaths {
    ServiceSources sources;
    const char* routerTool = kRouterTool;
};

// KIVOServiceConfSetSection with the given paths; the location selects sources'
// systemDefinitions or packageDefinitions.
int SetServiceSection(const KIVO_SERVICE_CONF_REQUEST& request,
                      const KIVO_SERVICE_CONF_SECTION& section,
                      const ServiceRegistrationPaths& paths);

}  // namespace kivo
