// The files that the configuration upgrade, the system's services and mailupdater write, read by
// the programs that read them on the appliance. The real programs write each file in the
// simulated appliance; a copy is taken out and given to the distribution's build of its reader on
// the host, with arguments that keep the reader on that copy (no daemon started, no host
// configuration read):
//
//   DHCP server settings      dnsmasq --test --conf-file=<copy>
//   file-sharing settings     testparm -s <copy>, and testparm --parameter-name per value
//   lookup-cache databases    db5.3_verify <copy>, db5.3_dump -p <copy>
//   mail log database         sqlite3 <copy> "PRAGMA integrity_check;", sqlite3 <copy> .schema
//   web server site files     apache2 -t -D DUMP_CONFIG -f <a configuration that includes the copy>
//
// A reader that is not installed fails the test: the package list installs every one of them.
// The suite runs in a private mount namespace (a private /tmp for the copies; the host's other
// directories read-only).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/byte_cipher.h"
#include "corelib/cipher_tables.h"
#include "corelib/string_list.h"
#include "host_reader.h"
#include "lookup_cache_records.h"
#include "maillog_sql.h"
#include "sim/appliance.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;
using kivo::test::Reader;
using kivo::test::ReaderRun;
using kivo::test::RunReader;
using kivo::test::ScratchDirectory;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::string_literals;

using Problems = std::vector<std::string>;

// ---------------------------------------------------------------------------------------------
// The readers

const Reader kDnsmasq = {"/usr/sbin/dnsmasq", "dnsmasq-base", {"--version"}};
const Reader kTestparm = {"/usr/bin/testparm", "samba-common-bin", {"-V"}};
const Reader kDbVerify = {"/usr/bin/db5.3_verify", "db5.3-util", {"-V"}};
const Reader kDbDump = {"/usr/bin/db5.3_dump", "db5.3-util", {"-V"}};
const Reader kSqlite = {"/usr/bin/sqlite3", "sqlite3", {"--version"}};
const Reader kApache = {"/usr/sbin/apache2", "apache2-bin", {"-v"}};

// ---------------------------------------------------------------------------------------------
// How the files come to be: the real programs in the simulated appliance

constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kWriter[] = "/usr/sbin/service_file_writer";
constexpr char kMailupdater[] = "/usr/bin/mailupdater";
constexpr char kPreviousVersion[] = "/tmp/previous.VERSION";
constexpr char kSettings[] = "/etc/kivoinfo.conf";
constexpr char kDefaults[] = "/etc.defaults/kivoinfo.conf";
constexpr char kGuestConf[] = "/etc/dhcpd/dhcpd-gbr-gbr.conf";
constexpr char kLocalIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-lbr0";
constexpr char kGuestInfo[] = "/etc/dhcpd/dhcpd-gbr-gbr.info";
constexpr char kSmbConf[] = "/usr/kivo/etc/smb.conf";
constexpr char kDefaultSmbConf[] = "/usr/kivo/etc.defaults/smb.conf";
constexpr char kUserCache[] = "/tmp/.db.user";
constexpr char kGroupCache[] = "/tmp/.db.group";
constexpr char kOldMailLog[] = "/var/packages/MailDepot/etc/maillog.db";
constexpr char kMailLog[] = "/var/packages/MailDepot/target/etc/maillog/maillog.db";

const std::string kModel = "unique=\"kivo_ppc_nas4200\"\n";

std::string Dump(Appliance& appliance) {
    std::string text;
    for (const auto& line : appliance.LogLines()) text += line.text + "\n";
    return text;
}

// An appliance of the fixtures' model whose every-boot steps find what they need (a zone to
// apply), with the updater and the service file writer installed.
ApplianceOptions Release(const std::string& settings, const std::string& defaults) {
    ApplianceOptions options;
    options.network.kind = kivo::sim::LinkKind::None;
    options.programs[kUpdater] = kivo::sim::UpdaterProgram();
    options.programs[kWriter] = KIVO_SERVICE_FILE_WRITER;
    options.files[kSettings] = "hostname=\"KivoNAS\"\ntimezone=\"UTC\"\n" + settings;
    options.files[kDefaults] = kModel + "maxlanport=\"1\"\n" + defaults;
    options.files["/usr/share/zoneinfo/Timezone/UTC"] =
        kivo::test::ReadHostFile("/usr/share/zoneinfo/UTC");
    options.files["/usr/share/zoneinfo/Timezone/tzlist"] = "UTC=\"UTC0\"\n";
    options.files["/etc/sysconfig/clock"] = "ZONE=Timezone/UTC\nUTC=false\nARC=false\n";
    return options;
}

