// Address texts: pure functions, no files.
#include "services/network/net_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NetAddress, AddressTextsSplitIntoOctetsOnlyWhenWhole) {
    const struct {
        const char* text;
        int count;                // KIVONetSepIP
        std::vector<int> octets;  // the counted octets
    } cases[] = {
        {"192.168.10.1", 4, {192, 168, 10, 1}},
        {"0.0.0.0", 4, {0, 0, 0, 0}},
        {"255.255.255.255", 4, {255, 255, 255, 255}},
        {"1.2.3", 3, {1, 2, 3}},
        {"1.2.3.", 3, {1, 2, 3}},
        {"1.2.3.4.5", 3, {1, 2, 3}},
        {"1.2.3.4x", 3, {1, 2, 3}},
        {"1.2.3.4 ", 3, {1, 2, 3}},
        {"1.2.3.4\n", 3, {1, 2, 3}},
        {"1.2.256.4", 2, {1, 2}},
        {"256.1.1.1", 0, {}},
        {" 1.2.3.4", 0, {}},
        {"+1.2.3.4", 0, {}},
        {"1..3.4", 1, {1}},
        {"01.2.3.4", 0, {}},  // other tools read a leading zero as octal
        {"1.2.3.010", 3, {1, 2, 3}},
        {"1000.1.1.1", 0, {}},
        {"", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        int octets[4] = {-1, -1, -1, -1};
        EXPECT_EQ(KIVONetSepIP(c.text, octets), c.count);
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(octets[i], i < c.octets.size() ? c.octets[i] : -1) << "octet " << i;
        }
        EXPECT_EQ(KIVONetIsIPAddr(c.text) != 0, c.count == 4);
    }
    int octets[4];
    EXPECT_EQ(KIVONetSepIP(nullptr, octets), -1);
    EXPECT_EQ(KIVONetIsIPAddr(nullptr), 0);
    EXPECT_EQ(KIVONetIsIPMask(nullptr), 0);
}

TEST(NetAddress, NetmasksAreContiguousOnesFollowedByZeros) {
    for (int prefix = 1; prefix <= 32; ++prefix) {
        const std::uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
        const std::string text = kivo::FormatIPv4(mask);
        EXPECT_NE(KIVONetIsIPMask(text.c_str()), 0) << "/" << prefix << " " << text;
    }
    for (const char* text :
         {"0.0.0.0", "255.0.255.0", "255.255.255.1", "0.255.255.255", "255.254.255.0",
          "255.255.255.253", "128.0.0.1", "255.255.255", "255.255.255.0 "}) {
        EXPECT_EQ(KIVONetIsIPMask(text), 0) << text;
    }
}

TEST(NetAddress, NamesThatBecomePartOfAFileName) {
    for (const char* name : {"gbr", "lbr0", "eth0.10", "wlan_guest-1", "a23456789012345"}) {
        EXPECT_TRUE(kivo::NetNameIsPlain(name)) << name;
    }
    for (const char* name :
         {"", ".", "..", "../x", "a/b", "a b", "a\nb", "a\tb", "a234567890123456"}) {
        EXPECT_FALSE(kivo::NetNameIsPlain(name)) << name;
    }
}

}  // namespace
