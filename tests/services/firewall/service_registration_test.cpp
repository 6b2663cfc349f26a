// Firewall service registration on files of its own: port records and their texts, the built-in
// services and the conflict check, and registration requests with a stand-in router tool.
#include "services/firewall/service_registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "corelib/section_file.h"
#include "corelib/string_hash.h"
#include "log_capture.h"
#include "private_mounts.h"
#include "services/firewall/port_conflict.h"
#include "services/firewall/service_definitions.h"
#include "services/firewall/service_ports.h"

namespace {

using kivo::test::LogCapture;
using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Protocols are bits of one int, so kTcp | kUdp stands for a port used with both. The compose test
// relies on 0x4 lying outside these two bits.
constexpr int kTcp = SERVICE_PROTOCOL_TCP;
constexpr int kUdp = SERVICE_PROTOCOL_UDP;

// The second value is the range flag. With it at 0 the record names one port and the end of the
// range stays 0. The link pointer starts as null, since composing a list is what joins records.
KIVO_SERVICE_CONF_PORT Single(int port, int protocols) {
    return {1, 0, protocols, port, 0, nullptr};
}
// Both ends belong to the range. Equal ends still make a range: Range(70, 70, kTcp) gives the text
// "70:70", where a single port gives just its number.
KIVO_SERVICE_CONF_PORT Range(int first, int last, int protocols) {
    return {1, 1, protocols, first, last, nullptr};
}

// A composed port list, freed at the end of the test.
class PortList {
  public:
    PortList() = default;
    // Each compose call puts its record at the front, so the list runs opposite to the vector:
    // 445, 139, 138, 137 reads back as "137,138,139,445". Callers pass temporary vectors, and the
    // list is used after those are gone. EXPECT is used because the ASSERT macros return from the
    // function, which a constructor does not allow.
    explicit PortList(const std::vector<KIVO_SERVICE_CONF_PORT>& ports) {
        for (const auto& port : ports) EXPECT_EQ(KIVOServiceConfPortCompose(&port, &head_), 0);
    }
    // The destructor frees the whole chain, so a copy holding the same head would free it a second
    // time. Registration holds a PortList and thereby cannot be copied either.
    PortList(const PortList&) = delete;
    PortList& operator=(const PortList&) = delete;
    ~PortList() { KIVOServiceConfPortFree(head_); }
    KIVO_SERVICE_CONF_PORT* head() const { return head_; }
    // Compose needs the address of the head because a new record becomes the new head. A test can
    // also pass it to a call that should be refused and then check that the head is unchanged.
    KIVO_SERVICE_CONF_PORT** address() { return &head_; }