// The configuration upgrade at a boot event after the previous build, as the boot scripts run
// it. The kernel time-zone call is blocked: it is host-wide state.
void Upgrade(Appliance& appliance, const std::string& event, const std::string& build) {
    appliance.WriteFile(kPreviousVersion, "buildnumber=\"" + build + "\"\n");
    const RunResult result = appliance.Run({"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr",
                                            std::to_string(SYS_settimeofday), "--", kUpdater, "-c",
                                            event, "-p", kPreviousVersion});
    EXPECT_EQ(result.status, 0) << event << " after " << build << ": " << result.Describe()
                                << Dump(appliance);
}

void Write(Appliance& appliance, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kWriter};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = appliance.Run(argv);
    EXPECT_EQ(result.status, 0) << result.Describe();
}

struct Scenario {
    const char* name;
    std::function<ApplianceOptions()> options;
    std::function<void(Appliance&)> run;
};

const std::string kWirelessModel = "support_pci_wifi=\"yes\"\n";

// The guest network created from the local bridge at the upgrade from build 3142.
Scenario GuestNetwork(const char* name, const char* localIfcfg, const char* infoBefore) {
    return {name,
            [=] {
                ApplianceOptions options = Release("", kWirelessModel);
                options.files[kLocalIfcfg] = localIfcfg;
                if (infoBefore != nullptr) options.files[kGuestInfo] = infoBefore;
                return options;
            },
            [](Appliance& appliance) { Upgrade(appliance, "before_service_start", "3142"); }};
}

const Scenario kGuest192 =
    GuestNetwork("guest network from 192.168.10.1/24",
                 "DEVICE=lbr0\nIPADDR=192.168.10.1\nNETMASK=255.255.255.0\n", nullptr);
const Scenario kGuest10 =
    GuestNetwork("guest network from 10.0.0.1/16, server on",
                 "IPADDR=\"10.0.0.1\"\nNETMASK=\"255.255.0.0\"\n", "enable=\"yes\"\n");
// The smallest guest network: a range of one address.
const Scenario kGuest30 = GuestNetwork("guest network from 192.168.10.1/30",
                                       "IPADDR=192.168.10.1\nNETMASK=255.255.255.252\n", nullptr);
// The DHCP server service itself, with everything the configuration can hold.
const Scenario kGuestTwoServers = {
    "guest network with a second DNS server and a search domain",
    [] { return Release("", kWirelessModel); },
    [](Appliance& appliance) {
        Write(appliance,
              {"dhcp-server", "gbr", "gbr", "43200", "192.168.11.2", "192.168.11.254",
               "255.255.255.0", "192.168.11.1", "192.168.11.1", "192.0.2.53", "example.lan"});
    }};

// The file-sharing settings of an appliance that was a member of an ads domain, on a model
// without domain support. The quotes of valid users make one name of a group whose name holds a
// blank: the value must keep them when [global] is written back.
const std::string kAdsMemberSmbConf =
    "# file service configuration\n"
    "[global]\n"
    "\tworkgroup=CORP\n"
    "\trealm=CORP.EXAMPLE.COM\n"
    "\tsecurity=ads\n"
    "\tpassword server=dc1.corp.example.com\n"
    "\tserver string=KivoNAS\n"
    "\tvalid users = \"@domain users\"\n"
    "\tmax protocol=SMB2\n"
    "\tunix charset=UTF-8\n"
    "\tload printers=no\n"
    "[music]\n"
    "\tpath=/volume1/music\n"
    "\tcomment=Music library\n"
    "\twritable=yes\n"
    "\tbrowseable=yes\n"
    "[homes]\n"
    "\tpath=/volume1/homes\n"
    "\tvalid users=%S\n";
const std::string kDefaultSmbConfBefore =
    "[global]\n"
    "\tworkgroup=WORKGROUP\n"
    "\tserver string=KivoNAS\n"
    "\tsecurity=user\n"
    "\tmax protocol=SMB2\n"
    "\tunix charset=UTF-8\n";

ApplianceOptions AdsMember() {
    ApplianceOptions options =
        Release("domainjoined=\"yes\"\nenableduserhome=\"yes\"\n", "supportdomain=\"no\"\n");
    options.files["/.WEBINST_OK"] = "";
    options.files[kSmbConf] = kAdsMemberSmbConf;
    options.files[kDefaultSmbConf] = kDefaultSmbConfBefore;
    return options;
}

