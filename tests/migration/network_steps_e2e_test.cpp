// The network steps of the configuration upgrade: the real updater in the simulated appliance,
// asserted from the appliance's files, the daemons' records of their reload signals and the
// captured system log.
//
// Every run goes through seccomp-errno, which makes settimeofday fail: the zone step that runs
// at every upgrade would otherwise set the host's kernel time zone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/appliance.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The tests in this file share one path. Each takes an ApplianceOptions from UpgradedFrom, adds
// the files its case needs, builds an Appliance from it, runs the updater through RunUpgrade, then
// compares files, modes and log lines. Whatever the updater must find goes into the options before
// the Appliance is built or is changed through the Appliance before the run. The tests for the
// resolver file may also start the daemons first, since they can record just the signals sent
// while they run.
constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kPreviousVersion[] = "/tmp/previous.VERSION";
constexpr char kSettingsPath[] = "/etc/kivoinfo.conf";
constexpr char kScripts[] = "/etc/sysconfig/network-scripts/";
constexpr char kLocalIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-lbr0";
constexpr char kGuestIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-gbr";
constexpr char kGuestConf[] = "/etc/dhcpd/dhcpd-gbr-gbr.conf";
constexpr char kGuestInfo[] = "/etc/dhcpd/dhcpd-gbr-gbr.info";
constexpr char kDdnsConf[] = "/etc/ddns.conf";
constexpr char kResolvConf[] = "/etc/resolv.conf";
// Each name serves as the program name under /usr/sbin and as the stem of /var/run/<name>.pid and
// /var/run/<name>.signals, so a new entry must fit all three uses.
const char* const kDaemons[] = {"ddnsd", "kivonetd"};

// Ends with a line end because tests append further keys, such as domain_dns, straight after it.
const std::string kSettings =
    "unique=\"kivo_ppc_nas4200\"\nhostname=\"KivoNAS\"\ntimezone=\"UTC\"\n";
const std::string kDefaults = "unique=\"kivo_ppc_nas4200\"\nmaxdisks=\"4\"\nmaxlanport=\"1\"\n";
// Built from kDefaults during start-up, so it must stay below it: strings in one source file are
// initialised in the order they are defined. The added key is what separates a model with PCI
// wireless from one without in these tests.
const std::string kWirelessDefaults = kDefaults + "support_pci_wifi=\"yes\"\n";

// Reads from the machine that runs the tests, not from the appliance. A file that cannot be opened
// gives an empty string and no error.
std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// An appliance upgraded from the given build, with the zone of its settings and the clock file
// at hand (the zone step runs at every upgrade) and the two daemons that reload the resolver file
// installed.
ApplianceOptions UpgradedFrom(const std::string& build, const std::string& defaults = kDefaults) {
    // The caller gets the options by value and may add or overwrite files until it builds the
    // Appliance. An entry set again for the same path, as WithDomainDns does for the settings,
    // replaces the one given here.
    ApplianceOptions options;
    options.programs[kUpdater] = kivo::sim::UpdaterProgram();
    for (const char* daemon : kDaemons) {
        options.programs[std::string("/usr/sbin/") + daemon] = KIVO_SIM_RESOLVER_DAEMON;
    }
    options.files[kSettingsPath] = kSettings;
    options.files["/etc.defaults/kivoinfo.conf"] = defaults;
    // The zone data comes from the host, so the host needs its own UTC zone file. The timezone in
    // kSettings, the key in tzlist and the ZONE in the clock file all name this same zone and have
    // to change together.
    options.files["/usr/share/zoneinfo/Timezone/UTC"] = HostFile("/usr/share/zoneinfo/UTC");
    options.files["/usr/share/zoneinfo/Timezone/tzlist"] = "UTC=\"UTC0\"\n";
    options.files["/etc/sysconfig/clock"] = "ZONE=Timezone/UTC\nUTC=false\nARC=false\n";
    // UpgradedFrom("3142") writes buildnumber="3142" here, and RunUpgrade hands this file to the
    // updater with -p as the version being upgraded from.
    options.files[kPreviousVersion] = "buildnumber=\"" + build + "\"\n";
    return options;
}

// Mostly streamed into assertions, where it is evaluated just when the assertion fails, so a
// passing run does not pay for collecting the log.
std::string Dump(Appliance& appliance) {
    std::string text;
    for (const auto& line : appliance.LogLines()) text += line.text + "\n";
    return text;
}