  private:
    KIVO_SERVICE_CONF_PORT* head_ = nullptr;
};

// --- port records and texts ----------------------------------------------------------------

TEST(ServicePorts, ListsGiveTheirPortAndProtocolTexts) {
    // In the range row the range is composed first and port 69 second, so the expected text is
    // "69,6000:6100". The protocols form a text of their own, joined to the ports only for the
    // round trip below.
    const struct {
        const char* name;
        std::vector<KIVO_SERVICE_CONF_PORT> composed;  // in compose order: the last comes first
        const char* ports;
        const char* protocols;
    } cases[] = {
        {"one port", {Single(69, kUdp)}, "69", "udp"},
        {"ports in list order",
         {Single(445, kTcp), Single(139, kTcp), Single(138, kTcp), Single(137, kTcp)},
         "137,138,139,445",
         "tcp"},
        {"a range", {Range(6000, 6100, kUdp), Single(69, kUdp)}, "69,6000:6100", "udp"},
        {"a range of one port", {Range(70, 70, kTcp)}, "70:70", "tcp"},
        {"both protocols",
         {Single(2049, kTcp | kUdp), Single(111, kTcp | kUdp)},
         "111,2049",
         "tcp,udp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PortList list(c.composed);
        std::string text;
        int protocols = 0;
        // A failure here ends the whole test, not just the current row, because the texts compared
        // below would mean nothing without it.
        ASSERT_TRUE(kivo::PortListText(list.head(), text, protocols));
        EXPECT_EQ(text, c.ports);
        EXPECT_EQ(kivo::ProtocolText(protocols), c.protocols);
        // What is written reads back as the same ports.
        kivo::ServicePorts parsed;
        // The joined value has the form found in definition files, for example "69,6000:6100/udp".
        // Parsing it has to give the same protocols and ranges as reading the list directly, which
        // ties the writer and the parser to one format.
        ASSERT_TRUE(kivo::ParsePortsValue(text + "/" + c.protocols, parsed));
        EXPECT_EQ(parsed, kivo::PortListRanges(list.head()));
    }
}

// A ports value names its protocols once for all its ports, so a list with 69 for UDP and 68 for
// TCP cannot be put into one text. The call has to fail instead of picking one of the two.
TEST(ServicePorts, AListOfMixedProtocolsHasNoText) {
    LogCapture log;
    PortList list({Single(69, kUdp), Single(68, kTcp)});
    // The old content makes it visible that a failed call empties the text; with an empty string
    // at the start the check below would prove nothing.
    std::string text = "old";
    int protocols = 0;
    EXPECT_FALSE(kivo::PortListText(list.head(), text, protocols));
    EXPECT_EQ(text, "");
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    // ElementsAre with a single matcher also fails when a second line is logged. The source line
    // numbers are matched as digits, so edits that move code in the module do not break the test.
    EXPECT_THAT(log.Matching("service_ports:"),
                ElementsAre(MatchesRegex("service_ports:[0-9]+ Different protocol in port linked "
                                         "list\\[0x0D00 service_ports:[0-9]+\\]")));
}

TEST(ServicePorts, ComposeRefusesRecordsThatNameNoPort) {
    const struct {
        const char* name;
        // Rows that need a bad kind, flag or protocol spell out the whole record, because Single
        // and Range set the first two values themselves. The remaining rows have a sound shape and
        // only their port numbers are out of bounds, on either side of 1 to 65535 or in reversed
        // order.
        KIVO_SERVICE_CONF_PORT port;
    } cases[] = {
        {"kind 2", {2, 0, kUdp, 69, 0, nullptr}},
        {"range flag 2", {1, 2, kUdp, 69, 0, nullptr}},
        {"no protocol", {1, 0, 0, 69, 0, nullptr}},
        {"an unknown protocol bit", {1, 0, kUdp | 0x4, 69, 0, nullptr}},
        {"port 0", Single(0, kUdp)},
        {"port 65536", Single(65536, kUdp)},
        {"a negative port", Single(-69, kUdp)},
        {"a range that ends below its start", Range(70, 60, kUdp)},
        {"a range that ends beyond the last port", Range(60000, 70000, kUdp)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The list starts with one valid record, so a refused record could show up in either of
        // two places: as a new head or linked behind the old one. The two checks after the call
        // cover both.
        PortList list({Single(21, kTcp)});
        KIVO_SERVICE_CONF_PORT* const before = list.head();
        // The error code outlives a call, so without this reset the code left by the previous row
        // could satisfy the check below.
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KIVOServiceConfPortCompose(&c.port, list.address()), -1);
        EXPECT_EQ(list.head(), before);
        EXPECT_EQ(before->pNext, nullptr);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
        EXPECT_THAT(log.Matching("service_ports:"),
                    ElementsAre(MatchesRegex(
                        "service_ports:[0-9]+ Bad Parameters!\\[0x0D00 service_ports:[0-9]+\\]")));
    }
}

TEST(ServicePorts, PortsValuesReadOnlyWhatTheWritersWrite) {
    // A single port becomes a range with equal ends, and both ':' and '-' are accepted between the
    // ends of a range. The refused rows cover missing parts, unknown or uppercase protocols, stray
    // commas, signs and blanks, reversed ranges, and numbers outside 1 to 65535. The twenty-digit
    // number does not even fit 64 bits, so a conversion that wraps around or ignores overflow
    // would be caught.
    const struct {
        const char* value;
        bool valid;
        kivo::ServicePorts ports;
    } cases[] = {
        {"69/udp", true, {kUdp, {{69, 69}}}},
        {"60:70/udp", true, {kUdp, {{60, 70}}}},
        {"60-70/tcp,udp", true, {kTcp | kUdp, {{60, 70}}}},
        {"1234,9997,9998,9999/udp",
         true,
         {kUdp, {{1234, 1234}, {9997, 9997}, {9998, 9998}, {9999, 9999}}}},
        {"1/tcp", true, {kTcp, {{1, 1}}}},
        {"65535/tcp", true, {kTcp, {{65535, 65535}}}},
        {"", false, {}},
        {"69", false, {}},
        {"/udp", false, {}},
        {"69/", false, {}},
        {"69/icmp", false, {}},
        {"69/UDP", false, {}},
        {"69/udp,", false, {}},
        {"70:60/udp", false, {}},
        {"0/udp", false, {}},
        {"65536/udp", false, {}},
        {"69,/udp", false, {}},
        {",69/udp", false, {}},
        {" 69/udp", false, {}},
        {"+69/udp", false, {}},
        {"6 9/udp", false, {}},
        {"60:/udp", false, {}},
        {"60:70:80/udp", false, {}},
        {"99999999999999999999/udp", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        kivo::ServicePorts ports;
        EXPECT_EQ(kivo::ParsePortsValue(c.value, ports), c.valid);
        // The ranges are compared for valid values only. What a refused value leaves in the output
        // is not pinned down here, so callers should go by the return value.
        if (c.valid) {
            EXPECT_EQ(ports, c.ports);
        }
    }
}

TEST(ServicePorts, OverlapNeedsAProtocolAndAPortInCommon) {
    // This is the fixed side of each comparison. Ranges include both ends, so 60 to 69 meets port
    // 69 while 60 to 68 just misses it.
    const kivo::ServicePorts tftp{kUdp, {{69, 69}}};
    const struct {
        const char* name;
        kivo::ServicePorts other;
        bool overlap;
    } cases[] = {
        {"the same port", {kUdp, {{69, 69}}}, true},
        {"another protocol", {kTcp, {{69, 69}}}, false},
        {"both protocols", {kTcp | kUdp, {{69, 69}}}, true},
        {"a range ending on it", {kUdp, {{60, 69}}}, true},
        {"a range starting on it", {kUdp, {{69, 80}}}, true},
        {"a range just below", {kUdp, {{60, 68}}}, false},
        {"a range just above", {kUdp, {{70, 80}}}, false},
        {"the second of several", {kUdp, {{53, 53}, {67, 70}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Overlap has to give the same answer with the arguments swapped. The swapped call also
        // puts the wider range first, which catches a comparison that only tests whether one side
        // contains the other's start.
        EXPECT_EQ(kivo::PortsOverlap(tftp, c.other), c.overlap);
        EXPECT_EQ(kivo::PortsOverlap(c.other, tftp), c.overlap);
    }
}

// --- files of a private folder -------------------------------------------------------------

class ServiceFiles : public ::testing::Test {
  protected:
    // Each test gets a new folder, and the paths are built only once dir_ is known. The two
    // settings files exist but are empty, while the definition folders and the router tool are
    // left out; a test that needs them creates them.
    void SetUp() override {
        char pattern[] = "/tmp/kivo-services-XXXXXX";
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and is copied to dir_ only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        paths_.sources.settingsFile = Keep(dir_ + "/kivoinfo.conf");
        paths_.sources.factorySettingsFile = Keep(dir_ + "/defaults.conf");
        paths_.sources.systemDefinitions = Keep(dir_ + "/system/services.d");
        paths_.sources.packageDefinitions = Keep(dir_ + "/package/services.d");
        paths_.routerTool = Keep(dir_ + "/routertool");
        WriteFile(paths_.sources.settingsFile, "");
        WriteFile(paths_.sources.factorySettingsFile, "");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The path structure holds plain pointers, so the strings behind them must stay where they are
    // for the whole test. A std::list does not move its elements when it grows; a vector could,
    // and short strings keep their text inside the object that moves.
    const char* Keep(const std::string& path) { return kept_.emplace_back(path).c_str(); }
    std::string System(const std::string& file) const {
        return std::string(paths_.sources.systemDefinitions) + "/" + file;
    }
    std::string Package(const std::string& file) const {
        return std::string(paths_.sources.packageDefinitions) + "/" + file;
    }
    // The parent folder is created first because SetUp does not make the definition folders.
    void Define(const std::string& path, const std::string& content) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteFile(path, content);
    }
    // Every name in the two definition folders.
    std::vector<std::string> DefinitionFiles() const {
        std::vector<std::string> names;
        for (const char* folder :
             {paths_.sources.systemDefinitions, paths_.sources.packageDefinitions}) {
            // A folder that was never created counts as empty. Without this check
            // directory_iterator would throw, and the tests that expect no files often run without
            // either folder.
            if (!std::filesystem::exists(folder)) continue;
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                names.push_back(entry.path().filename());
            }
        }
        return names;
    }

    std::string dir_;
    // Owns the text that the pointers in paths_ refer to, so entries must not be removed or
    // changed while a test runs.
    std::list<std::string> kept_;
    kivo::ServiceRegistrationPaths paths_;
};

TEST_F(ServiceFiles, BuiltInServicesFollowTheSettings) {
    // These switches decide which optional services appear. "YES" in capitals still gives
    // ups_server, and supportNFS="no" keeps any NFS entry out of the expected map.
    WriteFile(paths_.sources.factorySettingsFile,
              "supportmysql=\"yes\"\nsupportNFS=\"no\"\nsupportups=\"YES\"\nss_vs=\"yes\"\n");
    // The values mix usable, empty and unusable settings. The empty ftpport falls back to 21, and
    // the low and high ftp ports become the range 55536-55663. The WebDAV port with its switch off
    // gives no service, nor does the one that is switched on but has text that is no port.
    WriteFile(paths_.sources.settingsFile,
              "admin_port=\"5050\"\nsecure_admin_port=\"\"\naddport=\"yes\"\nhttpport=\"8080\"\n"
              "runWebDav=\"no\"\nWebDavPort=\"5005\"\nrunWebDavHTTPS=\"yes\"\n"
              "secure_WebDavPort=\"not a port\"\nftpport=\"\"\nftplowport=\"55536\"\n"
              "ftphighport=\"55663\"\n");
    std::map<std::string, std::string> services;
    // The services are turned into a map from name to text so that the order in which they are
    // returned does not matter. For ftp the loop builds "21,55536-55663" and the protocol makes it
    // "21,55536-55663/tcp".
    for (const auto& service : kivo::BuiltInServices(paths_.sources)) {
        std::string text;
        for (const auto& range : service.ports.ranges) {
            if (!text.empty()) text += ",";
            text += std::to_string(range.first);
            if (range.last != range.first) text += "-" + std::to_string(range.last);
        }
        services[service.name] = text + "/" + kivo::ProtocolText(service.ports.protocols);
    }
    // The whole map is compared, so a service too many fails the test just like a missing one. A
    // new built-in service that these settings switch on has to be added here.
    const std::map<std::string, std::string> expected = {
        {"telnet", "23/tcp"},       {"ssh", "22/tcp"},
        {"dms", "5050/tcp"},        {"mysql", "3306/tcp"},
        {"ups_server", "3493/tcp"}, {"findhostd", "1234,9997,9998,9999/udp"},
        {"http", "80/tcp"},         {"https", "443/tcp"},
        {"http_extra", "8080/tcp"}, {"cifs", "137,138,139,445/tcp"},
        {"afp", "548/tcp"},         {"ftp", "21,55536-55663/tcp"},
        {"snmp", "161/udp"},        {"bonjour", "5353/udp"},
        {"vs60", "19999/udp"},      {"lpr", "515/tcp"},
        {"ipp", "631/tcp"},
    };
    EXPECT_EQ(services, expected);
}

TEST_F(ServiceFiles, ConflictsComeFromBuiltInsAndBothDefinitionFolders) {
    // Moving ftp to 2121 lets two rows show that the check follows the settings: 2121 is now taken
    // and 21 is free.
    WriteFile(paths_.sources.settingsFile, "ftpport=\"2121\"\n");
    Define(System("kivo_a.sc"),
           "[tftpd]\ndst.ports=\"69/udp\"\n[web]\ndst.ports=\"8000:8010/tcp\"\n");
    // The first two sections hold no ports that can be read: one has a malformed value, the other
    // no dst.ports key. They come before [media] so that the test also shows that such sections do
    // not stop the search or fail it.
    Define(Package("pkg.sc"),
           "[broken]\ndst.ports=\"many/udp\"\n[noports]\ntitle=\"x\"\n"
           "[media]\ndst.ports=\"50000-50010/tcp,udp\"\n");
    // The requested range and the defined one need only touch: 8010 to 8020 conflicts with
    // 8000:8010 because both include 8010. With ownName "tftpd" port 69 is free, since a service
    // does not conflict with its own definition. That is what lets a service be registered again.
    const struct {
        const char* name;
        kivo::ServicePorts requested;
        const char* ownName;
        int found;
        const char* conflicting;
    } cases[] = {
        {"a built-in service", {kUdp, {{161, 161}}}, "mine", 1, "snmp"},
        {"a port of the settings", {kTcp, {{2121, 2121}}}, "mine", 1, "ftp"},
        {"the default ftp port is free then", {kTcp, {{21, 21}}}, "mine", 0, ""},
        {"a system definition", {kUdp, {{60, 70}}}, "mine", 1, "tftpd"},
        {"a system range", {kTcp, {{8010, 8020}}}, "mine", 1, "web"},
        {"a package definition", {kUdp, {{50010, 50010}}}, "mine", 1, "media"},
        {"its own name", {kUdp, {{69, 69}}}, "tftpd", 0, ""},
        {"another protocol", {kTcp, {{69, 69}}}, "mine", 0, ""},
        {"unreadable ports hold none", {kUdp, {{40000, 40000}}}, "mine", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new string for each row, so that the rows without a conflict can check that no name
        // was filled in.
        std::string conflicting;
        EXPECT_EQ(kivo::FindPortConflict(c.requested, c.ownName, paths_.sources, conflicting),
                  c.found);
        EXPECT_EQ(conflicting, c.conflicting);
    }
}

TEST_F(ServiceFiles, AFolderThatCannotBeReadFailsTheCheck) {
    // With a plain file in place of the parent folder, the package definitions cannot be opened at
    // all. This differs from a folder that is merely absent, which the registration tests accept.
    // The result must be -1 and not 0, because 0 would report the port as free although not all
    // definitions were read.
    WriteFile(dir_ + "/package", "a file where a folder should be\n");
    std::string conflicting;
    EXPECT_EQ(kivo::FindPortConflict({kUdp, {{69, 69}}}, "TFTP", paths_.sources, conflicting), -1);
}

// A registration request and section for a service "demo".
struct Registration {
    KIVO_SERVICE_CONF_REQUEST request{};
    KIVO_SERVICE_CONF_SECTION section{};
    PortList ports;

    // The defaults describe a request that succeeds, so a test changes only what it is about. The
    // request writes a definition file and leaves the router tool alone; tests of the tool set the
    // flags themselves.
    explicit Registration(const std::vector<KIVO_SERVICE_CONF_PORT>& dst = {Single(69, kUdp)})
        : ports(dst) {
        request = {SERVICE_CONF_WRITE, 1,      SERVICE_CONF_WRITE_SECTION, SERVICE_CONF_WRITE_FILE,
                   "demo.sc",          "demo", SERVICE_LOCATION_SYSTEM};
        std::snprintf(section.szName, sizeof section.szName, "demo");
        std::snprintf(section.szTitle, sizeof section.szTitle, "Demo");
        std::snprintf(section.szTitleKeyPrefix, sizeof section.szTitleKeyPrefix, "firewall");
        // The prefix and the key end up in one value joined by a colon, "firewall:demo_title". The
        // matching key for the description stays unset, so no desc_key is expected in a new file.
        std::snprintf(section.szTitleKey, sizeof section.szTitleKey, "demo_title");
        std::snprintf(section.szDesc, sizeof section.szDesc, "Demo service");
        section.fPortForward = 0;
        // The section only borrows the list. The ports member owns it, so the Registration has to
        // outlive each call that gets its section.
        section.pDstPorts = ports.head();
    }
};

// Reads the section back through the library's own reader, so the tests compare keys and values
// and not the layout of the file. The pairs are copied into strings because the hash does not
// outlive this function. A read error is reported but does not end the test; the comparison in the
// caller then fails as well.
std::map<std::string, std::string> Pairs(const std::string& file, const char* section) {
    kivo::SzHashOwner hash(KVLIBCSzHashAlloc(1024));
    EXPECT_GE(KVLIBCFileGetSection(file.c_str(), section, hash.address()), 0);
    std::map<std::string, std::string> pairs;
    kivo::ForEachPair(hash.get(), [&](const char* key, const char* value) {
        pairs[key] = value;
        return true;
    });
    return pairs;
}

TEST_F(ServiceFiles, SetSectionWritesTheDefinitionAndKeepsTheRestOfTheFile) {
    // The range is composed first, so the expected value is "7070,6000:6100/tcp,udp": the order of
    // the list is kept and the ports are not sorted.
    Registration demo({Range(6000, 6100, kTcp | kUdp), Single(7070, kTcp | kUdp)});
    // The source ports have a list of their own, with a protocol that differs from that of the
    // destination ports. It has to live until the last call below, since the section holds only
    // its head.
    PortList source({Single(1024, kTcp)});
    demo.section.pSrcPorts = source.head();
    // Its folder does not exist yet; a second write replaces the section in place.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        LogCapture log;
        // On the second run the file already holds these ports under [demo]. The call succeeds
        // only because a service's own section is left out of the conflict check.
        ASSERT_EQ(kivo::SetServiceSection(demo.request, demo.section, paths_), 0) << log.Dump();
        EXPECT_EQ(Pairs(System("demo.sc"), "demo"), (std::map<std::string, std::string>{
                                                        {"port_forward", "no"},
                                                        {"title", "Demo"},
                                                        {"title_key", "firewall:demo_title"},
                                                        {"desc", "Demo service"},
                                                        {"dst.ports", "7070,6000:6100/tcp,udp"},
                                                        {"src.ports", "1024/tcp"},
                                                    }));
        EXPECT_THAT(log.Lines(), IsEmpty());
    }
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the file begins with an empty line and the section header. It runs after both writes, so
    // replacing the section must not disturb that start.
    EXPECT_EQ(ReadFile(System("demo.sc")).rfind("\n[demo]\n", 0), 0u);

    // Other sections of the file stay; so do keys of the section the request does not set.
    WriteFile(System("demo.sc"), "[other]\nx=\"1\"\n[demo]\nextra=\"kept\"\ndesc_key=\"a:b\"\n");
    // The section is merged, not rewritten: the title is added, while extra, unknown to the
    // request, and desc_key, which the request leaves empty, both keep their values.
    ASSERT_EQ(kivo::SetServiceSection(demo.request, demo.section, paths_), 0);
    EXPECT_EQ(Pairs(System("demo.sc"), "other"), (std::map<std::string, std::string>{{"x", "1"}}));
    const auto pairs = Pairs(System("demo.sc"), "demo");
    EXPECT_EQ(pairs.at("extra"), "kept");
    EXPECT_EQ(pairs.at("desc_key"), "a:b");
    EXPECT_EQ(pairs.at("title"), "Demo");
}

TEST_F(ServiceFiles, APortTakenByAnotherServiceLeavesNoFile) {
    // The request below asks for 69 and 6000 to 6100. Only 69 lies within 67:69, so one port in
    // common is enough to refuse all of it.
    Define(Package("pkg.sc"), "[pxe]\ndst.ports=\"67:69/udp\"\n");
    Registration demo({Range(6000, 6100, kUdp), Single(69, kUdp)});
    LogCapture log;
    EXPECT_EQ(kivo::SetServiceSection(demo.request, demo.section, paths_), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_SERVICE_EXISTS);
    EXPECT_FALSE(PathExists(System("demo.sc")));
    // The message lists the ports that were requested, in list order, not the service that already
    // holds them.
    EXPECT_THAT(
        log.Matching("service_registration:"),
        ElementsAre(MatchesRegex(".* Port conflict with existing ports! \\(port: "
                                 "69,6000:6100\\)\\[0xD000 service_registration:[0-9]+\\]")));
}

TEST_F(ServiceFiles, SetSectionRefusesRequestsItCannotCarryOut) {
    // The codes separate two kinds of refusal. ERR_NOT_SUPPORT is for values that are recognised
    // but not carried out here, such as location 3, and ERR_BAD_PARAMETERS for values outside what
    // is defined, such as location 4.
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one spoils
        // a single part of an otherwise valid request, so the refusal can be traced to that part.
        void (*change)(KIVO_SERVICE_CONF_REQUEST&, KIVO_SERVICE_CONF_SECTION&);
        int code;
    } cases[] = {
        {"the firewall rule check", [](auto& r, auto&) { r.flags |= SERVICE_CONF_CHECK_RULES; },
         ERR_NOT_SUPPORT},
        {"a restart", [](auto& r, auto&) { r.action = SERVICE_CONF_WRITE_AND_RESTART; },
         ERR_NOT_SUPPORT},
        {"write mode 2", [](auto& r, auto&) { r.writeMode = 2; }, ERR_NOT_SUPPORT},
        {"location 3", [](auto& r, auto&) { r.location = 3; }, ERR_NOT_SUPPORT},
        {"action 0", [](auto& r, auto&) { r.action = 0; }, ERR_BAD_PARAMETERS},
        {"service bits 32", [](auto& r, auto&) { r.serviceBits = 32; }, ERR_BAD_PARAMETERS},
        {"no flags", [](auto& r, auto&) { r.flags = 0; }, ERR_BAD_PARAMETERS},
        {"location 4", [](auto& r, auto&) { r.location = 4; }, ERR_BAD_PARAMETERS},
        {"no file name", [](auto& r, auto&) { r.szFile[0] = '\0'; }, ERR_BAD_PARAMETERS},
        {"a file name with a folder",
         [](auto& r, auto&) { std::snprintf(r.szFile, sizeof r.szFile, "../../etc/x"); },
         ERR_BAD_PARAMETERS},
        {"the parent folder as file name",
         [](auto& r, auto&) { std::snprintf(r.szFile, sizeof r.szFile, ".."); },
         ERR_BAD_PARAMETERS},
        {"no section name", [](auto& r, auto&) { r.szSection[0] = '\0'; }, ERR_BAD_PARAMETERS},
        {"a section name of two lines",
         [](auto& r, auto&) { std::snprintf(r.szSection, sizeof r.szSection, "a\n[b]"); },
         ERR_BAD_PARAMETERS},
        {"a title of two lines",
         [](auto&, auto& s) {
             // Written as it is, this title would close its own quotes and add a line
             // port_forward="yes" to the section, overriding what the request says. A line break
             // in the section name would likewise start a section of its own.
             std::snprintf(s.szTitle, sizeof s.szTitle, "x\"\nport_forward=\"yes");
         },
         ERR_BAD_PARAMETERS},
        {"no description", [](auto&, auto& s) { s.szDesc[0] = '\0'; }, ERR_BAD_PARAMETERS},
        {"no destination ports", [](auto&, auto& s) { s.pDstPorts = nullptr; }, ERR_BAD_PARAMETERS},
        {"a name that fills its field", [](auto&, auto& s) { std::memset(s.szName, 'n', 256); },
         ERR_BAD_PARAMETERS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row because the change is made in place and would otherwise carry
        // over to the next one.
        Registration demo;
        c.change(demo.request, demo.section);
        LogCapture log;
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(kivo::SetServiceSection(demo.request, demo.section, paths_), -1);
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
        // One refusal gives one log line, so a check that logs must not be followed by a caller
        // that logs again.
        EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
        EXPECT_THAT(DefinitionFiles(), IsEmpty());
        // Seen from the system definition folder, "../../etc/x" leads to etc/x directly below the
        // private folder, which is where a file would appear if the name were used unchecked.
        EXPECT_FALSE(PathExists(dir_ + "/etc"));
    }
}

// --- the router tool -----------------------------------------------------------------------

TEST_F(ServiceFiles, TheRouterToolGetsItsArgumentsAsTheyAre) {
    // The script writes each argument in brackets on a line of its own, so a split or joined
    // argument shows at once. The final echo matters too: a tool that prints nothing counts as a
    // failed one.
    WriteFile(paths_.routerTool,
              "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " + dir_ +
                  "/arguments\necho done\n",
              0755);
    Registration demo({Range(6000, 6100, kTcp), Single(80, kTcp)});
    // A shell would expand this name, create a file x and treat the rest as a second command. The
    // name has to reach the tool as one unchanged argument, which the check on "x" in the current
    // directory confirms.
    std::snprintf(demo.request.szSection, sizeof demo.request.szSection, "$(touch x); -y");
    // The service bits choose the last argument: 1 gives "no" and 2 gives "yes".
    for (const int bits : {1, 2}) {
        SCOPED_TRACE(bits);
        demo.request.serviceBits = bits;
        // With the router flag alone no definition file is written, hence the empty folders
        // checked below.
        demo.request.flags = SERVICE_CONF_ROUTER;
        LogCapture log;
        EXPECT_EQ(kivo::SetServiceSection(demo.request, demo.section, paths_), 0) << log.Dump();
        // Ranges are passed to the tool with a hyphen, "80,6000-6100", whereas the definition file
        // has "6000:6100". The two forms must not be mixed up when the port text is changed.
        EXPECT_EQ(ReadFile(dir_ + "/arguments"),
                  std::string("[--set]\n[$(touch x); -y]\n[80,6000-6100]\n[tcp]\n[") +
                      (bits == 2 ? "yes" : "no") + "]\n");
        EXPECT_FALSE(PathExists("x"));
        EXPECT_THAT(DefinitionFiles(), IsEmpty());
    }
}

TEST_F(ServiceFiles, ARouterThatTakesNoMoreRulesFailsTheRegistration) {
    const struct {
        const char* name;
        const char* tool;  // none: no tool at all
        const char* message;
    } cases[] = {
        {"no more rules", "#!/bin/sh\necho 'Exceed max router rule'\necho more\n",
         "Exceed max router rules!\\[0x2A00 service_registration:[0-9]+\\]"},
        {"no answer", "#!/bin/sh\nexit 0\n",
         "get line failed: No data available\\[0x0A00 service_registration:[0-9]+\\]"},
        {"no tool", nullptr,
         "get line failed: No data available\\[0x0A00 service_registration:[0-9]+\\]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the script of the previous row, without which the row with no tool would run the
        // old one.
        std::filesystem::remove(paths_.routerTool);
        if (c.tool != nullptr) WriteFile(paths_.routerTool, c.tool, 0755);
        Registration demo;
        // Both flags are needed to see the clean-up: the definition file belongs to the same
        // request as the router rule, so a failure of the tool must not leave it behind.
        demo.request.flags = SERVICE_CONF_ROUTER | SERVICE_CONF_WRITE_FILE;
        LogCapture log;
        EXPECT_EQ(kivo::SetServiceSection(demo.request, demo.section, paths_), -1);
        // In the first row the tool prints a second line after the refusal, and the message is
        // still the one for too many rules. A silent tool and an absent one give the same message,
        // so the log does not tell them apart.
        EXPECT_THAT(log.Matching("service_registration:"),
                    ElementsAre(MatchesRegex(std::string(".* ") + c.message)));
        // The definition file this request made is gone again.
        EXPECT_FALSE(PathExists(System("demo.sc")));
    }
}

TEST_F(ServiceFiles, AFailedRegistrationKeepsADefinitionFileThatWasThereBefore) {
    WriteFile(paths_.routerTool, "#!/bin/sh\necho 'Exceed max router rule'\n", 0755);
    // The counterpart of the clean-up above: here the file existed before the request, so removing
    // it would lose the definitions of other services.
    Define(System("demo.sc"), "[other]\nx=\"1\"\n");
    Registration demo;
    demo.request.flags = SERVICE_CONF_ROUTER | SERVICE_CONF_WRITE_FILE;
    EXPECT_EQ(kivo::SetServiceSection(demo.request, demo.section, paths_), -1);
    // Only [other] is checked. Whether the failed request leaves its own [demo] section in the
    // file is not pinned down by this test.
    EXPECT_EQ(Pairs(System("demo.sc"), "other"), (std::map<std::string, std::string>{{"x", "1"}}));
}

}  // namespace
