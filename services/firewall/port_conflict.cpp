/*
 * Answers whether requested ports collide with a service the appliance already knows. A constant
 * table describes the built-in services; the settings files decide which of them count and which
 * ports some of them use. FindPortConflict appends the services of the two definition folders to
 * that list and scans it from the front, so the order of building is the order of precedence.
 * Settings are read anew on each call and nothing is kept between calls.
 */
#include "services/firewall/port_conflict.h"

#include <array>

#include "corelib/keyvalue_file.h"

namespace {

constexpr size_t kSettingSize = 256;

// One built-in service, written once as data. Ports come from the fixed text, from a settings
// key (with a default for an empty key), and from a passive range of two settings keys.
struct BuiltIn {
    const char* name;
    int protocols;
    const char* ports = nullptr;        // fixed port text
    const char* supportKey = nullptr;   // factory settings: the service exists only when yes
    const char* switchKey = nullptr;    // settings: the service listens only when yes
    const char* portKey = nullptr;      // settings: a port text
    const char* portDefault = nullptr;  // used when portKey is empty
    // Set both range keys or neither: PortsOf tests only this one before it reads both.
    const char* rangeLowKey = nullptr;
    const char* rangeHighKey = nullptr;
};

constexpr int kTcp = SERVICE_PROTOCOL_TCP;
constexpr int kUdp = SERVICE_PROTOCOL_UDP;

// Table order decides which name is reported when several built-in services overlap a request:
// with addport=yes and httpport=80, another service asking for tcp 80 is told http, not
// http_extra. The array size must equal the number of entries, since a spare element would have a
// null name, from which no std::string can be made.
constexpr std::array<BuiltIn, 23> kBuiltIns = {{
    {.name = "telnet", .protocols = kTcp, .ports = "23"},
    {.name = "ssh", .protocols = kTcp, .ports = "22"},
    {.name = "dms", .protocols = kTcp, .portKey = "admin_port"},
    {.name = "dms_https", .protocols = kTcp, .portKey = "secure_admin_port"},
    {.name = "mysql", .protocols = kTcp, .ports = "3306", .supportKey = "supportmysql"},
    {.name = "netbkp", .protocols = kTcp, .ports = "873", .supportKey = "netbkp"},
    {.name = "ups_server", .protocols = kTcp, .ports = "3493", .supportKey = "supportups"},
    {.name = "findhostd", .protocols = kUdp, .ports = "1234,9997,9998,9999"},
    {.name = "http", .protocols = kTcp, .ports = "80"},
    {.name = "https", .protocols = kTcp, .ports = "443"},
    {.name = "http_extra", .protocols = kTcp, .switchKey = "addport", .portKey = "httpport"},
    {.name = "webdav_http", .protocols = kTcp, .switchKey = "runWebDav", .portKey = "WebDavPort"},
    {.name = "webdavs_https",
     .protocols = kTcp,
     .switchKey = "runWebDavHTTPS",
     .portKey = "secure_WebDavPort"},
    {.name = "nfs", .protocols = kTcp | kUdp, .ports = "111,2049,892", .supportKey = "supportNFS"},
    {.name = "cifs", .protocols = kTcp, .ports = "137,138,139,445"},
    {.name = "afp", .protocols = kTcp, .ports = "548"},
    {.name = "ftp",
     .protocols = kTcp,
     .portKey = "ftpport",
     .portDefault = "21",
     .rangeLowKey = "ftplowport",
     .rangeHighKey = "ftphighport"},
    {.name = "snmp", .protocols = kUdp, .ports = "161"},
    {.name = "iscsitrg", .protocols = kTcp, .ports = "3260", .supportKey = "support_iscsi_target"},
    {.name = "bonjour", .protocols = kUdp, .ports = "5353"},
    {.name = "vs60", .protocols = kUdp, .ports = "19999", .supportKey = "ss_vs"},
    {.name = "lpr", .protocols = kTcp, .ports = "515"},
    {.name = "ipp", .protocols = kTcp, .ports = "631"},
}};

// The value of a settings key; empty when the key or the file is missing or the value does not
// fit (no port text is that long).
std::string Setting(const char* file, const char* key) {
    char value[kSettingSize] = "";
    if (KVLIBCFileGetKeyValue(file, key, value, sizeof value, 0) < 1) return {};
    return value;
}

// A result other than 1 counts as off, so a key that cannot be read leaves its service out of the
// check.
bool SwitchedOn(const char* file, const char* key) {
    return KVLIBCFileCheckKeyValue(file, key, "yes", 0) == 1;
}

// ParsePortText clears its output first, so the text is parsed into a local vector; handing it
// ranges directly would lose the ports gathered before. Text that does not parse, the empty text
// included, adds nothing.
void AddPortText(const std::string& text, std::vector<kivo::PortRange>& ranges) {
    std::vector<kivo::PortRange> parsed;
    if (kivo::ParsePortText(text, parsed)) {
        ranges.insert(ranges.end(), parsed.begin(), parsed.end());
    }
}

kivo::ServicePorts PortsOf(const BuiltIn& service, const kivo::ServiceSources& sources) {
    kivo::ServicePorts ports{service.protocols, {}};
    if (service.ports != nullptr) AddPortText(service.ports, ports.ranges);
    if (service.portKey != nullptr) {
        std::string port = Setting(sources.settingsFile, service.portKey);
        if (port.empty() && service.portDefault != nullptr) port = service.portDefault;
        AddPortText(port, ports.ranges);
    }
    // The range comes on top of the port above: an empty ftpport with ftplowport=5000 and
    // ftphighport=5010 gives {21,21} and {5000,5010}. With the two ends swapped, "5010-5000" does
    // not parse and only port 21 stays.
    if (service.rangeLowKey != nullptr) {
        const std::string low = Setting(sources.settingsFile, service.rangeLowKey);
        const std::string high = Setting(sources.settingsFile, service.rangeHighKey);
        if (!low.empty() && !high.empty()) AddPortText(low + "-" + high, ports.ranges);
    }
    return ports;
}

// A service that is being changed must not collide with its own known entry, hence the name test.
// It compares names alone, whichever source the entry came from.
bool Conflicts(const kivo::KnownService& service, const kivo::ServicePorts& requested,
               const std::string& ownName) {
    return service.name != ownName && kivo::PortsOverlap(service.ports, requested);
}

}  // namespace

