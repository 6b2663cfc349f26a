// The network services on private copies of the appliance's files: dynamic-DNS entries, DHCP
// server files, bridge files and the static DNS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "appliance_paths.h"
#include "corelib/error.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "log_capture.h"
#include "private_mounts.h"
#include "services/network/bridge_config.h"
#include "services/network/ddns_config.h"
#include "services/network/dhcp_server.h"
#include "services/network/dns_server.h"

namespace {

using kivo::test::MakeDirectories;
using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

using Pairs = std::map<std::string, std::string>;

constexpr char kSettings[] = "/etc/kivoinfo.conf";

class NetworkServices : public kivo::test::AppliancePaths {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AppliancePaths::SetUp());
        if (IsSkipped()) return;
        kivo::test::ClearPrivateDirectory("/tmp");
        WriteFile(kSettings, "hostname=\"KivoNAS\"\n");
    }
    kivo::test::LogCapture log_;
};

// The pairs of a section as the sectioned-file reader sees them.
Pairs Section(const char* file, const char* name) {
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(0));
    EXPECT_GE(KVLIBCFileGetSection(file, name, hash.address()), 0);
    Pairs pairs;
    kivo::ForEachPair(hash.get(), [&](const char* key, const char* value) {
        pairs[key] = value;
        return true;
    });
    return pairs;
}

mode_t ModeOf(const char* path) {
    struct stat status {};
    EXPECT_EQ(lstat(path, &status), 0) << path;
    return status.st_mode;
}

// ---------------------------------------------------------------------------------------------
// Dynamic-DNS entries

const std::string kOtherEntry =
    "[OtherDNS]\n\tservice=false\n\thostname=h.example.net\n"
    "\tusername=u\n\tpasswd=p\n\tenable_heartbeat=no\n";
const std::string kConfHead = "# dynamic DNS\n" + kOtherEntry;

std::string KivosoftEntry(const std::string& body) {
    return "[Kivosoft]\n" + body;
}

const std::string kCompleteBody =
    "\tservice=true\n\tprovider=Kivosoft\n\thostname=nas.example.org\n\tusername=owner\n"
    "\tpasswd=se=cret\n\tnet=LAN\n\tip=192.0.2.99\n\tenable_heartbeat=no\n";

