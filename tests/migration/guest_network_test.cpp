// The guest network derived from the local bridge: pure arithmetic, no files.
#include <gtest/gtest.h>

#include <string>

#include "migration/network_steps.h"

namespace {

TEST(GuestNetwork, FollowsTheLocalBridgeNetworkForEveryMaskFrom8To30) {
    // The local bridge at 172.16.200.77 with each mask: the guest network is the next one of
    // the same size.
    const struct {
        const char* mask;
        const char* router;
        const char* rangeStart;
        const char* rangeEnd;
    } cases[] = {
        {"255.0.0.0", "173.0.0.1", "173.0.0.2", "173.255.255.254"},
        {"255.128.0.0", "172.128.0.1", "172.128.0.2", "172.255.255.254"},
        {"255.192.0.0", "172.64.0.1", "172.64.0.2", "172.127.255.254"},
        {"255.224.0.0", "172.32.0.1", "172.32.0.2", "172.63.255.254"},
        {"255.240.0.0", "172.32.0.1", "172.32.0.2", "172.47.255.254"},
        {"255.248.0.0", "172.24.0.1", "172.24.0.2", "172.31.255.254"},
        {"255.252.0.0", "172.20.0.1", "172.20.0.2", "172.23.255.254"},
        {"255.254.0.0", "172.18.0.1", "172.18.0.2", "172.19.255.254"},
        {"255.255.0.0", "172.17.0.1", "172.17.0.2", "172.17.255.254"},
        {"255.255.128.0", "172.17.0.1", "172.17.0.2", "172.17.127.254"},
        {"255.255.192.0", "172.17.0.1", "172.17.0.2", "172.17.63.254"},
        {"255.255.224.0", "172.16.224.1", "172.16.224.2", "172.16.255.254"},
        {"255.255.240.0", "172.16.208.1", "172.16.208.2", "172.16.223.254"},
        {"255.255.248.0", "172.16.208.1", "172.16.208.2", "172.16.215.254"},
        {"255.255.252.0", "172.16.204.1", "172.16.204.2", "172.16.207.254"},
        {"255.255.254.0", "172.16.202.1", "172.16.202.2", "172.16.203.254"},
        {"255.255.255.0", "172.16.201.1", "172.16.201.2", "172.16.201.254"},
        {"255.255.255.128", "172.16.200.129", "172.16.200.130", "172.16.200.254"},
        {"255.255.255.192", "172.16.200.129", "172.16.200.130", "172.16.200.190"},
        {"255.255.255.224", "172.16.200.97", "172.16.200.98", "172.16.200.126"},
        {"255.255.255.240", "172.16.200.81", "172.16.200.82", "172.16.200.94"},
        {"255.255.255.248", "172.16.200.81", "172.16.200.82", "172.16.200.86"},
        {"255.255.255.252", "172.16.200.81", "172.16.200.82", "172.16.200.82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        KIVO_DHCP_SERVER_CONF conf{};
        // Stops the test at the first refused mask, since the fields below mean nothing without a
        // configuration.
        ASSERT_TRUE(kivo::GuestDhcpConfig("172.16.200.77", c.mask, &conf));
        EXPECT_STREQ(conf.ifname, "gbr");
        EXPECT_STREQ(conf.tag, "gbr");
        EXPECT_EQ(conf.leaseTime, 86400);
        EXPECT_STREQ(conf.netmask, c.mask);
        EXPECT_STREQ(conf.router, c.router);
        // The router is also the guests' name server; the second one stays empty.
        EXPECT_STREQ(conf.dns1, c.router);
        EXPECT_STREQ(conf.dns2, "");
        EXPECT_STREQ(conf.domainSearch, "");
        EXPECT_STREQ(conf.rangeStart, c.rangeStart);
        EXPECT_STREQ(conf.rangeEnd, c.rangeEnd);
    }
}

TEST(GuestNetwork, NoConfigurationWithoutANextNetworkWithRoomForAGuest) {
    const struct {
        const char* address;
        const char* mask;
        // For a refused input only the return value is checked; what conf holds then is left open.
        bool made;
        const char* router;  // when made
    } cases[] = {
        {"192.168.10.1", "255.255.255.0", true, "192.168.11.1"},
        {"10.0.0.1", "255.255.0.0", true, "10.1.0.1"},
        // The last network of the address space has no successor: the sum would wrap around
        // to 0.0.0.0.
        {"255.255.255.1", "255.255.255.0", false, nullptr},
        {"255.200.0.1", "255.0.0.0", false, nullptr},
        {"255.255.255.253", "255.255.255.252", false, nullptr},
        {"254.255.255.1", "255.255.255.0", true, "255.0.0.1"},
        // No room for a router and an address to lease.
        {"192.168.10.1", "255.255.255.254", false, nullptr},
        {"192.168.10.1", "255.255.255.255", false, nullptr},
        // Not a netmask, not an address.
        {"192.168.10.1", "255.0.255.0", false, nullptr},
        {"192.168.10.1", "0.0.0.0", false, nullptr},
        {"192.168.10.1", "24", false, nullptr},
        {"192.168.10", "255.255.255.0", false, nullptr},
        {"192.168.10.1x", "255.255.255.0", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + c.mask);
        KIVO_DHCP_SERVER_CONF conf{};
        EXPECT_EQ(kivo::GuestDhcpConfig(c.address, c.mask, &conf), c.made);
        // Refused rows have a null router, so there is nothing to compare.
        if (c.made) {
            EXPECT_STREQ(conf.router, c.router);
        }
    }
}

}  // namespace