// The arguments before "--" belong to the wrapper and those after it are the updater's command
// line. The system call number is the one for the architecture the test is compiled for, so the
// updater must use the same call table for the block to take effect. The event picks the phase of
// the upgrade: the wireless file tests pass before_network_start, the others keep the default.
RunResult RunUpgrade(Appliance& appliance, const char* event = "before_service_start") {
    return appliance.Run({"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr",
                          std::to_string(SYS_settimeofday), "--", kUpdater, "-c", event, "-p",
                          kPreviousVersion});
}

// Runs the upgrade and expects every step that ran to have succeeded.
void ExpectCleanUpgrade(Appliance& appliance, const char* event = "before_service_start") {
    // Both checks are needed together: the exit status covers the run as a whole, the log search
    // covers single steps. They do not abort the test, so the file comparisons that follow still
    // run and add their detail.
    const RunResult result = RunUpgrade(appliance, event);
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_THAT(appliance.LogMatching("failed to update config"), IsEmpty());
}

// The text keeps the line end that stat prints, which is why callers compare with "644\n" and not
// "644".
std::string Stat(Appliance& appliance, const std::string& format, const std::string& path) {
    return appliance.Run({"/bin/stat", "-c", format, path}).out;
}

bool WaitFor(const std::function<bool()>& condition) {
    // The steady clock keeps the limit at 20 seconds even if the wall clock is moved. The
    // condition is tested before the deadline, so it runs at least once, and a change during the
    // last sleep is still seen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void StartDaemons(Appliance& appliance) {
    for (const char* daemon : kDaemons) {
        const std::string pidFile = std::string("/var/run/") + daemon + ".pid";
        appliance.Spawn({std::string("/usr/sbin/") + daemon});
        // A pid file can exist before anything is written to it, so waiting for its existence
        // alone would let Reloads read an empty one. ASSERT_TRUE leaves just this helper; callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(WaitFor([&] {
            return appliance.Exists(pidFile) && !appliance.ReadFile(pidFile).empty();
        })) << daemon;
    }
}

// The reload signals a daemon has recorded. A marker signal is sent first and waited for, so
// every hang-up sent before it is in the record.
std::string Reloads(Appliance& appliance, const char* daemon) {
    const std::string base = std::string("/var/run/") + daemon;
    std::string pid = appliance.ReadFile(base + ".pid");
    // Drops the last character, taken to be the line end, so that kill gets a bare number. The
    // string must not be empty here, which StartDaemons has ensured by waiting for content; the
    // daemon therefore has to be started through it.
    pid.pop_back();
    EXPECT_EQ(appliance.Run({"/bin/kill", "-USR1", pid}).status, 0);
    std::string record;
    const bool marked = WaitFor([&] {
        if (!appliance.Exists(base + ".signals")) return false;
        record = appliance.ReadFile(base + ".signals");
        return record.size() >= 5 && record.compare(record.size() - 5, 5, "USR1\n") == 0;
    });
    EXPECT_TRUE(marked) << daemon << " recorded: " << record;
    // Cuts off the five characters of the marker, so a daemon that got no hang-up yields "". On a
    // timeout the whole record is returned, and the caller's comparison shows it too. Nothing here
    // clears the record, so call this once per daemon and appliance; an earlier marker would
    // otherwise appear in the result.
    return marked ? record.substr(0, record.size() - 5) : record;
}

// ---------------------------------------------------------------------------------------------
// The guest network

const std::string kNewGuestIfcfg192 =
    "LOCAL_LAN=yes\nDEVICE=gbr\nNETMASK=255.255.255.0\nIPADDR=192.168.11.1\nONBOOT=no\n"
    "PRIMARY=gwlan\nBOOTPROTO=static\nTYPE=bridge\n";

