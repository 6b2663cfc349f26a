// Fuzzes the reading of service definition files, which installed packages supply. Input: the
// content of one definition file. Checks that every service read holds only ports and protocols
// that exist, that what is read writes back as the same ports, and that the whole input, read as
// one ports value, obeys the same rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "services/firewall/service_definitions.h"
#include "services/firewall/service_ports.h"

namespace {

using kivo::fuzz::Check;

constexpr size_t kMaximumInput = 1 << 16;

std::string Written(const kivo::ServicePorts& ports) {
    std::string text;
    for (const auto& range : ports.ranges) {
        if (!text.empty()) text += ',';
        text += std::to_string(range.first);
        if (range.last != range.first) text += ':' + std::to_string(range.last);
    }
    return text + '/' + kivo::ProtocolText(ports.protocols);
}

void CheckPorts(const kivo::ServicePorts& ports) {
    Check(ports.protocols >= 1 && ports.protocols <= kivo::kAllServiceProtocols,
          "protocols are tcp, udp or both");
    Check(!ports.ranges.empty(), "a service read has a port");
    for (const auto& range : ports.ranges) {
        Check(range.first >= 1 && range.first <= range.last && range.last <= 65535,
              "every range lies within 1-65535, lower end first");
    }
    kivo::ServicePorts again;
    Check(kivo::ParsePortsValue(Written(ports), again) && again == ports,
          "ports read write back as the same ports");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaximumInput) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    kivo::ServicePorts value;
    if (kivo::ParsePortsValue(input, value)) CheckPorts(value);

    const std::string folder = kivo::fuzz::ScratchDirectory() + "/services.d";
    std::filesystem::create_directories(folder);
    kivo::fuzz::WriteBytes(folder + "/package.sc", input);
    std::vector<kivo::KnownService> services;
    Check(kivo::ReadKnownServices(folder.c_str(), services) == 0, "a readable file is read");
    for (const auto& service : services) CheckPorts(service.ports);
    return 0;
}
