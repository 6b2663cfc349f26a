/*
 * Converts service ports between three forms: the linked list of KIVO_SERVICE_CONF_PORT records,
 * the texts kept in settings and definition files, and the ranges used for comparing. Records are
 * checked when they are composed into a list, and texts when they are parsed, so both ways apply
 * the same limits of 1 to 65535 with ordered range ends. PortsOverlap then works on the ranges
 * alone. List nodes are allocated here with new and must be released through
 * KIVOServiceConfPortFree.
 */
#include "services/firewall/service_ports.h"

#include <array>
#include <charconv>
#include <new>

#include "corelib/error.h"
#include "corelib/log.h"

namespace {

constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

struct ProtocolName {
    int bit;
    const char* name;
};

// The order of a protocol text.
constexpr std::array<ProtocolName, 2> kProtocolNames = {{
    {SERVICE_PROTOCOL_TCP, "tcp"},
    {SERVICE_PROTOCOL_UDP, "udp"},
}};

bool ValidPort(int port) {
    return port >= kLowestPort && port <= kHighestPort;
}

// The protocol mask needs at least one known bit and may hold no unknown one. lastPort is looked
// at only when fRange is 1, so a single port may carry a leftover value there; a range of one
// port, such as 80 to 80, is accepted.
bool ValidPortRecord(const KIVO_SERVICE_CONF_PORT& port) {
    if (port.kind < 0 || port.kind > 1 || port.fRange < 0 || port.fRange > 1) return false;
    if ((port.protocols & kivo::kAllServiceProtocols) == 0 ||
        (port.protocols & ~kivo::kAllServiceProtocols) != 0) {
        return false;
    }
    if (!ValidPort(port.port)) return false;
    return port.fRange == 0 || (ValidPort(port.lastPort) && port.lastPort >= port.port);
}

// A single port becomes a range with equal ends, 80 giving {80,80}, so that comparisons need no
// special case.
kivo::PortRange RangeOf(const KIVO_SERVICE_CONF_PORT& port) {
    return {port.port, port.fRange != 0 ? port.lastPort : port.port};
}

// A decimal port of the whole text: digits only.
bool ParsePort(std::string_view text, int& port) {
    // from_chars would accept a leading minus sign, so the first character is checked here. Its
    // end pointer must reach the end of the text, which refuses "22x"; a number too big for int
    // comes back as an error, and ValidPort refuses 0 and 65536.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    return error == std::errc() && end == text.data() + text.size() && ValidPort(port);
}

bool ParseRange(std::string_view item, kivo::PortRange& range) {
    // The text is split at the first separator, and the rest must be a plain port: "5000-5010"
    // gives {5000,5010}, while "1-2-3" fails on "2-3" and "80-" on the empty end. After a failure
    // range may be half filled and must not be used.
    const size_t separator = item.find_first_of(":-");
    if (separator == std::string_view::npos) {
        if (!ParsePort(item, range.first)) return false;
        range.last = range.first;
        return true;
    }
    return ParsePort(item.substr(0, separator), range.first) &&
           ParsePort(item.substr(separator + 1), range.last) && range.last >= range.first;
}

}  // namespace