TEST(NetworkSteps, GuestBridgeAndDhcpServerFollowTheLocalBridge) {
    const struct {
        const char* name;
        const char* localIfcfg;
        const char* infoBefore;  // none: no .info file
        const char* conf;
        const char* info;
        const char* guestIfcfg;
    } cases[] = {
        {"192.168.10.1/24", "DEVICE=lbr0\nIPADDR=192.168.10.1\nNETMASK=255.255.255.0\n", nullptr,
         "interface=gbr\n"
         "dhcp-range=set:gbr,192.168.11.2,192.168.11.254,255.255.255.0,86400\n"
         "dhcp-option=tag:gbr,option:router,192.168.11.1\n"
         "dhcp-option=tag:gbr,option:dns-server,192.168.11.1\n",
         "enable=\"no\"\n", kNewGuestIfcfg192.c_str()},
        {"10.0.0.1/16, server switched on before", "IPADDR=\"10.0.0.1\"\nNETMASK=\"255.255.0.0\"\n",
         "enable=\"yes\"\n",
         "interface=gbr\n"
         "dhcp-range=set:gbr,10.1.0.2,10.1.255.254,255.255.0.0,86400\n"
         "dhcp-option=tag:gbr,option:router,10.1.0.1\n"
         "dhcp-option=tag:gbr,option:dns-server,10.1.0.1\n",
         "enable=\"yes\"\n",
         "LOCAL_LAN=yes\nDEVICE=gbr\nNETMASK=255.255.0.0\nIPADDR=10.1.0.1\nONBOOT=no\n"
         "PRIMARY=gwlan\nBOOTPROTO=static\nTYPE=bridge\n"},
        {"Windows line ends, server switched off before",
         "DEVICE=lbr0\r\nIPADDR=192.168.10.1\r\nNETMASK=255.255.255.0\r\n", "enable=\"no\"\n",
         "interface=gbr\n"
         "dhcp-range=set:gbr,192.168.11.2,192.168.11.254,255.255.255.0,86400\n"
         "dhcp-option=tag:gbr,option:router,192.168.11.1\n"
         "dhcp-option=tag:gbr,option:dns-server,192.168.11.1\n",
         "enable=\"no\"\n", kNewGuestIfcfg192.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The model must have PCI wireless, or the step would create nothing;
        // NoGuestNetworkWithoutAUsableLocalBridge covers that side.
        ApplianceOptions options = UpgradedFrom("3142", kWirelessDefaults);
        options.files[kLocalIfcfg] = c.localIfcfg;
        if (c.infoBefore != nullptr) options.files[kGuestInfo] = c.infoBefore;
        Appliance appliance(options);
        ExpectCleanUpgrade(appliance);
        EXPECT_EQ(appliance.ReadFile(kGuestConf), c.conf);
        EXPECT_EQ(appliance.ReadFile(kGuestInfo), c.info);
        EXPECT_EQ(appliance.ReadFile(kGuestIfcfg), c.guestIfcfg);
        EXPECT_EQ(Stat(appliance, "%a", kGuestConf), "644\n");
        EXPECT_EQ(Stat(appliance, "%a", kGuestIfcfg), "644\n");
        EXPECT_FALSE(appliance.Exists(std::string(kGuestIfcfg) + ".saved"));
        // The local bridge file is input alone: it must come back byte for byte, including the
        // quotes and the Windows line ends of the later cases.
        EXPECT_EQ(appliance.ReadFile(kLocalIfcfg), c.localIfcfg);
    }
}

TEST(NetworkSteps, GuestNetworkWithOnlyOneOfItsFilesIsRewrittenWhole) {
    const std::string staleConf = "interface=gbr\ndhcp-range=set:gbr,10.9.0.2,10.9.0.9\n";
    // The bridge file and the DHCP settings count as one unit: if either is missing, both are
    // brought in line with the local bridge. In the first case IPADDR and NETMASK change in place
    // while ONBOOT=yes and the order of the lines remain; in the second the bridge file is created
    // from nothing.
    const struct {
        const char* name;
        std::map<std::string, std::string> before;
        std::string guestIfcfg;
    } cases[] = {
        {"bridge file only",
         {{kGuestIfcfg, "DEVICE=gbr\nIPADDR=10.9.0.1\nNETMASK=255.255.0.0\nONBOOT=yes\n"}},
         // The bridge's own settings stay; only its address follows the local bridge.
         "DEVICE=gbr\nIPADDR=192.168.11.1\nNETMASK=255.255.255.0\nONBOOT=yes\n"},
        {"DHCP settings only", {{kGuestConf, staleConf}}, kNewGuestIfcfg192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = UpgradedFrom("3000", kWirelessDefaults);
        options.files[kLocalIfcfg] = "IPADDR=192.168.10.1\nNETMASK=255.255.255.0\n";
        for (const auto& [path, content] : c.before) options.files[path] = content;
        Appliance appliance(options);
        ExpectCleanUpgrade(appliance);
        EXPECT_EQ(appliance.ReadFile(kGuestConf),
                  "interface=gbr\n"
                  "dhcp-range=set:gbr,192.168.11.2,192.168.11.254,255.255.255.0,86400\n"
                  "dhcp-option=tag:gbr,option:router,192.168.11.1\n"
                  "dhcp-option=tag:gbr,option:dns-server,192.168.11.1\n");
        EXPECT_EQ(appliance.ReadFile(kGuestInfo), "enable=\"no\"\n");
        EXPECT_EQ(appliance.ReadFile(kGuestIfcfg), c.guestIfcfg);
    }

    // Both in place: the guest network is left as the user set it up.
    ApplianceOptions options = UpgradedFrom("3000", kWirelessDefaults);
    options.files[kLocalIfcfg] = "IPADDR=192.168.10.1\nNETMASK=255.255.255.0\n";
    options.files[kGuestConf] = staleConf;
    options.files[kGuestIfcfg] = "DEVICE=gbr\nIPADDR=10.9.0.1\n";
    Appliance appliance(options);
    ExpectCleanUpgrade(appliance);
    EXPECT_EQ(appliance.ReadFile(kGuestConf), staleConf);
    EXPECT_EQ(appliance.ReadFile(kGuestIfcfg), "DEVICE=gbr\nIPADDR=10.9.0.1\n");
    // The .info file is missing as well, yet it is not created: with the other two files present
    // the step writes nothing at all.
    EXPECT_FALSE(appliance.Exists(kGuestInfo));
}

TEST(NetworkSteps, NoGuestNetworkWithoutAUsableLocalBridge) {
    const struct {
        const char* name;
        const char* defaults;
        const char* localIfcfg;  // none: no file
        const char* logLine;     // none: nothing logged by the step
    } cases[] = {
        {"no PCI wireless", kDefaults.c_str(), "IPADDR=192.168.10.1\nNETMASK=255.255.255.0\n",
         nullptr},
        {"netmask with a gap", kWirelessDefaults.c_str(),
         "IPADDR=192.168.10.1\nNETMASK=255.0.255.0\n",
         "Invalid IPADDR [192.168.10.1] or NETMASK [255.0.255.0] in "
         "/etc/sysconfig/network-scripts/ifcfg-lbr0"},
        {"address with trailing text", kWirelessDefaults.c_str(),
         "IPADDR=192.168.10.1x\nNETMASK=255.255.255.0\n",
         "Invalid IPADDR [192.168.10.1x] or NETMASK [255.255.255.0]"},
        // The local bridge is in the last network of the address space: none follows it.
        {"top of the address space", kWirelessDefaults.c_str(),
         "IPADDR=255.255.255.1\nNETMASK=255.255.255.0\n",
         "Failed to get dhcp config value of Guest Net"},
        {"no room for a lease", kWirelessDefaults.c_str(),
         "IPADDR=192.168.10.1\nNETMASK=255.255.255.254\n",
         "Failed to get dhcp config value of Guest Net"},
        {"no netmask", kWirelessDefaults.c_str(), "IPADDR=192.168.10.1\n",
         "Failed to get key NETMASK from file /etc/sysconfig/network-scripts/ifcfg-lbr0."},
        {"no local bridge", kWirelessDefaults.c_str(), nullptr,
         "Failed to get key IPADDR from file /etc/sysconfig/network-scripts/ifcfg-lbr0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = UpgradedFrom("3142", c.defaults);
        if (c.localIfcfg != nullptr) options.files[kLocalIfcfg] = c.localIfcfg;
        Appliance appliance(options);
        ExpectCleanUpgrade(appliance);
        EXPECT_FALSE(appliance.Exists(kGuestConf));
        EXPECT_FALSE(appliance.Exists(kGuestInfo));
        EXPECT_FALSE(appliance.Exists(kGuestIfcfg));
        const auto stepLines = appliance.LogMatching("network_steps:");
        if (c.logLine == nullptr) {
            EXPECT_THAT(stepLines, IsEmpty());
        } else {
            // ElementsAre with one matcher demands exactly one line from the step, so a second
            // message, such as a follow-up error after the first, fails the case.
            EXPECT_THAT(stepLines, ElementsAre(HasSubstr(c.logLine))) << Dump(appliance);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The maker's dynamic-DNS entry

// The pair lines of one section of a sectioned file, sorted (their order is the string hash's).
std::vector<std::string> SectionLines(const std::string& file, const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(file);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        // Any line starting with "[" ends the current section, and the whole line must equal the
        // wanted header to open it again.
        if (!line.empty() && line[0] == '[') {
            inside = line == "[" + name + "]";
            continue;
        }
        // Lines with "#" in the first column are skipped, so the "# end" line that follows the
        // entry in one test does not count as a pair. Pair lines keep their leading tab, and an
        // empty line would show up as an extra element.
        if (inside && line.rfind('#', 0) != 0) lines.push_back(line);
    }
    // Expected lists must be written in this same sorted order, as the comparison is element by
    // element.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A neighbouring entry that must survive unchanged, its enable_heartbeat=no included. Tests place
// it before or after the Kivosoft entry to cover both positions.
const std::string kOtherDdns =
    "[OtherDNS]\n\tservice=false\n\thostname=other.example.net\n"
    "\tusername=u\n\tpasswd=p\n\tenable_heartbeat=no\n";

TEST(NetworkSteps, KivosoftEntryGetsTheHeartbeat) {
    const struct {
        const char* name;
        const char* kivosoft;
        std::vector<std::string> after;
    } cases[] = {
        {"address from the LAN",
         "\tservice=true\n\thostname=nas.example.org\n\tusername=owner\n\tpasswd=pw\n"
         "\tnet=LAN\n\tenable_heartbeat=no\n",
         {"\tenable_heartbeat=yes", "\thostname=nas.example.org", "\tip=198.51.100.4", "\tnet=LAN",
          "\tpasswd=pw", "\tprovider=Kivosoft", "\tservice=true", "\tstatus=good",
          "\tusername=owner"}},
        {"a manual address of the older form",
         "\tservice=false\n\tprovider=Kivosoft\n\thostname=nas.example.org\n\tusername=owner\n"
         "\tpasswd=pw\n\tnet=203.0.113.5\n\tip=198.51.100.250\n\tenable_heartbeat=no\n",
         {"\tenable_heartbeat=yes", "\thostname=nas.example.org", "\tip=203.0.113.5",
          "\tnet=MANUAL", "\tpasswd=pw", "\tprovider=Kivosoft", "\tservice=false", "\tstatus=good",
          "\tusername=owner"}},
        {"a manual address of the current form",
         "\tservice=true\n\thostname=nas.example.org\n\tusername=owner\n\tpasswd=pw\n"
         "\tnet=MANUAL\n\tip=203.0.113.5\n\tenable_heartbeat=yes\n",
         {"\tenable_heartbeat=yes", "\thostname=nas.example.org", "\tip=203.0.113.5",
          "\tnet=MANUAL", "\tpasswd=pw", "\tprovider=Kivosoft", "\tservice=true", "\tstatus=good",
          "\tusername=owner"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = UpgradedFrom("2636");
        // The entry sits between other content on both sides, so the checks on the start and the
        // end of the file show that rewriting it disturbs neither.
        options.files[kDdnsConf] = kOtherDdns + "[Kivosoft]\n" + c.kivosoft + "# end\n";
        options.files["/tmp/ddns.info"] = "IP_LAN=\"198.51.100.4\"\n";
        options.files["/tmp/ddns.status"] = "Kivosoft=\"good\"\n";
        Appliance appliance(options);
        ExpectCleanUpgrade(appliance);
        const std::string file = appliance.ReadFile(kDdnsConf);
        EXPECT_EQ(SectionLines(file, "Kivosoft"), c.after) << file;
        EXPECT_EQ(file.substr(0, kOtherDdns.size()), kOtherDdns);
        EXPECT_THAT(file, ::testing::EndsWith("# end\n"));
        // MatchesRegex must match the whole line, so nothing may follow "Success". The number
        // after the prefix is left open, which keeps the test independent of its value.
        EXPECT_THAT(appliance.LogMatching("UpdateDDNSConf for Kivosoft"),
                    ElementsAre(::testing::MatchesRegex(
                        "network_steps:[0-9]+ UpdateDDNSConf for Kivosoft Success")));
    }
}

TEST(NetworkSteps, KivosoftEntryWithoutUsernameIsDeletedAndTheStepSucceeds) {
    ApplianceOptions options = UpgradedFrom("2636");
    options.files[kDdnsConf] =
        "[Kivosoft]\n\tservice=true\n\thostname=nas.example.org\n\tpasswd=pw\n"
        "\tenable_heartbeat=no\n" +
        kOtherDdns;
    // Kivosoft comes first in this file and last in the next, so its removal is checked at both
    // ends, and the other service's line must remain in each.
    options.files["/tmp/ddns.status"] = "Kivosoft=\"good\"\nOtherDNS=\"auth failed\"\n";
    options.files["/tmp/ddns.lastupdated"] = "OtherDNS=\"Mon\"\nKivosoft=\"Tue\"\n";
    Appliance appliance(options);
    ExpectCleanUpgrade(appliance);
    EXPECT_EQ(appliance.ReadFile(kDdnsConf), kOtherDdns);
    EXPECT_EQ(appliance.ReadFile("/tmp/ddns.status"), "OtherDNS=\"auth failed\"\n");
    EXPECT_EQ(appliance.ReadFile("/tmp/ddns.lastupdated"), "OtherDNS=\"Mon\"\n");
    EXPECT_THAT(appliance.LogMatching("Get Kivosoft[username] = NULL"), SizeIs(1))
        << Dump(appliance);
    // Deleting the entry takes the place of updating it, so neither a success nor a failure line
    // for the update may appear.
    EXPECT_THAT(appliance.LogMatching("UpdateDDNSConf for Kivosoft"), IsEmpty());
}

TEST(NetworkSteps, KivosoftEntryWithValuesTooLongForTheRecordIsLeftAsItIs) {
    ApplianceOptions options = UpgradedFrom("2636");
    // The password of 200 characters is the oversized value; the other fields are short. The
    // heartbeat must stay "no", since a partly applied or shortened entry would lose the user's
    // password.
    const std::string entry =
        "[Kivosoft]\n\tservice=true\n\thostname=nas.example.org\n"
        "\tusername=owner\n\tpasswd=" +
        std::string(200, 'p') + "\n\tnet=LAN\n\tenable_heartbeat=no\n";
    options.files[kDdnsConf] = entry;
    Appliance appliance(options);
    // The failed update of this entry is logged but does not count against the upgrade, which
    // still ends with status 0.
    ExpectCleanUpgrade(appliance);
    EXPECT_EQ(appliance.ReadFile(kDdnsConf), entry);
    EXPECT_THAT(appliance.LogMatching("UpdateDDNSConf for Kivosoft Failed"), SizeIs(1))
        << Dump(appliance);
}

// ---------------------------------------------------------------------------------------------
// The domain DNS server

// An appliance upgraded from a build before the domain DNS server became the static one.
ApplianceOptions WithDomainDns(const std::string& resolvConf) {
    ApplianceOptions options = UpgradedFrom("2615");
    // Replaces the settings written by UpgradedFrom with the same ones plus the server. The
    // address must match the one the tests expect in the resolver file.
    options.files[kSettingsPath] = kSettings + "domain_dns=\"192.0.2.53\"\n";
    options.files[kResolvConf] = resolvConf;
    return options;
}

void ExpectServerIsStatic(Appliance& appliance) {
    // The change has two halves, and both are checked: the mode is set to static and the old key
    // is gone, so a later upgrade has no server left to move.
    const std::string settings = appliance.ReadFile(kSettingsPath);
    EXPECT_THAT(settings, HasSubstr("dns_mode=\"static\"\n"));
    EXPECT_THAT(settings, ::testing::Not(HasSubstr("domain_dns")));
}

TEST(NetworkSteps, DomainDnsServerReplacesADifferentResolverFileAndTheDaemonsReload) {
    // A daemon that is not running needs no reload: the update goes on without it.
    for (const bool daemons : {true, false}) {
        SCOPED_TRACE(daemons ? "daemons running" : "no daemon running");
        Appliance appliance(WithDomainDns("nameserver 192.0.2.1\nsearch example.lan\n"));
        // A mode other than the expected 644 is set first, so the later check shows that the
        // updater sets the mode itself and does not carry over the old one.
        appliance.Run({"/bin/chmod", "600", kResolvConf});
        if (daemons) {
            ASSERT_NO_FATAL_FAILURE(StartDaemons(appliance));
        }

        ExpectCleanUpgrade(appliance);
        // The file is replaced as a whole: the search line goes along with the old server.
        EXPECT_EQ(appliance.ReadFile(kResolvConf), "nameserver\t192.0.2.53\n");
        EXPECT_EQ(Stat(appliance, "%a", kResolvConf), "644\n");
        ExpectServerIsStatic(appliance);
        // Without running daemons there is no pid file for Reloads to read.
        if (!daemons) continue;
        for (const char* daemon : kDaemons) {
            // The whole record is compared, so a second hang-up would fail the test. The line
            // carries the new server, which ties the reload to the replaced file: the daemons must
            // be signalled after it is in place.
            EXPECT_EQ(Reloads(appliance, daemon), "HUP 1 nameserver\t192.0.2.53\n") << daemon;
        }
    }
}

TEST(NetworkSteps, DomainDnsServerAlreadyInTheResolverFileMovesNothing) {
    Appliance appliance(WithDomainDns("nameserver\t192.0.2.53\n"));
    ASSERT_NO_FATAL_FAILURE(StartDaemons(appliance));
    // Despite its name this holds the inode and the modification time. Renaming a new file into
    // place would change the inode, and rewriting the old file would move the time, so the pair
    // covers both ways of touching it.
    const std::string inode = Stat(appliance, "%i %Y", kResolvConf);

    ExpectCleanUpgrade(appliance);
    EXPECT_EQ(Stat(appliance, "%i %Y", kResolvConf), inode);
    EXPECT_EQ(appliance.ReadFile(kResolvConf), "nameserver\t192.0.2.53\n");
    // The settings still change although the resolver file does not: having the right server there
    // already counts as applied.
    ExpectServerIsStatic(appliance);
    for (const char* daemon : kDaemons) {
        EXPECT_EQ(Reloads(appliance, daemon), "") << daemon;
    }
}

TEST(NetworkSteps, DomainDnsServerWhoseReplacementFailsLeavesTheOldResolverFile) {
    const std::string old = "nameserver 192.0.2.1\nsearch example.lan\n";
    Appliance appliance(WithDomainDns(old));
    ASSERT_NO_FATAL_FAILURE(StartDaemons(appliance));
    // A mount point cannot be renamed over: the complete new file cannot take its place.
    ASSERT_EQ(appliance.Run({"/bin/mount", "-o", "bind", kResolvConf, kResolvConf}).status, 0);
    // Taken after the mount, so both readings go through the same mount point.
    const std::string inode = Stat(appliance, "%i", kResolvConf);

    const RunResult result = RunUpgrade(appliance);
    EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
    EXPECT_THAT(appliance.LogMatching("Failed to replace /etc/resolv.conf.[0x2800 "), SizeIs(1))
        << Dump(appliance);

    EXPECT_EQ(appliance.ReadFile(kResolvConf), old);
    EXPECT_EQ(Stat(appliance, "%i", kResolvConf), inode) << "the old file itself stays";
    // The new file is prepared under another name before the rename fails, and this listing shows
    // that no such leftover stays in /etc.
    EXPECT_EQ(appliance.Shell("ls /etc | grep resolv").out, "resolv.conf\n");
    for (const char* daemon : kDaemons) {
        // The resolver file did not change, so a reload would be pointless; the hang-ups must wait
        // for a successful replacement.
        EXPECT_EQ(Reloads(appliance, daemon), "") << daemon;
    }
    // The server could not be applied: it stays for the next run.
    EXPECT_THAT(appliance.ReadFile(kSettingsPath), HasSubstr("domain_dns=\"192.0.2.53\"\n"));
}

TEST(NetworkSteps, DomainDnsThatIsNoAddressIsDroppedAndTheStepFails) {
    // A value that is no address makes the run fail with 255, while an empty one counts as nothing
    // to apply and ends with 0. The 40 digits go well past the 15 characters of the longest dotted
    // address.
    const struct {
        const char* name;
        std::string value;
        int status;
    } cases[] = {
        {"letters", "abc", 255},
        {"three octets", "192.0.2", 255},
        {"longer than any address", std::string(40, '1'), 255},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = UpgradedFrom("2615");
        options.files[kSettingsPath] = kSettings + "domain_dns=\"" + c.value + "\"\n";
        options.files[kResolvConf] = "nameserver 192.0.2.1\n";
        Appliance appliance(options);
        const RunResult result = RunUpgrade(appliance);
        EXPECT_EQ(result.status, c.status) << result.Describe() << Dump(appliance);
        const std::string settings = appliance.ReadFile(kSettingsPath);
        // The key is removed even though the run fails, since a bad value would fail again at the
        // next run. This differs from a valid server whose file could not be replaced, which is
        // kept for another try.
        EXPECT_THAT(settings, ::testing::Not(HasSubstr("domain_dns")));
        EXPECT_THAT(settings, ::testing::Not(HasSubstr("dns_mode")));
        EXPECT_EQ(appliance.ReadFile(kResolvConf), "nameserver 192.0.2.1\n");
    }
}

// ---------------------------------------------------------------------------------------------
// Wireless files

const std::map<std::string, std::string> kWirelessFiles = {
    {std::string(kScripts) + "ifcfg-wlan0", "DEVICE=wlan0\n"},
    {std::string(kScripts) + "ifcfg-lbr0", "DEVICE=lbr0\nIPADDR=192.168.10.1\n"},
    {std::string(kScripts) + "ifcfg-br0", "DEVICE=br0\n"},
    {"/usr/kivo/etc/pci-wireless.info", "vendor=\"x\"\n"},
    {"/etc/dhcpd/dhcpd-lbr0-lbr0.info", "enable=\"yes\"\n"},
    {"/etc/dhcpd/dhcpd-lbr0-lbr0.conf", "interface=lbr0\n"},
    {"/etc/hostapd/hostapd-wlan0.info", "enable=\"yes\"\n"},
    {"/etc/hostapd/hostapd-wlan0.conf", "interface=wlan0\n"},
};
// Near misses of the removed names, such as wlan1 beside wlan0 and eth0 beside lbr0. They must all
// survive, so removal has to go by exact path and not by pattern. ifcfg-eth1 also keeps its
// BRIDGE=br0 line: that line is taken out of ifcfg-eth0 alone.
const std::map<std::string, std::string> kOtherNetworkFiles = {
    {std::string(kScripts) + "ifcfg-eth1", "DEVICE=eth1\nBRIDGE=br0\n"},
    {std::string(kScripts) + "ifcfg-wlan1", "DEVICE=wlan1\n"},
    {"/etc/dhcpd/dhcpd-gbr-gbr.conf", "interface=gbr\n"},
    {"/etc/dhcpd/dhcpd-eth0-eth0.info", "enable=\"no\"\n"},
    {"/etc/hostapd/hostapd-wlan1.conf", "interface=wlan1\n"},
};
// Windows line ends check that the BRIDGE line is recognised with its trailing carriage return and
// that the remaining lines keep theirs.
const std::string kEth0 = "DEVICE=eth0\r\nBRIDGE=br0\r\nBOOTPROTO=dhcp\r\n";

TEST(NetworkSteps, WirelessFilesGoOnlyOnAModelWithoutPciWireless) {
    for (const bool wireless : {true, false}) {
        SCOPED_TRACE(wireless ? "with PCI wireless" : "without PCI wireless");
        ApplianceOptions options = UpgradedFrom("3000", wireless ? kWirelessDefaults : kDefaults);
        for (const auto& [path, content] : kWirelessFiles) options.files[path] = content;
        for (const auto& [path, content] : kOtherNetworkFiles) options.files[path] = content;
        options.files[std::string(kScripts) + "ifcfg-eth0"] = kEth0;
        Appliance appliance(options);
        ExpectCleanUpgrade(appliance, "before_network_start");

        for (const auto& [path, content] : kWirelessFiles) {
            if (wireless) {
                EXPECT_EQ(appliance.ReadFile(path), content) << path;
            } else {
                EXPECT_FALSE(appliance.Exists(path)) << path;
            }
        }
        for (const auto& [path, content] : kOtherNetworkFiles) {
            EXPECT_EQ(appliance.ReadFile(path), content) << path;
        }
        // On a model without PCI wireless br0 is removed, so eth0 must stop referring to it; just
        // that one line goes.
        EXPECT_EQ(appliance.ReadFile(std::string(kScripts) + "ifcfg-eth0"),
                  wireless ? kEth0 : "DEVICE=eth0\r\nBOOTPROTO=dhcp\r\n");
        EXPECT_THAT(appliance.LogMatching("network_steps:"), IsEmpty()) << Dump(appliance);
    }
}

TEST(NetworkSteps, WirelessFilesStayWhenTheFactorySettingsCannotBeRead) {
    // Uses the defaults without PCI wireless. Were they readable, the files would be deleted, so
    // their survival comes from the missing file alone.
    ApplianceOptions options = UpgradedFrom("3000");
    for (const auto& [path, content] : kWirelessFiles) options.files[path] = content;
    Appliance appliance(options);
    // Removed after the appliance is built because UpgradedFrom puts the file into the options for
    // every test.
    appliance.Remove("/etc.defaults/kivoinfo.conf");
    // The LAN port count comes from the same file: that step fails, the wireless step does not.
    const RunResult result = RunUpgrade(appliance, "before_network_start");
    EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
    // Exactly one failed step is allowed, which pins the failure on the LAN port count and shows
    // that the wireless step, unable to tell the model, keeps the files and reports success.
    EXPECT_THAT(appliance.LogMatching("failed to update config"), SizeIs(1)) << Dump(appliance);
    EXPECT_THAT(appliance.LogMatching("[MigrateCheckInfoMaxLanPort] Failed !"), SizeIs(1));
    for (const auto& [path, content] : kWirelessFiles) {
        EXPECT_EQ(appliance.ReadFile(path), content) << path;
    }
    EXPECT_THAT(appliance.LogMatching("wireless files kept"), SizeIs(1)) << Dump(appliance);
}

}  // namespace