// The first boot event after the update, at which the appliance leaves the domain.
const Scenario kDomainLeft = {"domain left", AdsMember, [](Appliance& appliance) {
                                  Upgrade(appliance, "before_space_assemble", "4000");
                              }};
// The whole boot: the domain is left, then the protocol ceiling goes from both files.
const Scenario kBooted = {"domain left, protocol ceiling removed", AdsMember,
                          [](Appliance& appliance) {
                              Upgrade(appliance, "before_space_assemble", "4000");
                              Upgrade(appliance, "before_service_start", "4000");
                          }};

// A workgroup member's files as the simulated appliance ships them, after the upgrade from the
// build before the protocol ceiling went.
const Scenario kCeilingRemoved = {
    "protocol ceiling removed", [] { return Release("", ""); },
    [](Appliance& appliance) { Upgrade(appliance, "before_service_start", "3186"); }};

// The user cache without duplicate keys, the group cache with them, each written by the
// database-file operations.
const Scenario kLookupCaches = {"lookup caches written", [] { return Release("", ""); },
                                [](Appliance& appliance) {
                                    Write(appliance, {"cache", kUserCache, "0"});
                                    Write(appliance, {"cache", kGroupCache, "1"});
                                }};

// The mail package upgraded from 1.0.22: its database moved and converted.
const Scenario kMailLogConverted = {
    "mail log converted",
    [] {
        ApplianceOptions options;
        options.volumes = {};
        options.network.kind = kivo::sim::LinkKind::None;
        options.programs[kMailupdater] = kivo::sim::MailupdaterProgram();
        return options;
    },
    [](Appliance& appliance) {
        ScratchDirectory scratch;
        const std::string old = scratch.path() + "/old.db";
        kivo::test::CreateOldMailLog(old);
        appliance.MakeDirectories("/var/packages/MailDepot/etc");
        appliance.MakeDirectories("/var/packages/MailDepot/target/etc");
        appliance.WriteFile(kOldMailLog, kivo::test::ReadHostFile(old));
        const RunResult result = appliance.Run({kMailupdater, "-M", "1", "-m", "0", "-v", "22"});
        EXPECT_EQ(result.status, 0) << result.Describe();
        EXPECT_THAT(appliance.LogMatching(" fail"), IsEmpty()) << Dump(appliance);
    }};

// The web server's alternate-port hosts after the upgrade from the build before they inherit the
// main host's rewrite rules.
constexpr char kAltPortSite[] = "/usr/kivo/etc/sites-available/web.alt_port.conf";
const Scenario kAltPortInherits = {
    "alternate-port hosts inherit the rewrite rules",
    [] {
        ApplianceOptions options = Release("", "");
        options.files[kAltPortSite] =
            "<VirtualHost *:8080>\n"
            "    ServerName nas.example.com\n"
            "    RewriteEngine on\n"
            "    RewriteRule ^/photo(.*)$ /photo/index.html [L]\n"
            "</VirtualHost>\n"
            "<VirtualHost *:8443>\n"
            "    RewriteEngine on\n"
            "    RewriteOptions Inherit\n"
            "</VirtualHost>\n";
        options.files["/usr/kivo/etc/sites-enabled/.keep"] = "";
        return options;
    },
    [](Appliance& appliance) { Upgrade(appliance, "before_service_start", "2176"); }};

// ---------------------------------------------------------------------------------------------
// What must hold, reader by reader

// A value of the file-sharing settings as Samba reads it.
struct SmbValue {
    std::string section;
    std::string parameter;
    std::string value;
};

// A check of one file by one reader.
struct ReaderCheck {
    const Scenario* scenario;
    const char* file;  // appliance path
    enum Kind { Dnsmasq, Testparm, BerkeleyDb, Sqlite, Apache } reader;
    // testparm: values that must read back as given.
    std::vector<SmbValue> values = {};
    // Berkeley DB: whether the file keeps several values per key.
    bool duplicates = false;
};