TEST_F(NetworkServices, DdnsEntryIsReadWithAddressStatusAndTimeOfItsProvider) {
    WriteFile(kDdnsConfPath, kConfHead + KivosoftEntry(kCompleteBody));
    WriteFile(kDdnsInfoPath, "IP_LAN=\"198.51.100.4\"\nIP_PPPOE=\"203.0.113.77\"\n");
    WriteFile(kDdnsStatusPath, "OtherDNS=\"bad auth\"\nKivosoft=\"good\"\n");
    WriteFile(kDdnsLastUpdatedPath, "Kivosoft=\"2011-05-04 10:00\"\n");

    KIVODDNS entry{};
    bool cut = true;
    EXPECT_EQ(kivo::ReadDdnsEntry("Kivosoft", &entry, &cut), 1) << log_.Dump();
    EXPECT_FALSE(cut);
    EXPECT_STREQ(entry.service, "true");
    EXPECT_STREQ(entry.provider, "Kivosoft");
    EXPECT_STREQ(entry.hostname, "nas.example.org");
    EXPECT_STREQ(entry.username, "owner");
    EXPECT_STREQ(entry.passwd, "se=cret");
    EXPECT_STREQ(entry.net, "LAN");
    EXPECT_STREQ(entry.ip, "198.51.100.4");  // the current address, not the stored one
    EXPECT_STREQ(entry.enable_heartbeat, "no");
    EXPECT_STREQ(entry.status, "good");
    EXPECT_STREQ(entry.lastupdated, "2011-05-04 10:00");
    EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(NetworkServices, DdnsEntryDefaults) {
    const struct {
        const char* name;
        const char* settings;
        const char* net;  // stored net line, or none
        const char* service;
        const char* ip;
        bool ipLogged;
    } cases[] = {
        {"selected in the settings", "ddns_update=\"yes\"\nddns_select=\"Kivosoft\"\n", nullptr,
         "true", "0.0.0.0", true},
        {"another entry selected", "ddns_update=\"yes\"\nddns_select=\"OtherDNS\"\n", nullptr,
         "false", "0.0.0.0", true},
        {"updates off", "ddns_update=\"no\"\nddns_select=\"Kivosoft\"\n", nullptr, "false",
         "0.0.0.0", true},
        {"updates on in capitals", "ddns_update=\"YES\"\nddns_select=\"Kivosoft\"\n", nullptr,
         "false", "0.0.0.0", true},
        {"nothing in the settings", "hostname=\"KivoNAS\"\n", nullptr, "false", "0.0.0.0", true},
        {"PPPoE address", "hostname=\"KivoNAS\"\n", "\tnet=PPPOE\n", "false", "203.0.113.77",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kSettings, c.settings);
        std::string body =
            "\thostname=nas.example.org\n\tusername=owner\n\tpasswd=x\n"
            "\tenable_heartbeat=yes\n";
        if (c.net != nullptr) body += c.net;
        WriteFile(kDdnsConfPath, KivosoftEntry(body));
        if (c.ipLogged) {
            std::remove(kDdnsInfoPath);
        } else {
            WriteFile(kDdnsInfoPath, "IP_PPPOE=203.0.113.77\n");
        }
        log_.Clear();
        KIVODDNS entry{};
        EXPECT_EQ(KIVODDNSConfigGet("Kivosoft", &entry), 1);
        EXPECT_STREQ(entry.service, c.service);
        EXPECT_STREQ(entry.provider, "Kivosoft");
        EXPECT_STREQ(entry.net, c.net != nullptr ? "PPPOE" : "LAN");
        EXPECT_STREQ(entry.ip, c.ip);
        EXPECT_STREQ(entry.status, "-");
        EXPECT_STREQ(entry.lastupdated, "-");
        EXPECT_EQ(log_.Contains("KIVODDNSIpGet(ddns_config:"), c.ipLogged) << log_.Dump();
        if (c.ipLogged) {
            EXPECT_THAT(log_.Matching("KIVODDNSIpGet"),
                        ElementsAre(MatchesRegex("KIVODDNSIpGet\\(ddns_config:[0-9]+\\): Get "
                                                 "\\[IP_LAN\\] IP failed\n")));
        }
    }
}

TEST_F(NetworkServices, AnIncompleteDdnsEntryIsDeletedWithItsStatusKeys) {
    const struct {
        const char* name;
        const char* body;
        const char* key;  // the one reported missing
        bool deleted;
    } cases[] = {
        {"no hostname", "\tusername=owner\n\tpasswd=x\n\tenable_heartbeat=yes\n", "hostname", true},
        {"no username", "\thostname=h\n\tpasswd=x\n\tenable_heartbeat=yes\n", "username", true},
        {"empty username", "\thostname=h\n\tusername=\n\tpasswd=x\n\tenable_heartbeat=yes\n",
         "username", true},
        {"no passwd", "\thostname=h\n\tusername=owner\n\tenable_heartbeat=yes\n", "passwd", true},
        {"no heartbeat", "\thostname=h\n\tusername=owner\n\tpasswd=x\n", "enable_heartbeat", true},
        // A manual address without ip: reported, but the entry stays.
        {"manual without ip",
         "\thostname=h\n\tusername=owner\n\tpasswd=x\n\tnet=203.0.113.5\n\tenable_heartbeat=yes\n",
         "ip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tail = "# kept comment\n[Later]\n\thostname=l\n";
        const std::string before = kConfHead + KivosoftEntry(c.body) + tail;
        WriteFile(kDdnsConfPath, before);
        const std::string status = "OtherDNS=\"ok\"\nKivosoft=\"good\"\n";
        const std::string updated = "Kivosoft=\"yesterday\"\nOtherDNS=\"today\"\n";
        WriteFile(kDdnsStatusPath, status);
        WriteFile(kDdnsLastUpdatedPath, updated);
        log_.Clear();

        KIVODDNS entry{};
        EXPECT_EQ(KIVODDNSConfigGet("Kivosoft", &entry), -1);
        EXPECT_THAT(log_.Matching("KIVODDNSConfigGet"),
                    ElementsAre(MatchesRegex(std::string("KIVODDNSConfigGet\\(ddns_config:[0-9]+"
                                                         "\\): Get Kivosoft\\[") +
                                             c.key + "\\] = NULL\n")))
            << log_.Dump();
        if (c.deleted) {
            EXPECT_EQ(ReadFile(kDdnsConfPath), kConfHead + tail);
            EXPECT_EQ(ReadFile(kDdnsStatusPath), "OtherDNS=\"ok\"\n");
            EXPECT_EQ(ReadFile(kDdnsLastUpdatedPath), "OtherDNS=\"today\"\n");
        } else {
            EXPECT_EQ(ReadFile(kDdnsConfPath), before);
            EXPECT_EQ(ReadFile(kDdnsStatusPath), status);
            EXPECT_EQ(ReadFile(kDdnsLastUpdatedPath), updated);
        }
    }
}

TEST_F(NetworkServices, NoDdnsEntry) {
    KIVODDNS entry{};
    EXPECT_EQ(KIVODDNSConfigGet("Kivosoft", &entry), 0) << "no /etc/ddns.conf";
    WriteFile(kDdnsConfPath, kConfHead + "[Kivosoft]\n# nothing here\n[Later]\n\thostname=l\n");
    EXPECT_EQ(KIVODDNSConfigGet("Kivosoft", &entry), 0) << "empty section";
    EXPECT_EQ(KIVODDNSConfigGet("Kivo", &entry), 0) << "no such section";
    EXPECT_THAT(log_.Lines(), IsEmpty()) << log_.Dump();

    EXPECT_EQ(KIVODDNSConfigGet(nullptr, &entry), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KIVODDNSConfigGet("Kivosoft", nullptr), -1);
    std::remove(kDdnsConfPath);
    ASSERT_EQ(mkdir(kDdnsConfPath, 0755), 0);
    EXPECT_EQ(KIVODDNSConfigGet("Kivosoft", &entry), -1) << "a directory in place of the file";
    EXPECT_THAT(log_.Matching("Failed to get section Kivosoft from /etc/ddns.conf"),
                ::testing::SizeIs(1));
}

TEST_F(NetworkServices, OverlongDdnsValuesAreCutToTheirFields) {
    // Each stored value is far longer than its field; the record sits between guards that must
    // stay untouched.
    const std::string longText(600, 'v');
    std::string body;
    for (const char* key : {"service", "provider", "hostname", "username", "passwd", "net", "ip",
                            "enable_heartbeat"}) {
        body += std::string("\t") + key + "=" + key[0] + longText + "\n";
    }
    WriteFile(kDdnsConfPath, KivosoftEntry(body));
    struct {
        char before[64];
        KIVODDNS entry;
        char after[64];
    } guarded;
    std::memset(&guarded, 0x5A, sizeof guarded);
    bool cut = false;
    EXPECT_EQ(kivo::ReadDdnsEntry("Kivosoft", &guarded.entry, &cut), 1) << log_.Dump();
    EXPECT_TRUE(cut);
    const struct {
        const char* field;
        size_t size;
        char first;
    } fields[] = {
        {guarded.entry.service, sizeof guarded.entry.service, 's'},
        {guarded.entry.provider, sizeof guarded.entry.provider, 'p'},
        {guarded.entry.hostname, sizeof guarded.entry.hostname, 'h'},
        {guarded.entry.username, sizeof guarded.entry.username, 'u'},
        {guarded.entry.passwd, sizeof guarded.entry.passwd, 'p'},
        {guarded.entry.net, sizeof guarded.entry.net, 'n'},
        {guarded.entry.ip, sizeof guarded.entry.ip, 'i'},
        {guarded.entry.enable_heartbeat, sizeof guarded.entry.enable_heartbeat, 'e'},
    };
    for (const auto& f : fields) {
        EXPECT_EQ(std::string(f.field, strnlen(f.field, f.size)),
                  std::string(1, f.first) + longText.substr(0, f.size - 2));
    }
    EXPECT_STREQ(guarded.entry.status, "-");
    EXPECT_STREQ(guarded.entry.lastupdated, "-");
    for (size_t i = 0; i < sizeof guarded.before; ++i) {
        ASSERT_EQ(guarded.before[i], 0x5A) << i;
        ASSERT_EQ(guarded.after[i], 0x5A) << i;
    }
}

KIVODDNS Record(const char* net, const char* ip) {
    KIVODDNS entry{};
    std::strcpy(entry.service, "true");
    std::strcpy(entry.provider, "Kivosoft");
    std::strcpy(entry.hostname, "nas.example.org");
    std::strcpy(entry.username, "owner");
    std::strcpy(entry.passwd, "se=cret");
    std::strcpy(entry.net, net);
    std::strcpy(entry.ip, ip);
    std::strcpy(entry.enable_heartbeat, "yes");
    std::strcpy(entry.status, "good");
    std::strcpy(entry.lastupdated, "never stored");
    return entry;
}

TEST_F(NetworkServices, DdnsEntryIsStoredWithItsAddressSource) {
    WriteFile(kDdnsInfoPath, "IP_LAN=\"198.51.100.4\"\nIP_PPPOE=\"203.0.113.77\"\n");
    const struct {
        const char* net;
        const char* ip;  // in the record
        const char* storedNet;
        const char* storedIp;
    } cases[] = {
        {"LAN", "192.0.2.1", "LAN", "198.51.100.4"},
        {"PPPOE", "192.0.2.1", "PPPOE", "203.0.113.77"},
        {"203.0.113.5", "192.0.2.1", "MANUAL", "203.0.113.5"},
        // Already in the stored form: the manual address stays (it must not become "MANUAL").
        {"MANUAL", "198.51.100.200", "MANUAL", "198.51.100.200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.net);
        const std::string tail = "# trailing comment\n";
        WriteFile(kDdnsConfPath, kConfHead + KivosoftEntry(kCompleteBody) + tail);
        const KIVODDNS entry = Record(c.net, c.ip);
        EXPECT_EQ(KIVODDNSConfigSet("Kivosoft", &entry), 0) << log_.Dump();
        EXPECT_EQ(Section(kDdnsConfPath, "Kivosoft"), (Pairs{{"service", "true"},
                                                             {"provider", "Kivosoft"},
                                                             {"hostname", "nas.example.org"},
                                                             {"username", "owner"},
                                                             {"passwd", "se=cret"},
                                                             {"net", c.storedNet},
                                                             {"ip", c.storedIp},
                                                             {"enable_heartbeat", "yes"},
                                                             {"status", "good"}}));
        const std::string file = ReadFile(kDdnsConfPath);
        EXPECT_EQ(file.substr(0, kConfHead.size()), kConfHead);
        EXPECT_THAT(file, HasSubstr(std::string("\tnet=") + c.storedNet + "\n"));
        EXPECT_EQ(file.substr(file.size() - tail.size()), tail);

        // What was stored reads back as it was written.
        KIVODDNS back{};
        ASSERT_EQ(KIVODDNSConfigGet("Kivosoft", &back), 1);
        EXPECT_STREQ(back.net, c.storedNet);
        EXPECT_STREQ(back.ip, c.storedIp);
    }
}

TEST_F(NetworkServices, DdnsEntryIsAddedToANewFileAndDeletedByAnEmptyService) {
    KIVODDNS entry = Record("LAN", "");
    EXPECT_EQ(KIVODDNSConfigSet("Kivosoft", &entry), 0) << log_.Dump();
    EXPECT_THAT(ReadFile(kDdnsConfPath), ::testing::StartsWith("\n[Kivosoft]\n\t"));
    EXPECT_EQ(Section(kDdnsConfPath, "Kivosoft")["ip"], "0.0.0.0");

    WriteFile(kDdnsConfPath, kConfHead + KivosoftEntry(kCompleteBody));
    entry.service[0] = '\0';
    EXPECT_EQ(KIVODDNSConfigSet("Kivosoft", &entry), 0);
    EXPECT_EQ(ReadFile(kDdnsConfPath), kConfHead);

    EXPECT_EQ(KIVODDNSConfigSet(nullptr, &entry), -1);
    EXPECT_EQ(KIVODDNSConfigSet("Kivosoft", nullptr), -1);
}

TEST_F(NetworkServices, TheTemporaryEntryLivesAloneInItsOwnFile) {
    WriteFile(kDdnsConfPath, kConfHead);
    WriteFile(kDdnsTempEntryPath, "[Older.Entry]\n\thostname=old\n");
    KIVODDNS entry = Record("203.0.113.5", "");
    ASSERT_EQ(KIVODDNSConfigSet(kDdnsTempEntryName, &entry), 0) << log_.Dump();
    EXPECT_EQ(ReadFile(kDdnsConfPath), kConfHead);
    const std::string temp = ReadFile(kDdnsTempEntryPath);
    EXPECT_THAT(temp, ::testing::StartsWith("\n[Temp.Provider]\n"));
    EXPECT_THAT(temp, ::testing::Not(HasSubstr("Older.Entry")));
    EXPECT_EQ(ModeOf(kDdnsTempEntryPath), S_IFREG | 0600);

    KIVODDNS back{};
    ASSERT_EQ(KIVODDNSConfigGet(kDdnsTempEntryName, &back), 1);
    EXPECT_STREQ(back.net, "MANUAL");
    EXPECT_STREQ(back.ip, "203.0.113.5");
    EXPECT_EQ(KIVODDNSConfigDel(kDdnsTempEntryName), 1);
    EXPECT_EQ(KIVODDNSConfigGet(kDdnsTempEntryName, &back), 0);
    EXPECT_EQ(ReadFile(kDdnsConfPath), kConfHead);
}

TEST_F(NetworkServices, TheTemporaryEntryNeverWritesThroughWhatLiesAtItsName) {
    // Anyone may create names in /tmp: a link planted there must be replaced, not followed.
    WriteFile("/etc/victim", "precious\n");
    ASSERT_EQ(symlink("/etc/victim", kDdnsTempEntryPath), 0);
    KIVODDNS entry = Record("LAN", "");
    ASSERT_EQ(KIVODDNSConfigSet(kDdnsTempEntryName, &entry), 0) << log_.Dump();
    EXPECT_EQ(ReadFile("/etc/victim"), "precious\n");
    EXPECT_EQ(ModeOf(kDdnsTempEntryPath), S_IFREG | 0600);
    EXPECT_THAT(ReadFile(kDdnsTempEntryPath), HasSubstr("[Temp.Provider]\n"));
}

TEST_F(NetworkServices, DdnsEntryIsDeletedWithTheKeysNamedByIt) {
    WriteFile(kDdnsConfPath, kConfHead + KivosoftEntry(kCompleteBody));
    WriteFile(kDdnsStatusPath, "Kivosoft=\"good\"\nOtherDNS=\"ok\"\n");
    EXPECT_EQ(KIVODDNSConfigDel("Kivosoft"), 1);
    EXPECT_EQ(ReadFile(kDdnsConfPath), kConfHead);
    EXPECT_EQ(ReadFile(kDdnsStatusPath), "OtherDNS=\"ok\"\n");
    EXPECT_FALSE(PathExists(kDdnsLastUpdatedPath));
    EXPECT_EQ(KIVODDNSConfigDel("Kivosoft"), 0) << "already gone";
    EXPECT_EQ(KIVODDNSConfigDel(nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

// ---------------------------------------------------------------------------------------------
// DHCP server files

KIVO_DHCP_SERVER_CONF DhcpConf() {
    KIVO_DHCP_SERVER_CONF conf{};
    conf.leaseTime = 3600;
    std::strcpy(conf.rangeStart, "192.168.11.2");
    std::strcpy(conf.rangeEnd, "192.168.11.254");
    std::strcpy(conf.ifname, "gbr");
    std::strcpy(conf.dns1, "192.168.11.1");
    std::strcpy(conf.netmask, "255.255.255.0");
    std::strcpy(conf.router, "192.168.11.1");
    std::strcpy(conf.tag, "guest");
    return conf;
}

TEST_F(NetworkServices, DhcpServerFilesOfAnInterfaceAndTag) {
    const struct {
        const char* name;
        const char* domain;
        const char* dns2;
        const char* lastLines;
    } cases[] = {
        {"one server", "", "", "dhcp-option=tag:guest,option:dns-server,192.168.11.1\n"},
        {"two servers and a domain", "example.lan", "192.0.2.53",
         "dhcp-option=tag:guest,option:domain-search,example.lan\n"
         "dhcp-option=tag:guest,option:dns-server,192.168.11.1,192.0.2.53\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KIVO_DHCP_SERVER_CONF conf = DhcpConf();
        std::strcpy(conf.domainSearch, c.domain);
        std::strcpy(conf.dns2, c.dns2);
        ASSERT_EQ(KIVONetSetDHCPServerConfigFiles(&conf, 1), 1) << log_.Dump();
        EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-gbr-guest.info"), "enable=\"yes\"\n");
        const std::string expected =
            std::string(
                "interface=gbr\n"
                "dhcp-range=set:guest,192.168.11.2,192.168.11.254,255.255.255.0,3600\n"
                "dhcp-option=tag:guest,option:router,192.168.11.1\n") +
            c.lastLines;
        EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-gbr-guest.conf"), expected);
        EXPECT_EQ(ModeOf("/etc/dhcpd/dhcpd-gbr-guest.conf"), S_IFREG | 0644);

        // Disabling switches the server off and leaves its settings for the next time.
        ASSERT_EQ(KIVONetSetDHCPServerConfigFiles(&conf, 0), 1);
        EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-gbr-guest.info"), "enable=\"no\"\n");
        EXPECT_EQ(ReadFile("/etc/dhcpd/dhcpd-gbr-guest.conf"), expected);
    }
}

TEST_F(NetworkServices, DhcpServerFilesRefuseNamesAndValuesThatBreakOut) {
    const struct {
        const char* name;
        void (*spoil)(KIVO_DHCP_SERVER_CONF&);
    } cases[] = {
        {"interface up a directory",
         [](KIVO_DHCP_SERVER_CONF& c) { std::strcpy(c.ifname, "../x"); }},
        {"tag with a slash", [](KIVO_DHCP_SERVER_CONF& c) { std::strcpy(c.tag, "a/b"); }},
        {"empty tag", [](KIVO_DHCP_SERVER_CONF& c) { c.tag[0] = '\0'; }},
        {"domain with a line break",
         [](KIVO_DHCP_SERVER_CONF& c) { std::strcpy(c.domainSearch, "a\ndhcp-boot=evil"); }},
        {"router with a carriage return",
         [](KIVO_DHCP_SERVER_CONF& c) { std::strcpy(c.router, "192.168.11.1\r"); }},
        {"interface without its end",
         [](KIVO_DHCP_SERVER_CONF& c) { std::memset(c.ifname, 'a', sizeof c.ifname); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KIVO_DHCP_SERVER_CONF conf = DhcpConf();
        c.spoil(conf);
        EXPECT_EQ(KIVONetSetDHCPServerConfigFiles(&conf, 1), 0);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
        EXPECT_FALSE(PathExists("/etc/dhcpd")) << "nothing is written";
    }
    EXPECT_EQ(KIVONetSetDHCPServerConfigFiles(nullptr, 1), 0);
}

// ---------------------------------------------------------------------------------------------
// Bridge files

constexpr char kGuestIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-gbr";

KIVO_NET_ADDR_CONF StaticAddress(const char* address, const char* netmask) {
    KIVO_NET_ADDR_CONF conf{};
    conf.bootProto = KIVO_NET_BOOTPROTO_STATIC;
    conf.fOnBoot = 0;
    std::strcpy(conf.address, address);
    std::strcpy(conf.netmask, netmask);
    return conf;
}

KIVO_BRIDGE_CONF Bridge(int type, const char* name, const char* member) {
    KIVO_BRIDGE_CONF bridge{};
    bridge.type = type;
    std::strcpy(bridge.name, name);
    std::strcpy(bridge.member, member);
    return bridge;
}

Pairs KeyValues(const std::string& text) {
    Pairs pairs;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) pairs[line.substr(0, equals)] = line.substr(equals + 1);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return pairs;
}

const Pairs kGuestBridgeKeys = {
    {"DEVICE", "gbr"},
    {"TYPE", "bridge"},
    {"PRIMARY", "gwlan"},
    {"LOCAL_LAN", "yes"},
    {"ONBOOT", "no"},
    {"IPADDR", "192.168.11.1"},
    {"NETMASK", "255.255.255.0"},
    {"BOOTPROTO", "static"},
};

TEST_F(NetworkServices, LocalLanBridgeIsWrittenAndAnOldFileKept) {
    MakeDirectories(kNetworkScriptsDirectory);
    const KIVO_NET_ADDR_CONF address = StaticAddress("192.168.11.1", "255.255.255.0");
    const KIVO_BRIDGE_CONF bridge = Bridge(KIVO_BRIDGE_TYPE_LOCAL_LAN, "gbr", "gwlan");
    ASSERT_EQ(KIVONetSetBridgeConfig(&address, &bridge), 0) << log_.Dump();
    const std::string created = ReadFile(kGuestIfcfg);
    EXPECT_EQ(KeyValues(created), kGuestBridgeKeys);
    EXPECT_EQ(std::count(created.begin(), created.end(), '\n'), 8) << created;
    EXPECT_FALSE(PathExists(std::string(kGuestIfcfg) + ".saved"));

    // An older file, with Windows line ends, a member key and a key of its own.
    const std::string old = "DEVICE=gbr\r\nBRIDGE=br0\r\nMTU=1400\r\nIPADDR=10.9.9.9\r\n";
    WriteFile(kGuestIfcfg, old, 0640);
    ASSERT_EQ(KIVONetSetBridgeConfig(&address, &bridge), 0) << log_.Dump();
    EXPECT_EQ(ReadFile(std::string(kGuestIfcfg) + ".saved"), old);
    const std::string rewritten = ReadFile(kGuestIfcfg);
    EXPECT_THAT(rewritten, HasSubstr("MTU=1400\r\n"));
    EXPECT_THAT(rewritten, HasSubstr("IPADDR=192.168.11.1\n"));
    EXPECT_THAT(rewritten, ::testing::Not(HasSubstr("BRIDGE")));
    Pairs expected = kGuestBridgeKeys;
    expected["MTU"] = "1400\r";
    EXPECT_EQ(KeyValues(rewritten), expected);
    EXPECT_EQ(ModeOf(kGuestIfcfg), S_IFREG | 0640);
}

// The copy of the old file never goes through what someone planted at its name: a link there
// fails the write, and both the file it names and the bridge's file stay as they were.
TEST_F(NetworkServices, ALinkAtTheSavedCopyFailsTheBridgeWriteAndChangesNothing) {
    MakeDirectories(kNetworkScriptsDirectory);
    const std::string old = "DEVICE=gbr\nIPADDR=10.9.9.9\n";
    WriteFile(kGuestIfcfg, old);
    WriteFile("/etc/victim", "keep\n");
    ASSERT_EQ(symlink("/etc/victim", (std::string(kGuestIfcfg) + ".saved").c_str()), 0);
    const KIVO_NET_ADDR_CONF address = StaticAddress("192.168.11.1", "255.255.255.0");
    const KIVO_BRIDGE_CONF bridge = Bridge(KIVO_BRIDGE_TYPE_LOCAL_LAN, "gbr", "gwlan");
    EXPECT_EQ(KIVONetSetBridgeConfig(&address, &bridge), -1);
    EXPECT_THAT(log_.Matching("Failed to copy"), ::testing::SizeIs(1)) << log_.Dump();
    EXPECT_EQ(ReadFile("/etc/victim"), "keep\n");
    EXPECT_EQ(ReadFile(kGuestIfcfg), old);
}

TEST_F(NetworkServices, BridgeConfigurationsThatAreNotWritten) {
    MakeDirectories(kNetworkScriptsDirectory);
    KIVO_NET_ADDR_CONF dhcp = StaticAddress("192.168.11.1", "255.255.255.0");
    dhcp.bootProto = KIVO_NET_BOOTPROTO_DHCP;
    const struct {
        const char* name;
        KIVO_NET_ADDR_CONF address;
        KIVO_BRIDGE_CONF bridge;
        int code;
        const char* logLine;
    } cases[] = {
        {"type 0", StaticAddress("192.168.11.1", "255.255.255.0"), Bridge(0, "gbr", "gwlan"),
         ERR_BAD_PARAMETERS, "Failed to set bridge config with wrong type."},
        {"type 5", StaticAddress("192.168.11.1", "255.255.255.0"), Bridge(5, "gbr", "gwlan"),
         ERR_BAD_PARAMETERS, "Failed to set bridge config with wrong type."},
        {"type 1", StaticAddress("192.168.11.1", "255.255.255.0"), Bridge(1, "gbr", "gwlan"),
         ERR_NOT_SUPPORT, "Bridge type 1 is not supported"},
        {"type 2", StaticAddress("192.168.11.1", "255.255.255.0"), Bridge(2, "gbr", "gwlan"),
         ERR_NOT_SUPPORT, "Bridge type 2 is not supported"},
        {"type 4", StaticAddress("192.168.11.1", "255.255.255.0"), Bridge(4, "gbr", "gwlan"),
         ERR_NOT_SUPPORT, "Bridge type 4 is not supported"},
        {"address from DHCP", dhcp, Bridge(3, "gbr", "gwlan"), ERR_NOT_SUPPORT,
         "only a static address is supported"},
        {"name up a directory", StaticAddress("192.168.11.1", "255.255.255.0"),
         Bridge(3, "../gbr", "gwlan"), ERR_BAD_PARAMETERS, "Bad bridge config"},
        {"member with a blank", StaticAddress("192.168.11.1", "255.255.255.0"),
         Bridge(3, "gbr", "gw lan"), ERR_BAD_PARAMETERS, "Bad bridge config"},
        {"address", StaticAddress("192.168.11.256", "255.255.255.0"), Bridge(3, "gbr", "gwlan"),
         ERR_BAD_PARAMETERS, "Bad bridge config"},
        {"netmask", StaticAddress("192.168.11.1", "255.0.255.0"), Bridge(3, "gbr", "gwlan"),
         ERR_BAD_PARAMETERS, "Bad bridge config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.Clear();
        EXPECT_EQ(KIVONetSetBridgeConfig(&c.address, &c.bridge), -1);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
        EXPECT_THAT(log_.Matching(c.logLine), ::testing::SizeIs(1)) << log_.Dump();
        EXPECT_FALSE(PathExists(kGuestIfcfg));
    }
}

// ---------------------------------------------------------------------------------------------
// The static DNS server (the daemons' reloads are shown in the simulated appliance)

TEST_F(NetworkServices, DnsServerTextsThatAreNoAddressChangeNothing) {
    WriteFile(kResolvConfPath, "nameserver 192.0.2.1\n");
    for (const char* server : {"abc", "1.2.3", "1.2.3.4.5", " 192.0.2.53", "192.0.2.53\n", ""}) {
        SCOPED_TRACE(server);
        EXPECT_EQ(KIVONetDNSSet(server), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(KIVONetDNSSet(nullptr), -1);
    EXPECT_EQ(ReadFile(kResolvConfPath), "nameserver 192.0.2.1\n");
    EXPECT_EQ(ReadFile(kSettings), "hostname=\"KivoNAS\"\n");
}

TEST_F(NetworkServices, DnsServerWithoutALiveResolverFileCreatesIt) {
    ASSERT_EQ(KIVONetDNSSet("192.0.2.53"), 0) << log_.Dump();
    EXPECT_EQ(ReadFile(kResolvConfPath), "nameserver\t192.0.2.53\n");
    EXPECT_EQ(ModeOf(kResolvConfPath), S_IFREG | 0644);
    EXPECT_EQ(ReadFile(kSettings), "hostname=\"KivoNAS\"\ndns_mode=\"static\"\n");
}

TEST_F(NetworkServices, DnsServerNeverReplacesSomethingElseThanAFile) {
    MakeDirectories(std::string(kResolvConfPath) + "/busy");
    EXPECT_EQ(KIVONetDNSSet("192.0.2.53"), -1);
    EXPECT_THAT(log_.Matching("Failed to replace /etc/resolv.conf.[0x0900 "), ::testing::SizeIs(1))
        << log_.Dump();
    EXPECT_TRUE(PathExists(std::string(kResolvConfPath) + "/busy"));
}

}  // namespace
