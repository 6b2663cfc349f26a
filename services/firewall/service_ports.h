// Ports of the firewall's service definitions: port records, the texts written for them, and
// the reading of those texts back.
//
// A port list is a singly linked list of KIVO_SERVICE_CONF_PORT records. Composing puts a fresh
// copy of the given record in front of the caller's list; the caller owns the list and frees it
// with KIVOServiceConfPortFree.
//
// Texts:
//   port text      the ports of a list in list order joined by ",": a single port "%d", a range
//                  "%d:%d" (lower end first), e.g. "137,138,139,445" or "69,6000:6100".
//                  Every port of one list carries the same protocols.
//   protocol text  the names of the protocol bits in the order tcp, udp joined by ",":
//                  "tcp", "udp" or "tcp,udp".
//   ports value    "<port text>/<protocol text>", the form of the ports keys of a service
//                  definition file (service_definitions.h): "69/udp", "111,2049,892/tcp,udp".
// Readers also take ranges written "first-last", the form the router tool is given and the
// built-in service table uses. Ports are 1 to 65535.
#pragma once

#include <string>
#include <string_view>
#include <vector>

enum KIVO_SERVICE_PROTOCOL : int {
    SERVICE_PROTOCOL_TCP = 0x1,
    SERVICE_PROTOCOL_UDP = 0x2,
};

struct KIVO_SERVICE_CONF_PORT {
    int kind;       // 0 or 1
    int fRange;     // 0 a single port, 1 a range
    int protocols;  // KIVO_SERVICE_PROTOCOL bits, at least one
    int port;       // the port, or the first port of the range
    int lastPort;   // the last port of a range (not below port)
    KIVO_SERVICE_CONF_PORT* pNext;
};

// Puts a copy of the record (its pNext ignored) in front of the list. 0, or -1
// (ERR_BAD_PARAMETERS for a kind or range flag above 1, no known protocol bit, a port outside
// 1-65535 or a range that ends below its start; ERR_OUT_OF_MEMORY), logged.
int KIVOServiceConfPortCompose(const KIVO_SERVICE_CONF_PORT* pSettings,
                               KIVO_SERVICE_CONF_PORT** ppHead);
// Frees a whole list.
void KIVOServiceConfPortFree(KIVO_SERVICE_CONF_PORT* pHead);
// A copy of a whole list, in the same order; none when the list is none or memory ran out
// (ERR_OUT_OF_MEMORY, then *pfFailed is set).
KIVO_SERVICE_CONF_PORT* KIVOServiceConfPortCopy(const KIVO_SERVICE_CONF_PORT* pHead,
                                                bool* pfFailed);

namespace kivo {

inline constexpr int kAllServiceProtocols = SERVICE_PROTOCOL_TCP | SERVICE_PROTOCOL_UDP;

struct PortRange {
    int first = 0;
    int last = 0;  // equal to first for a single port
    bool operator==(const PortRange&) const = default;
};

// The ports and protocols of one service.
struct ServicePorts {
    int protocols = 0;
    std::vector<PortRange> ranges;
    bool operator==(const ServicePorts&) const = default;
};

// The port text and the common protocol bits of a list. False for an empty list and for a list
// whose ports differ in their protocols (logged "Different protocol in port linked list",
// ERR_BAD_PARAMETERS).
bool PortListText(const KIVO_SERVICE_CONF_PORT* pHead, std::string& text, int& protocols);
// The protocol text of protocol bits; empty when no known bit is set.
std::string ProtocolText(int protocols);
// The ranges of a list, in list order.
ServicePorts PortListRanges(const KIVO_SERVICE_CONF_PORT* pHead);

// Reads a port text ("," separated ports and ranges, ":" or "-" between the ends of a range).
// False for anything else: empty items, ports outside 1-65535, ranges that end below their
// start, signs, blanks, trailing text.
bool ParsePortText(std::string_view text, std::vector<PortRange>& ranges);
// Reads a protocol text ("tcp", "udp" or both joined by ","). False for anything else.
bool ParseProtocolText(std::string_view text, int& protocols);
// Reads a ports value "<port text>/<protocol text>".
bool ParsePortsValue(std::string_view value, ServicePorts& ports);

// True when two services share a protocol and a port: one of the ranges of each overlaps one
// of the other's (bounds included).
bool PortsOverlap(const ServicePorts& a, const ServicePorts& b);

}  // namespace kivo