// What a judge gets: the copy and the appliance it came from (still running).
struct Copy {
    std::string path;
    Appliance& appliance;
    const ScratchDirectory& scratch;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void Expect(Problems& problems, bool holds, const std::string& what, const ReaderRun& run) {
    if (!holds) problems.push_back(what + "\n" + run.Describe());
}

// dnsmasq parses the file as its only configuration and stops.
Problems JudgeDnsmasq(const Copy& copy, const ReaderCheck&) {
    Problems problems;
    const ReaderRun run =
        RunReader({kDnsmasq.path, "--test", "--conf-file=" + copy.path}, copy.scratch.path());
    Expect(problems, run.status == 0 && run.out.empty() && run.err == "dnsmasq: syntax check OK.\n",
           "dnsmasq does not accept the file", run);
    return problems;
}

// testparm reads the file with the server's directories in the scratch directory, so that
// nothing depends on the host's Samba state directories.
std::vector<std::string> TestparmArgs(const Copy& copy) {
    const std::string directory = copy.scratch.path();
    return {kTestparm.path,
            "-s",
            "--option=lock directory=" + directory,
            "--option=state directory=" + directory,
            "--option=cache directory=" + directory,
            "--option=pid directory=" + directory};
}

// Lines testparm writes for every file it accepts; any other line on its error stream is a
// complaint about the file.
bool IsTestparmNotice(const std::string& line, const std::string& copy) {
    return line.empty() || line == "Load smb config files from " + copy ||
           line == "Loaded services file OK." || line.rfind("Weak crypto is ", 0) == 0 ||
           line == "Server role: ROLE_STANDALONE";
}

Problems JudgeTestparm(const Copy& copy, const ReaderCheck& check) {
    Problems problems;
    std::vector<std::string> argv = TestparmArgs(copy);
    argv.push_back(copy.path);
    const ReaderRun run = RunReader(argv, copy.scratch.path());
    Expect(problems, run.status == 0, "testparm does not accept the file", run);
    // A workgroup member's configuration: the server stands alone.
    Expect(problems, run.err.find("\nServer role: ROLE_STANDALONE\n") != std::string::npos,
           "testparm sees another server role", run);
    for (const std::string& line : Lines(run.err)) {
        Expect(problems, IsTestparmNotice(line, copy.path), "testparm complains: " + line, run);
    }
    for (const SmbValue& expected : check.values) {
        std::vector<std::string> query = TestparmArgs(copy);
        query.insert(query.end(), {"--section-name=" + expected.section,
                                   "--parameter-name=" + expected.parameter, copy.path});
        const ReaderRun value = RunReader(query, copy.scratch.path());
        Expect(problems, value.status == 0 && value.out == expected.value + "\n",
               "[" + expected.section + "] " + expected.parameter + " does not read back as \"" +
                   expected.value + "\"",
               value);
    }
    return problems;
}

// apache2 reads the copy as the only site of a configuration of its own (in the scratch
// directory, with the modules the site needs) and shows the configuration it parsed: every
// "RewriteEngine on" is followed by one "RewriteOptions Inherit", in each virtual host.
Problems JudgeApache(const Copy& copy, const ReaderCheck&) {
    Problems problems;
    const std::string modules = "/usr/lib/apache2/modules/";
    const std::string conf = copy.scratch.Write(
        "apache2.conf", "ServerName localhost\nDefaultRuntimeDir " + copy.scratch.path() +
                            "\nPidFile " + copy.scratch.path() + "/apache2.pid\nErrorLog " +
                            copy.scratch.path() + "/error.log\nLoadModule mpm_event_module " +
                            modules + "mod_mpm_event.so\nLoadModule rewrite_module " + modules +
                            "mod_rewrite.so\nLoadModule info_module " + modules +
                            "mod_info.so\nListen 8080\nListen 8443\nInclude " + copy.path + "\n");
    const ReaderRun run =
        RunReader({kApache.path, "-t", "-D", "DUMP_CONFIG", "-f", conf}, copy.scratch.path());
    Expect(problems, run.status == 0 && run.err == "Syntax OK\n",
           "apache2 does not accept the file", run);
    std::vector<std::string> directives;
    for (std::string line : Lines(run.out)) {
        line.erase(0, line.find_first_not_of(" \t"));
        if (!line.empty() && line[0] != '#') directives.push_back(line);
    }
    int engines = 0;
    for (size_t i = 0; i < directives.size(); ++i) {
        if (directives[i] != "RewriteEngine on") continue;
        ++engines;
        Expect(problems, i + 1 < directives.size() && directives[i + 1] == "RewriteOptions Inherit",
               "a RewriteEngine on without RewriteOptions Inherit after it", run);
    }
    Expect(problems,
           engines == 2 && std::count(directives.begin(), directives.end(),
                                      "RewriteOptions Inherit") == engines,
           "apache2 does not read the two hosts with one inheritance each", run);
    return problems;
}

// The bytes of one line of db_dump's printable form: a blank, then printable characters as they
// are, a backslash doubled and any other byte as a backslash and two hex digits.
bool DecodePrintable(const std::string& line, std::string& bytes) {
    if (line.empty() || line[0] != ' ') return false;
    bytes.clear();
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] != '\\') {
            bytes.push_back(line[i]);
        } else if (i + 1 < line.size() && line[i + 1] == '\\') {
            bytes.push_back('\\');
            ++i;
        } else if (i + 2 < line.size() && std::isxdigit(static_cast<unsigned char>(line[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(line[i + 2]))) {
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

struct DumpedFile {
    std::vector<std::string> header;
    std::vector<kivo::test::CacheRecord> records;  // as stored
};

bool ParseDump(const std::string& text, DumpedFile& dumped) {
    const std::vector<std::string> lines = Lines(text);
    size_t i = 0;
    for (; i < lines.size() && lines[i] != "HEADER=END"; ++i) dumped.header.push_back(lines[i]);
    if (i == lines.size()) return false;
    for (++i; i + 1 < lines.size(); i += 2) {
        kivo::test::CacheRecord record;
        if (!DecodePrintable(lines[i], record.key) ||
            !DecodePrintable(lines[i + 1], record.value)) {
            return false;
        }
        dumped.records.push_back(record);
    }
    return i < lines.size() && lines[i] == "DATA=END" && i + 1 == lines.size();
}

std::string Decipher(const std::string& stored) {
    std::string plain(stored.size(), '\0');
    kivo::BufCrypt(kivo::CacheCipherTables(),
                   {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
                   {reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()});
    return plain;
}

std::string BigEndian32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A stored string list's items, one per line; "not a list" when it does not unpack.
std::string ListItems(const std::string& packed) {
    std::unique_ptr<KVLIBSZLIST, decltype(&KVLIBCSzListFree)> list(
        KVLIBCListDBUnpack(reinterpret_cast<const KIVOPACKEDLIST*>(packed.data()),
                           static_cast<int>(packed.size())),
        &KVLIBCSzListFree);
    if (!list) return "not a list";
    std::string items;
    for (int i = 0; i < static_cast<int>(list->nItem); ++i) {
        items += std::string(KVLIBCSzListGet(list.get(), i)) + "\n";
    }
    return items;
}

std::string Printable(const std::string& bytes) {
    std::string text;
    for (const unsigned char c : bytes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
        text += hex;
    }
    return text;
}

// The records the cache writer stored, with their plain values (a list's value as its items).
std::vector<kivo::test::CacheRecord> ExpectedCache(const Copy& copy, bool duplicates) {
    std::vector<kivo::test::CacheRecord> expected;
    for (const auto& record : kivo::test::CacheRecords()) {
        if (!duplicates) {
            std::erase_if(expected, [&](const auto& r) { return r.key == record.key; });
        }
        expected.push_back(record);
    }
    struct stat source {};
    if (stat(copy.appliance.HostPath(kivo::test::kCacheSourceFile).c_str(), &source) != 0) {
        ADD_FAILURE() << "no " << kivo::test::kCacheSourceFile << " in the appliance";
    }
    std::string items;
    for (const auto& item : kivo::test::kCacheListItems) items += item + "\n";
    const std::vector<kivo::test::CacheRecord> bookkeeping = {
        {"#KIVO@DEPRECATED\0"s, BigEndian32(kivo::test::kCacheDeprecatedMark)},
        {"#KIVO@SYNC@TIME\0"s, BigEndian32(kivo::test::kCacheSyncTime)},
        {"#KIVO@SYNC@TIME@/etc/passwd\0"s,
         BigEndian32(static_cast<std::uint32_t>(source.st_mtime))},
        {"#ADMINS\0"s, items},
        {"G\xC3\x84STELISTE\0"s, items},
    };
    expected.insert(expected.end(), bookkeeping.begin(), bookkeeping.end());
    return expected;
}

std::vector<std::string> Rendered(const std::vector<kivo::test::CacheRecord>& records) {
    std::vector<std::string> lines;
    for (const auto& r : records) {
        lines.push_back(Printable(r.key) + " = " + Printable(r.value.substr(0, 64)) + " (" +
                        std::to_string(r.value.size()) + " bytes)");
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

Problems JudgeBerkeleyDb(const Copy& copy, const ReaderCheck& check) {
    Problems problems;
    const ReaderRun verify = RunReader({kDbVerify.path, copy.path}, copy.scratch.path());
    Expect(problems,
           verify.status == 0 &&
               verify.out + verify.err == "BDB5105 Verification of " + copy.path + " succeeded.\n",
           "db5.3_verify does not verify the file", verify);

    const ReaderRun run = RunReader({kDbDump.path, "-p", copy.path}, copy.scratch.path());
    DumpedFile dumped;
    if (run.status != 0 || !ParseDump(run.out, dumped)) {
        problems.push_back("db5.3_dump cannot dump the file\n" + run.Describe());
        return problems;
    }
    const auto header = [&](const std::string& line) {
        return std::find(dumped.header.begin(), dumped.header.end(), line) != dumped.header.end();
    };
    Expect(problems, header("type=btree"), "not a B-tree database", run);
    Expect(problems, header("duplicates=1") == check.duplicates,
           check.duplicates ? "duplicate keys are not allowed" : "duplicate keys are allowed", run);

    // Every key byte for byte; every value enciphered, never in the clear, deciphering to what
    // was stored.
    const std::string raw = kivo::test::ReadHostFile(copy.path);
    std::vector<kivo::test::CacheRecord> plain;
    for (const auto& record : dumped.records) {
        std::string value = Decipher(record.value);
        if (record.value == value) {
            problems.push_back("value of " + Printable(record.key) + " is stored in the clear");
        }
        if (value.size() >= 8 && raw.find(value) != std::string::npos) {
            problems.push_back("the file holds the value of " + Printable(record.key));
        }
        const bool list = record.key == "#ADMINS\0"s || record.key == "G\xC3\x84STELISTE\0"s;
        plain.push_back({record.key, list ? ListItems(value) : value});
    }
    const auto got = Rendered(plain);
    const auto expected = Rendered(ExpectedCache(copy, check.duplicates));
    if (got != expected) {
        std::string text = "the records read back differ\n--- expected:\n";
        for (const auto& line : expected) text += line + "\n";
        text += "--- read back:\n";
        for (const auto& line : got) text += line + "\n";
        problems.push_back(text);
    }
    return problems;
}

// The statements of the converted schema, sorted (the shell lists them in the order of the schema
// table, which carries no meaning).
const std::vector<std::string> kConvertedSchema = {
    "CREATE INDEX date_index ON mail_log_table (date);",
    "CREATE INDEX from_index ON mail_log_table (mail_from);",
    "CREATE INDEX key_index ON config_table(key);",
    "CREATE INDEX message_index ON mail_log_table (message_id);",
    "CREATE INDEX queue_index ON mail_log_table (queue_id);",
    "CREATE INDEX size_index ON mail_log_table (size);",
    "CREATE INDEX status_index ON mail_log_table (status);",
    "CREATE INDEX to_index ON mail_log_table (mail_to);",
    "CREATE TABLE config_table(key TEXT, value TEXT);",
    "CREATE TABLE mail_log_table(message_id TEXT, queue_id TEXT, date INTEGER, mail_from TEXT, "
    "mail_to TEXT, size INTEGER, status INTEGER);",
};

Problems JudgeSqlite(const Copy& copy, const ReaderCheck&) {
    Problems problems;
    const auto shell = [&](const std::string& command) {
        return RunReader({kSqlite.path, "-init", "/dev/null", "-batch", "-bail", "-readonly",
                          copy.path, command},
                         copy.scratch.path());
    };
    const ReaderRun integrity = shell("PRAGMA integrity_check;");
    Expect(problems, integrity.status == 0 && integrity.out == "ok\n" && integrity.err.empty(),
           "the database is not sound", integrity);
    const ReaderRun schema = shell(".schema");
    std::vector<std::string> statements = Lines(schema.out);
    std::sort(statements.begin(), statements.end());
    Expect(problems, schema.status == 0 && statements == kConvertedSchema && schema.err.empty(),
           "the schema is not the converted one", schema);
    return problems;
}

const Reader& ReaderOf(ReaderCheck::Kind kind) {
    switch (kind) {
        case ReaderCheck::Dnsmasq:
            return kDnsmasq;
        case ReaderCheck::Testparm:
            return kTestparm;
        case ReaderCheck::BerkeleyDb:
            return kDbDump;
        case ReaderCheck::Apache:
            return kApache;
        case ReaderCheck::Sqlite:
            break;
    }
    return kSqlite;
}

Problems Judge(const Copy& copy, const ReaderCheck& check) {
    std::vector<const Reader*> readers = {&ReaderOf(check.reader)};
    if (check.reader == ReaderCheck::BerkeleyDb) readers.push_back(&kDbVerify);
    for (const Reader* reader : readers) {
        if (std::string missing = kivo::test::MissingReader(*reader); !missing.empty()) {
            return {missing};
        }
    }
    switch (check.reader) {
        case ReaderCheck::Dnsmasq:
            return JudgeDnsmasq(copy, check);
        case ReaderCheck::Testparm:
            return JudgeTestparm(copy, check);
        case ReaderCheck::BerkeleyDb:
            return JudgeBerkeleyDb(copy, check);
        case ReaderCheck::Apache:
            return JudgeApache(copy, check);
        case ReaderCheck::Sqlite:
            break;
    }
    return JudgeSqlite(copy, check);
}

// Runs the check's scenario, takes the file out of the appliance, changes the copy with `spoil`
// (if given) and judges it.
Problems RunCheck(const ReaderCheck& check,
                  const std::function<void(const std::string& path)>& spoil = {}) {
    Appliance appliance(check.scenario->options());
    check.scenario->run(appliance);
    if (!appliance.Exists(check.file)) return {std::string(check.file) + " was not written"};
    const ScratchDirectory scratch;
    std::string name = check.file;
    name = name.substr(name.rfind('/') + 1);
    const std::string copy = scratch.Write(name, appliance.ReadFile(check.file));
    if (spoil) spoil(copy);
    return Judge({copy, appliance, scratch}, check);
}

// ---------------------------------------------------------------------------------------------
// The checks

const std::vector<SmbValue> kLeftDomain = {
    {"global", "security", "USER"},
    {"global", "workgroup", "WORKGROUP"},
    {"global", "realm", ""},
    {"global", "password server", "*"},
    {"global", "server string", "KivoNAS"},
    {"global", "unix charset", "UTF-8"},
    {"global", "load printers", "No"},
    {"global", "valid users", "\"@domain users\""},
    {"music", "path", "/volume1/music"},
    {"music", "comment", "Music library"},
    {"music", "read only", "No"},
    {"homes", "valid users", "%S"},
};

std::vector<SmbValue> With(std::vector<SmbValue> values, const SmbValue& more) {
    values.push_back(more);
    return values;
}

const std::vector<ReaderCheck>& Checks() {
    static const std::vector<ReaderCheck> checks = {
        {&kGuest192, kGuestConf, ReaderCheck::Dnsmasq},
        {&kGuest10, kGuestConf, ReaderCheck::Dnsmasq},
        {&kGuest30, kGuestConf, ReaderCheck::Dnsmasq},
        {&kGuestTwoServers, kGuestConf, ReaderCheck::Dnsmasq},
        {&kCeilingRemoved,
         kSmbConf,
         ReaderCheck::Testparm,
         {{"global", "server max protocol", "SMB3"},
          {"global", "security", "USER"},
          {"global", "workgroup", "WORKGROUP"},
          {"global", "server string", "KivoNAS"},
          {"music", "path", "/volume1/music"},
          {"photo", "read only", "No"}}},
        {&kCeilingRemoved,
         kDefaultSmbConf,
         ReaderCheck::Testparm,
         {{"global", "server max protocol", "SMB3"},
          {"global", "security", "USER"},
          {"global", "server string", "KivoNAS"}}},
        // Leaving the domain leaves the protocol ceiling; the step after it removes it.
        {&kDomainLeft, kSmbConf, ReaderCheck::Testparm,
         With(kLeftDomain, {"global", "server max protocol", "SMB2"})},
        {&kBooted, kSmbConf, ReaderCheck::Testparm,
         With(kLeftDomain, {"global", "server max protocol", "SMB3"})},
        {&kBooted,
         kDefaultSmbConf,
         ReaderCheck::Testparm,
         {{"global", "server max protocol", "SMB3"},
          {"global", "security", "USER"},
          {"global", "server string", "KivoNAS"},
          {"global", "unix charset", "UTF-8"}}},
        {&kLookupCaches, kUserCache, ReaderCheck::BerkeleyDb, {}, false},
        {&kLookupCaches, kGroupCache, ReaderCheck::BerkeleyDb, {}, true},
        {&kMailLogConverted, kMailLog, ReaderCheck::Sqlite},
        {&kAltPortInherits, kAltPortSite, ReaderCheck::Apache},
    };
    return checks;
}

// The check of the file that the scenario writes.
const ReaderCheck& CheckOf(const Scenario& scenario, const char* file) {
    const auto& checks = Checks();
    const auto found = std::find_if(checks.begin(), checks.end(), [&](const ReaderCheck& check) {
        return check.scenario == &scenario && std::string(check.file) == file;
    });
    if (found == checks.end()) std::abort();
    return *found;
}

std::string Describe(const ReaderCheck& check) {
    std::string readers = ReaderOf(check.reader).path;
    if (check.reader == ReaderCheck::BerkeleyDb) readers = kDbVerify.path + (", " + readers);
    return std::string(check.file) + " (" + check.scenario->name + ") through " + readers;
}

TEST(Readers, AcceptWhatTheProgramsWrite) {
    std::printf(
        "readers: %s | %s | %s | %s | %s\n", kivo::test::ReaderVersion(kDnsmasq).c_str(),
        kivo::test::ReaderVersion(kTestparm).c_str(), kivo::test::ReaderVersion(kDbVerify).c_str(),
        kivo::test::ReaderVersion(kSqlite).c_str(), kivo::test::ReaderVersion(kApache).c_str());
    for (const ReaderCheck& check : Checks()) {
        SCOPED_TRACE(Describe(check));
        const Problems problems = RunCheck(check);
        for (const auto& problem : problems) ADD_FAILURE() << problem;
        std::printf("%s: %s\n", Describe(check).c_str(),
                    problems.empty() ? "accepted" : "REJECTED");
    }
}

// Each judge finds a fault when there is one: the copy of a file the programs wrote, spoiled in a
// way its reader must notice.
TEST(Readers, NoticeASpoiledCopy) {
    const auto append = [](const std::string& text) {
        return [text](const std::string& path) {
            FILE* file = std::fopen(path.c_str(), "ab");
            ASSERT_NE(file, nullptr);
            std::fputs(text.c_str(), file);
            std::fclose(file);
        };
    };
    const auto replace = [](const std::string& from, const std::string& to) {
        return [from, to](const std::string& path) {
            std::string content = kivo::test::ReadHostFile(path);
            const size_t at = content.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            content.replace(at, from.size(), to);
            FILE* file = std::fopen(path.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            std::fwrite(content.data(), 1, content.size(), file);
            std::fclose(file);
        };
    };
    // The first byte of the user's stored value, in the file.
    const auto flipStoredByte = [](const std::string& path) {
        std::string content = kivo::test::ReadHostFile(path);
        std::string stored = kivo::test::CacheRecords()[0].value;
        kivo::BufCrypt(kivo::CacheCipherTables(),
                       {reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()},
                       {reinterpret_cast<std::uint8_t*>(stored.data()), stored.size()});
        const size_t at = content.find(stored);
        ASSERT_NE(at, std::string::npos);
        content[at] = static_cast<char>(content[at] ^ 0x01);
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    };
    const auto truncateTo = [](size_t size) {
        return [size](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), size), 0); };
    };
    const auto sql = [](const std::string& statements) {
        return [statements](const std::string& path) { kivo::test::SqlExec(path, statements); };
    };
    const ReaderCheck& guest = CheckOf(kGuest192, kGuestConf);
    const ReaderCheck& smb = CheckOf(kBooted, kSmbConf);
    const ReaderCheck& userCache = CheckOf(kLookupCaches, kUserCache);
    const ReaderCheck& mailLog = CheckOf(kMailLogConverted, kMailLog);
    const ReaderCheck& site = CheckOf(kAltPortInherits, kAltPortSite);
    const struct {
        const char* name;
        const ReaderCheck& check;
        std::function<void(const std::string&)> spoil;
        const char* finding;
    } cases[] = {
        {"a router that is no address", guest,
         replace("option:router,192.168.11.1", "option:router,192.168.11.300"),
         "dnsmasq: bad IPv4 address at line 3"},
        {"a range across two networks", guest, replace("192.168.11.254", "192.168.12.254"),
         "inconsistent DHCP range"},
        {"an unknown parameter", smb, append("\tmax protocoll=SMB2\n"),
         "testparm complains: Unknown parameter encountered: \"max protocoll\""},
        {"still an ads member", smb, replace("security=user", "security=ads"),
         "testparm does not accept the file"},
        {"a value that changed", smb, replace("KivoNAS", "KivoNAS2"),
         "[global] server string does not read back as \"KivoNAS\""},
        {"a file cut short", userCache, truncateTo(4096 + 2048),
         "db5.3_verify does not verify the file"},
        {"a stored byte changed", userCache, flipStoredByte, "the records read back differ"},
        {"a damaged page", mailLog, truncateTo(3000), "the database is not sound"},
        {"an index missing", mailLog, sql("DROP INDEX size_index;"),
         "the schema is not the converted one"},
        {"an option misspelt", site, replace("RewriteOptions Inherit", "RewriteOptions Inhert"),
         "apache2 does not accept the file"},
        {"an inheritance lost", site, replace("RewriteOptions Inherit\n", ""),
         "a RewriteEngine on without RewriteOptions Inherit after it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string findings;
        for (const auto& problem : RunCheck(c.check, c.spoil)) findings += problem + "\n";
        EXPECT_THAT(findings, HasSubstr(c.finding));
    }
}

}  // namespace
