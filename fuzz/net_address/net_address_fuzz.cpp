// Fuzzes the address texts of the network settings files and the guest network derived from
// them. Input: an address text, a newline, a netmask text. Checks that splitting and validating
// agree, that a valid address is exactly its canonical text, and that a guest network, when one
// is made, is the next network of the same size with router and range inside it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "migration/network_steps.h"
#include "services/network/net_address.h"

namespace {

using kivo::fuzz::Check;

void CheckAddress(const std::string& text) {
    int octets[4] = {-1, -1, -1, -1};
    const int count = KIVONetSepIP(text.c_str(), octets);
    Check(count >= 0 && count <= 4, "the octet count is 0 to 4");
    for (int i = 0; i < count; ++i) Check(octets[i] >= 0 && octets[i] <= 255, "octets fit a byte");
    const std::optional<std::uint32_t> value = kivo::ParseIPv4(text.c_str());
    Check((KIVONetIsIPAddr(text.c_str()) != 0) == (count == 4), "valid exactly with four octets");
    Check(value.has_value() == (count == 4), "parsed exactly when valid");
    if (value) {
        Check(kivo::FormatIPv4(*value) == text, "a valid address is its canonical text");
        Check((*value >> 24) == static_cast<std::uint32_t>(octets[0]), "first octet on top");
    }
    if (KIVONetIsIPMask(text.c_str()) != 0) {
        Check(value && *value != 0, "a netmask is a nonzero address");
        const std::uint32_t hostBits = ~*value;
        Check((hostBits & (hostBits + 1)) == 0, "a netmask is ones then zeros");
    }
}

void CheckGuest(const std::string& address, const std::string& mask) {
    KIVO_DHCP_SERVER_CONF conf{};
    if (!kivo::GuestDhcpConfig(address.c_str(), mask.c_str(), &conf)) return;
    const std::uint32_t a = *kivo::ParseIPv4(address.c_str());
    const std::uint32_t m = *kivo::ParseNetmask(mask.c_str());
    const std::uint32_t guest = (a & m) + ~m + 1;
    Check(guest > (a & m), "the guest network follows the local one without wrapping");
    const auto inGuest = [&](const char* text) {
        const std::optional<std::uint32_t> v = kivo::ParseIPv4(text);
        return v && (*v & m) == guest && *v != guest && *v != (guest | ~m);
    };
    Check(inGuest(conf.router) && inGuest(conf.rangeStart) && inGuest(conf.rangeEnd),
          "router and range are hosts of the guest network");
    Check(*kivo::ParseIPv4(conf.router) == guest + 1, "the router is the first host");
    Check(*kivo::ParseIPv4(conf.rangeStart) <= *kivo::ParseIPv4(conf.rangeEnd),
          "the range is not empty");
    Check(std::string(conf.netmask) == mask, "the guest network has the local one's size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t newline = input.find('\n');
    // Texts end at a NUL, as the C strings they are.
    const auto text = [](std::string_view part) {
        return std::string(part.substr(0, part.find('\0')));
    };
    const std::string address = text(input.substr(0, newline));
    const std::string mask =
        newline == std::string_view::npos ? "" : text(input.substr(newline + 1));
    CheckAddress(address);
    CheckAddress(mask);
    CheckGuest(address, mask);
    return 0;
}