namespace kivo {

std::vector<KnownService> BuiltInServices(const ServiceSources& sources) {
    std::vector<KnownService> services;
    for (const BuiltIn& service : kBuiltIns) {
        if (service.supportKey != nullptr &&
            !SwitchedOn(sources.factorySettingsFile, service.supportKey)) {
            continue;
        }
        if (service.switchKey != nullptr && !SwitchedOn(sources.settingsFile, service.switchKey)) {
            continue;
        }
        KnownService known{service.name, PortsOf(service, sources)};
        // Without ranges a service could never overlap a request, so it is dropped here, as dms is
        // when admin_port is empty.
        if (!known.ports.ranges.empty()) services.push_back(std::move(known));
    }
    return services;
}

int FindPortConflict(const ServicePorts& requested, const std::string& ownName,
                     const ServiceSources& sources, std::string& conflicting) {
    std::vector<KnownService> known = BuiltInServices(sources);
    for (const char* folder : {sources.systemDefinitions, sources.packageDefinitions}) {
        // A folder that fails ends the check with -1 even if a built-in service already overlaps,
        // and conflicting stays as the caller passed it.
        if (ReadKnownServices(folder, known) != 0) return -1;
    }
    for (const KnownService& service : known) {
        if (Conflicts(service, requested, ownName)) {
            conflicting = service.name;
            return 1;
        }
    }
    return 0;
}

}  // namespace kivo