// Puts a copy of the record at the front of the list, so composing 80 and then 443 yields 443, 80.
// *ppHead must be a valid list or null beforehand; the record's own pNext is ignored, and on
// failure the list is unchanged.
int KIVOServiceConfPortCompose(const KIVO_SERVICE_CONF_PORT* pSettings,
                               KIVO_SERVICE_CONF_PORT** ppHead) {
    if (pSettings == nullptr || ppHead == nullptr || !ValidPortRecord(*pSettings)) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        KIVO_LOG_ERR("%s:%d Bad Parameters![0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    auto* port = new (std::nothrow) KIVO_SERVICE_CONF_PORT(*pSettings);
    if (port == nullptr) {
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
        KIVO_LOG_ERR("%s:%d Failed to allocate KIVO_SERVICE_CONF_PORT! [0x%04X %s:%d]",
                     KIVO_ERROR_RECORD);
        return -1;
    }
    port->pNext = *ppHead;
    *ppHead = port;
    return 0;
}

void KIVOServiceConfPortFree(KIVO_SERVICE_CONF_PORT* pHead) {
    while (pHead != nullptr) {
        // The link is saved first because the node is gone after the delete.
        KIVO_SERVICE_CONF_PORT* next = pHead->pNext;
        delete pHead;
        pHead = next;
    }
}

// Copies the list in its order. Null is the result both for an empty list and for a failure;
// pfFailed tells them apart, but it is only ever set to true, so the caller must start it at
// false.
KIVO_SERVICE_CONF_PORT* KIVOServiceConfPortCopy(const KIVO_SERVICE_CONF_PORT* pHead,
                                                bool* pfFailed) {
    KIVO_SERVICE_CONF_PORT* copy = nullptr;
    KIVO_SERVICE_CONF_PORT** tail = &copy;
    for (const KIVO_SERVICE_CONF_PORT* port = pHead; port != nullptr; port = port->pNext) {
        *tail = new (std::nothrow) KIVO_SERVICE_CONF_PORT(*port);
        // The failed allocation has just stored null in the last link, so the partial copy is
        // properly terminated and can be freed as it stands.
        if (*tail == nullptr) {
            KIVOServiceConfPortFree(copy);
            KIVO_ERROR(ERR_OUT_OF_MEMORY);
            if (pfFailed != nullptr) *pfFailed = true;
            return nullptr;
        }
        (*tail)->pNext = nullptr;
        // Each new node starts with the source's pNext, which is cleared before going on;
        // otherwise the end of the copy would point into the source list and freeing it would
        // delete foreign nodes.
        tail = &(*tail)->pNext;
    }
    return copy;
}

namespace kivo {

// Port 80 followed by the range 5000 to 5010 gives "80,5000:5010", which ParsePortText reads back.
// For an empty list protocols is left untouched.
bool PortListText(const KIVO_SERVICE_CONF_PORT* pHead, std::string& text, int& protocols) {
    text.clear();
    if (pHead == nullptr) return false;
    protocols = pHead->protocols;
    for (const KIVO_SERVICE_CONF_PORT* port = pHead; port != nullptr; port = port->pNext) {
        // The text has no place for a protocol per port, so every node must carry exactly the
        // head's mask; tcp next to tcp and udp is refused as well.
        if (port->protocols != protocols) {
            KIVO_ERROR(ERR_BAD_PARAMETERS);
            KIVO_LOG_ERR("%s:%d Different protocol in port linked list[0x%04X %s:%d]",
                         KIVO_ERROR_RECORD);
            text.clear();
            return false;
        }
        if (!text.empty()) text += ',';
        text += std::to_string(port->port);
        if (port->fRange != 0) text += ':' + std::to_string(port->lastPort);
    }
    return true;
}

std::string ProtocolText(int protocols) {
    std::string text;
    for (const auto& protocol : kProtocolNames) {
        if ((protocols & protocol.bit) == 0) continue;
        if (!text.empty()) text += ',';
        text += protocol.name;
    }
    return text;
}

// The nodes' protocols are merged into one mask that stands for all the ranges. Lists that
// PortListText accepts have a single mask, so for them nothing is widened.
ServicePorts PortListRanges(const KIVO_SERVICE_CONF_PORT* pHead) {
    ServicePorts ports;
    for (const KIVO_SERVICE_CONF_PORT* port = pHead; port != nullptr; port = port->pNext) {
        ports.protocols |= port->protocols;
        ports.ranges.push_back(RangeOf(*port));
    }
    return ports;
}

// All or nothing: one bad item empties ranges again. An empty item is bad too, so "", "80," and
// "80,,443" fail. Duplicates and overlapping ranges are kept as they are.
bool ParsePortText(std::string_view text, std::vector<PortRange>& ranges) {
    ranges.clear();
    for (;;) {
        const size_t comma = text.find(',');
        PortRange range;
        if (!ParseRange(text.substr(0, comma), range)) {
            ranges.clear();
            return false;
        }
        ranges.push_back(range);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

// Names must match exactly, without blanks or capitals. A repeated name is harmless because it
// sets the same bit, and an empty text is refused since it matches no name.
bool ParseProtocolText(std::string_view text, int& protocols) {
    protocols = 0;
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view name = text.substr(0, comma);
        bool known = false;
        for (const auto& protocol : kProtocolNames) {
            if (name == protocol.name) {
                protocols |= protocol.bit;
                known = true;
            }
        }
        if (!known) {
            protocols = 0;
            return false;
        }
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

bool ParsePortsValue(std::string_view value, ServicePorts& ports) {
    // "69/udp" splits into the ports "69" and the protocols "udp". If only the protocol part
    // fails, ports.ranges is already filled, so ports is valid only after true.
    const size_t slash = value.rfind('/');
    if (slash == std::string_view::npos) return false;
    return ParsePortText(value.substr(0, slash), ports.ranges) &&
           ParseProtocolText(value.substr(slash + 1), ports.protocols);
}

bool PortsOverlap(const ServicePorts& a, const ServicePorts& b) {
    if ((a.protocols & b.protocols) == 0) return false;
    for (const PortRange& x : a.ranges) {
        for (const PortRange& y : b.ranges) {
            // Both ends are inclusive: 5000-5010 and 5010-5020 overlap because 5000<=5020 and
            // 5010<=5010, while 80 and 81-90 do not because 81<=80 is false.
            if (x.first <= y.last && y.first <= x.last) return true;
        }
    }
    return false;
}

}  // namespace kivo
