// IPv4 address helpers of the network services.
//
// A dotted IPv4 address is exactly four decimal octets (0 to 255) joined by single dots: no
// blanks, no sign, no leading zero in a multi-digit octet (other tools read "010" as octal) and
// nothing after the fourth octet. A netmask is such an address whose bits are a run of ones
// followed only by zeros, with at least one bit set ("0.0.0.0" masks nothing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Nonzero when the text is a dotted IPv4 address.
int KIVONetIsIPAddr(const char* szAddress);
// Nonzero when the text is a dotted IPv4 netmask.
int KIVONetIsIPMask(const char* szMask);
// Splits a dotted address into its octets. The result counts the octets parsed from the start:
// an octet counts when it is a decimal octet followed by the end of the text or, for the first
// three, by a dot. So 4 exactly for an address and fewer for anything else ("1.2.3" gives 3,
// "1.2.3.4.5" and "1.2.3.4x" give 3, " 1.2.3.4" gives 0). The counted octets are stored in the
// array; -1 for a null argument (ERR_BAD_PARAMETERS).
int KIVONetSepIP(const char* szAddress, int octets[4]);

namespace kivo {

// The 32-bit value of a dotted address (first octet in the top byte), or none.
std::optional<std::uint32_t> ParseIPv4(const char* szAddress);
// The 32-bit value of a netmask, or none.
std::optional<std::uint32_t> ParseNetmask(const char* szMask);
// The dotted text of a 32-bit value ("%d.%d.%d.%d").
std::string FormatIPv4(std::uint32_t address);

// True for a name that may stand as one component of a file name built from it (interface
// names, DHCP tags): 1 to 15 characters, none of them '/', a blank or a control character, and
// neither "." nor "..".
bool NetNameIsPlain(const char* szName);

}  // namespace kivo
