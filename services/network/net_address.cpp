#include "services/network/net_address.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "corelib/error.h"

namespace {

constexpr int kOctets = 4;
constexpr size_t kNetNameLimit = 15;  // an interface name without its NUL

// Parses one octet at the cursor: 1 to 3 digits, no leading zero in a longer number, at most
// 255. Moves the cursor past it.
std::optional<int> TakeOctet(std::string_view& text) {
    size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 3 || (digits > 1 && text[0] == '0')) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < digits; ++i) value = value * 10 + (text[i] - '0');
    if (value > 255) return std::nullopt;
    text.remove_prefix(digits);
    return value;
}

// The octets parsed by the rule of KIVONetSepIP.
int SplitOctets(std::string_view text, int octets[kOctets]) {
    for (int count = 0; count < kOctets; ++count) {
        const std::optional<int> octet = TakeOctet(text);
        if (!octet) return count;
        if (text.empty()) {
            octets[count] = *octet;
            return count + 1;
        }
        // Only a dot may follow an octet, and nothing may follow the fourth.
        if (text[0] != '.' || count == kOctets - 1) return count;
        text.remove_prefix(1);
        octets[count] = *octet;
    }
    return kOctets;
}

}  // namespace

int KIVONetSepIP(const char* szAddress, int octets[4]) {
    if (szAddress == nullptr || octets == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    return SplitOctets(szAddress, octets);
}

int KIVONetIsIPAddr(const char* szAddress) {
    return kivo::ParseIPv4(szAddress) ? 1 : 0;
}

int KIVONetIsIPMask(const char* szMask) {
    return kivo::ParseNetmask(szMask) ? 1 : 0;
}

namespace kivo {

std::optional<std::uint32_t> ParseIPv4(const char* szAddress) {
    if (szAddress == nullptr) return std::nullopt;
    int octets[kOctets] = {};
    if (SplitOctets(szAddress, octets) != kOctets) return std::nullopt;
    std::uint32_t value = 0;
    for (const int octet : octets) value = (value << 8) | static_cast<std::uint32_t>(octet);
    return value;
}

std::optional<std::uint32_t> ParseNetmask(const char* szMask) {
    const std::optional<std::uint32_t> mask = ParseIPv4(szMask);
    if (!mask || *mask == 0) return std::nullopt;
    // Ones then zeros: the inverted mask plus one is a power of two (or wraps to 0 for /32).
    const std::uint32_t hostBits = ~*mask;
    if ((hostBits & (hostBits + 1)) != 0) return std::nullopt;
    return mask;
}

std::string FormatIPv4(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(address >> 24),
                  static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                  static_cast<int>(address & 0xFF));
    return text;
}

bool NetNameIsPlain(const char* szName) {
    if (szName == nullptr) return false;
    const std::string_view name(szName);
    if (name.empty() || name.size() > kNetNameLimit || name == "." || name == "..") return false;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == ' ' || byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

}  // namespace kivo
