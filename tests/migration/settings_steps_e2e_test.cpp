// The system-settings and credential steps as the boot scripts run them: the real updater with
// -c <event> -p <version file> in the simulated appliance, judged by the appliance's files and
// the captured system log.
//
// Other step groups share the events and builds used here; the assertions look at what these
// steps own (their files, keys and log lines, their rows in the trail), and at the exit status
// where one of these steps decides it (a failure).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/base64.h"
#include "corelib/byte_cipher.h"
#include "sim/appliance.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// These are paths inside the simulated appliance, not on the host. Release places the updater
// under kUpdater and Upgrade starts it from there, so both must use the same constant; the same
// holds for the version file that Upgrade writes and then passes with -p.
constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kPreviousVersion[] = "/tmp/previous.VERSION";
constexpr char kSettings[] = "/etc/kivoinfo.conf";
constexpr char kDefaults[] = "/etc.defaults/kivoinfo.conf";
constexpr char kSmsConf[] = "/usr/kivo/etc/kivosms.conf";
constexpr char kSmbConf[] = "/usr/kivo/etc/smb.conf";
constexpr char kNsswitch[] = "/etc/nsswitch.conf";
constexpr char kNsswitchDefaults[] = "/etc.defaults/nsswitch.conf";

// The event selects which steps a test reaches: the configured flag and the domain steps run
// before space assembly, the LAN port step before network start, and the deep-sleep, password and
// name-service steps before service start.
constexpr char kSpaceAssemble[] = "before_space_assemble";
constexpr char kNetworkStart[] = "before_network_start";
constexpr char kServiceStart[] = "before_service_start";

// An error record as the log shows it.
const std::string kRecord = "\\[0x[0-9A-F]{4} [a-z_]+:[0-9]+\\]";

// Reads a file of the machine that runs the tests, byte for byte because zone files are binary. A
// file that cannot be opened gives an empty string, not an error.
std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// An appliance of the model in the fixtures with these settings, where the rows that run at
// every build find what they need (a zone to apply, a [global] section in both smb.conf files).
ApplianceOptions Release(const std::string& settings,
                         const std::string& defaults = "unique=\"kivo_ppc_nas4200\"\n") {
    ApplianceOptions options;
    options.programs[kUpdater] = kivo::sim::UpdaterProgram();
    // The timezone line always comes first, so tests that compare the whole settings file have to
    // start their expected text with it.
    options.files[kSettings] = "timezone=\"UTC\"\n" + settings;
    // The argument replaces the factory settings as a whole. A case that passes its own defaults
    // therefore has no "unique" key unless it writes one itself.
    options.files[kDefaults] = defaults;
    options.files["/usr/share/zoneinfo/Timezone/UTC"] = HostFile("/usr/share/zoneinfo/UTC");
    options.files["/usr/share/zoneinfo/Timezone/tzlist"] = "UTC=\"UTC0\"\n";
    options.files["/etc/localtime"] = HostFile("/usr/share/zoneinfo/UTC");
    options.files["/etc/sysconfig/clock"] = "ZONE=Timezone/UTC\nUTC=false\nARC=false\n";
    // security=user makes this a workgroup member, so the domain step finds nothing to leave
    // unless a test puts in an smb.conf of its own.
    const std::string smb = "[global]\n\tworkgroup=WORKGROUP\n\tsecurity=user\n";
    options.files[kSmbConf] = smb;
    options.files["/usr/kivo/etc.defaults/smb.conf"] = smb;
    return options;
}

// Runs the configuration upgrade for an event after the given previous build. Every run blocks
// the kernel time-zone call, which is host-wide state.
RunResult Upgrade(Appliance& appliance, const std::string& event, const std::string& build,
                  const std::vector<std::string>& tracer = {}) {
    // The build written here decides which keyed rows run: as the expected trails show, a row runs
    // when its build is not below the previous one. After 2205 the rows 2205, 2205 and 3157 run,
    // after 3157 the row 3157 still does, and 4000 lies above them all, leaving just the steps
    // that run at every build.
    appliance.WriteFile(kPreviousVersion, "buildnumber=\"" + build + "\"\n");
    std::vector<std::string> argv = {"/.sim/bin/seccomp-errno",        "--errno", "EPERM", "--nr",
                                     std::to_string(SYS_settimeofday), "--"};
    // Tracer words go after the "--" and before the updater, so the wrapper starts the tracer and
    // the tracer starts the updater. With no tracer the wrapper starts the updater directly.
    argv.insert(argv.end(), tracer.begin(), tracer.end());
    for (const std::string& word : {std::string(kUpdater), std::string("-c"), event,
                                    std::string("-p"), std::string(kPreviousVersion)}) {
        argv.push_back(word);
    }
    return appliance.Run(argv);
}

// Joins the captured log into one text, one entry per line, to be appended to failure messages.
std::string Dump(Appliance& appliance) {
    std::string text;
    for (const auto& line : appliance.LogLines()) text += line.text + "\n";
    return text;
}

// The messages of one module, without their "<module>:<line> " prefix, in order.
std::vector<std::string> Messages(Appliance& appliance, const std::string& module) {
    std::vector<std::string> messages;
    for (const auto& line : appliance.LogLines()) {
        // rfind with position 0 can match at the start of the line and nowhere else, so this is a
        // prefix test. The colon keeps a module whose name merely begins with the wanted one from
        // matching.
        if (line.text.rfind(module + ":", 0) != 0) continue;
        const size_t blank = line.text.find(' ');
        // "settings_steps:120 Some text" gives "Some text". A line with no blank gives an empty
        // message and is not dropped, so an exact list comparison still notices it. The log grows
        // over several runs in one appliance, and so does this list.
        messages.push_back(blank == std::string::npos ? "" : line.text.substr(blank + 1));
    }
    return messages;
}

// The rows of these steps that ran (their builds, in log order).
std::vector<std::string> Trail(Appliance& appliance) {
    // Build 2205 stands for two rows, which is why a full trail shows it twice in a row. The trail
    // is made from log lines, so its order is the order of execution.
    static const std::set<std::string> kRows = {"2178", "2205", "3157"};
    std::vector<std::string> trail;
    const std::string keyed = " update config for version: ";
    for (const auto& line : appliance.LogLines()) {
        const size_t at = line.text.find(keyed);
        // A line reporting a failure can hold the same words; it is skipped so that it does not
        // count as a row that ran.
        if (at == std::string::npos || line.text.find("failed to") != std::string::npos) continue;
        const std::string build = line.text.substr(at + keyed.size());
        // The whole rest of the line has to equal one of the builds, so rows of other step groups
        // and lines with anything after the number are left out.
        if (kRows.count(build) != 0) trail.push_back(build);
    }
    return trail;
}

// The keys of a key="value" file.
std::map<std::string, std::string> Keys(const std::string& content) {
    std::map<std::string, std::string> keys;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
        // The split is at the first equals sign, so a value may hold more of them: eventpass="a
        // b=c"d" gives the key eventpass and the value a b=c"d. Section headers have no equals
        // sign and are skipped, which means keys of different sections land in one map.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string value = line.substr(equals + 1);
        // One quote is taken off each end and quotes inside stay. The size check keeps a value
        // that is a single quote character from being treated as a quoted pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // A key that occurs twice ends up with its last value.
        keys[line.substr(0, equals)] = value;
    }
    return keys;
}

// Reads the file anew on each call. A missing key gives nullopt, which tests can tell apart from a
// key with an empty value.
std::optional<std::string> Key(Appliance& appliance, const std::string& file,
                               const std::string& key) {
    const auto keys = Keys(appliance.ReadFile(file));
    const auto found = keys.find(key);
    if (found == keys.end()) return std::nullopt;
    return found->second;
}

// The result is the raw output of stat, newline included, so it is good for comparing with another
// call but not for use as a number. A file replaced by a freshly written copy gets another inode
// even when its content is the same.
std::string Inode(Appliance& appliance, const std::string& path) {
    return appliance.Run({"/bin/stat", "-c", "%i", path}).out;
}

// The password a stored value deciphers to (every decoded byte).
std::optional<std::string> Decipher(const std::string& stored) {
    const auto decoded = kivo::Base64Decode(stored);
    if (!decoded) return std::nullopt;
    // The output is as long as the decoded input and is not cut at a zero byte, so stray bytes
    // after the password make a comparison fail. The same KIVOBufCrypt call serves both
    // directions: OldForm enciphers with it, and here it deciphers.
    std::string plain(decoded->size(), '\0');
    if (KIVOBufCrypt(decoded->data(), static_cast<int>(decoded->size()), plain.data(),
                     static_cast<int>(plain.size())) < 0) {
        return std::nullopt;
    }
    return plain;
}

// Builds the expected stored value with the library's own function. The password goes in as a C
// string, so it must not hold a NUL byte.
std::string CurrentForm(const std::string& password) {
    // Base64 turns each started group of three bytes into four characters, plus one for the
    // closing zero. "secret" has 6 bytes: (6 + 2) / 3 is 2, times 4 is 8, plus 1 makes 9.
    std::vector<char> out((password.size() + 2) / 3 * 4 + 1);
    EXPECT_NE(KVLIBCryptSzEncrypt(password.c_str(), out.data(), static_cast<int>(out.size())),
              nullptr);
    return out.data();
}

// The form earlier releases stored: the cipher output up to its first zero byte.
std::string OldForm(const std::string& password) {
    std::string enciphered(password.size(), '\0');
    KIVOBufCrypt(password.data(), static_cast<int>(password.size()), enciphered.data(),
                 static_cast<int>(enciphered.size()));
    // Without a zero byte find gives npos and substr keeps the whole output. With one, the rest of
    // the password is lost for good, so a test that expects the password back needs one whose
    // cipher output has no zero, as it does with "sms-secret".
    return kivo::Base64Encode(enciphered.substr(0, enciphered.find('\0')));
}

// A printable password whose cipher output holds a zero byte in its middle.
std::string PasswordWithZeroInItsCipher() {
    // Tries one printable character after a growing run of 'p' until the cipher turns that
    // character into zero. At least one 'p' stands before it and "word" after it, so the zero is
    // neither the first nor the last byte, and a conversion that stops there would visibly lose
    // the end.
    for (size_t position = 1; position < 64; ++position) {
        for (int c = '!'; c <= '~'; ++c) {
            const std::string text = std::string(position, 'p') + static_cast<char>(c) + "word";
            std::string enciphered(text.size(), '\0');
            KIVOBufCrypt(text.data(), static_cast<int>(text.size()), enciphered.data(),
                         static_cast<int>(enciphered.size()));
            if (enciphered[position] == '\0') return text;
        }
    }
    // An empty result means the search found nothing. Callers assert that it is not empty, since
    // otherwise they would go on with an empty password and test something else.
    return {};
}

// ---------------------------------------------------------------------------------------------
// Boot-event steps of the settings file.

TEST(SettingsSteps, ConfiguredBecomesNoUnlessAnInstallationMarkerExists) {
    // Either marker file alone is enough to keep the flag, and its content does not matter, as the
    // empty files show. The name has to belong to a file: a directory called /.WEBINST_OK leaves
    // the step to write as if nothing were there.
    const struct {
        const char* name;
        std::map<std::string, std::string> files;
        bool markerDirectory;
        bool written;
    } cases[] = {
        {"no marker", {}, false, true},
        {"web installation", {{"/.WEBINST_OK", ""}}, false, false},
        {"installation by the assistant", {{"/.GRINST_OK", ""}}, false, false},
        {"both", {{"/.WEBINST_OK", ""}, {"/.GRINST_OK", ""}}, false, false},
        {"a directory is no marker", {}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = Release("hostname=\"KivoNAS\"\nconfigured=\"yes\"\n");
        for (const auto& [path, content] : c.files) options.files[path] = content;
        Appliance appliance(options);
        // The files map carries paths with contents, so the directory is made in the running
        // appliance. This must come before Upgrade, which is when the step looks for the marker.
        if (c.markerDirectory) appliance.MakeDirectories("/.WEBINST_OK");
        const std::string before = appliance.ReadFile(kSettings);

        const RunResult result = Upgrade(appliance, kSpaceAssemble, "4000");
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        const std::vector<std::string> messages = Messages(appliance, "settings_steps");
        if (c.written) {
            // The whole file is compared, so the test also shows that the flag is changed in its
            // place and that the neighbouring lines are kept.
            EXPECT_EQ(appliance.ReadFile(kSettings),
                      "timezone=\"UTC\"\nhostname=\"KivoNAS\"\nconfigured=\"no\"\n");
            EXPECT_THAT(messages, Contains("[MigrateSetConfigureToNo] Success to set 'configured' "
                                           "of /etc/kivoinfo.conf to no"));
        } else {
            EXPECT_EQ(appliance.ReadFile(kSettings), before);
            EXPECT_THAT(messages, Not(Contains(HasSubstr("MigrateSetConfigureToNo"))));
        }
    }
}

// A directory in place of the settings file makes the write fail. It shows that this failure is
// passed on to the exit status and is not just logged.
TEST(SettingsSteps, AConfiguredFlagThatCannotBeWrittenFailsTheRun) {
    ApplianceOptions options = Release("");
    options.files.erase(kSettings);
    Appliance appliance(options);
    // Taking the entry out of the options does not by itself guarantee a free path in the
    // appliance, so whatever lies there is removed before the directory is made under the same
    // name.
    appliance.Remove(kSettings);
    appliance.MakeDirectories(kSettings);
    const RunResult result = Upgrade(appliance, kSpaceAssemble, "4000");
    EXPECT_EQ(result.status, 255) << result.Describe();
    EXPECT_THAT(Messages(appliance, "settings_steps"),
                Contains("[MigrateSetConfigureToNo] Failed to set 'configured' of "
                         "/etc/kivoinfo.conf to no"))
        << Dump(appliance);
}

// The local value 1 differs from the factory value 2, so a copy that did not happen cannot pass
// unnoticed. A factory value that is absent or has 40 digits counts as a failure, and the local
// value then stays.
TEST(SettingsSteps, MaxLanPortComesFromTheFactorySettings) {
    const std::string settings = "hostname=\"KivoNAS\"\nmaxlanport=\"1\"\n";
    const struct {
        const char* name;
        std::string defaults;
        std::optional<std::string> copied;  // none: the step fails
    } cases[] = {
        {"two ports", "maxlanport=\"2\"\n", "2"},
        {"absent", "unique=\"kivo_ppc_nas4200\"\n", std::nullopt},
        {"too long to read", "maxlanport=\"" + std::string(40, '9') + "\"\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(Release(settings, c.defaults));
        const std::string before = appliance.ReadFile(kSettings);
        const RunResult result = Upgrade(appliance, kNetworkStart, "4000");
        const std::vector<std::string> messages = Messages(appliance, "settings_steps");
        // The exit status is checked in the failing cases alone, because in the successful one
        // another step group at this event may decide it.
        if (c.copied) {
            EXPECT_EQ(appliance.ReadFile(kSettings),
                      "timezone=\"UTC\"\nhostname=\"KivoNAS\"\nmaxlanport=\"" + *c.copied + "\"\n");
            EXPECT_THAT(messages, ElementsAre("[MigrateCheckInfoMaxLanPort] Success !"));
        } else {
            EXPECT_EQ(result.status, 255) << result.Describe();
            EXPECT_EQ(appliance.ReadFile(kSettings), before);
            // The step logs twice on failure: first the cause with its error record, then its own
            // verdict. ElementsAre fixes both the number and the order, so an additional message
            // from this module would fail the test.
            EXPECT_THAT(messages,
                        ElementsAre(MatchesRegex("\\[MigrateCheckInfoMaxLanPort\\] failed to get "
                                                 "maxlanport from /etc.defaults/kivoinfo.conf "
                                                 "errno=" +
                                                 kRecord),
                                    "[MigrateCheckInfoMaxLanPort] Failed !"))
                << Dump(appliance);
        }
    }
}

// What counts is whether the factory file has sata_deep_sleep_en, not its value: "no" and even a
// value too long to read keep the local settings. If the key is absent, both local keys go,
// including satadeepsleeptimer, which has no check of its own.
TEST(SettingsSteps, DeepSleepKeysGoWhenTheFactorySettingsHaveNone) {
    const std::string sleeping =
        "hostname=\"KivoNAS\"\nsata_deep_sleep_en=\"yes\"\nsatadeepsleeptimer=\"20\"\n";
    const struct {
        const char* name;
        std::string defaults;
        std::string settings;
        bool removed;
    } cases[] = {
        {"factory keeps the key", "sata_deep_sleep_en=\"yes\"\n", sleeping, false},
        {"factory key off", "sata_deep_sleep_en=\"no\"\n", sleeping, false},
        {"factory value too long to read", "sata_deep_sleep_en=\"enabled!\"\n", sleeping, false},
        {"factory without the key", "unique=\"x\"\n", sleeping, true},
        {"neither has the keys", "unique=\"x\"\n", "hostname=\"KivoNAS\"\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(Release(c.settings, c.defaults));
        const std::string before = appliance.ReadFile(kSettings);
        (void)Upgrade(appliance, kServiceStart, "4000");
        // When neither file has the keys, the expected text equals the file as it was, so removing
        // keys that are not there must succeed and change nothing.
        EXPECT_EQ(appliance.ReadFile(kSettings),
                  c.removed ? "timezone=\"UTC\"\nhostname=\"KivoNAS\"\n" : before);
        // The step writes no message in any of these cases, so the file content is the evidence
        // for what it did.
        EXPECT_THAT(Messages(appliance, "settings_steps"), IsEmpty()) << Dump(appliance);
    }
}

// ---------------------------------------------------------------------------------------------
// Domain membership.

const std::string kAdsMember =
    "# file service configuration\n"
    "[global]\n"
    "\tworkgroup=CORP\n"
    "\trealm=CORP.EXAMPLE.COM\n"
    "\tsecurity=ads\n"
    "\tpassword server=dc1.corp.example.com\n"
    "\tserver string=KivoNAS\n"
    "[homes]\n"
    "\tpath=/volume1/homes\n";

// The domain is left when two things hold: the factory settings do not say supportdomain="yes",
// with an absent key counting as no, and smb.conf has security set to ads or domain. The second
// case writes "security = DOMAIN", so blanks around the equals sign and upper case have to be
// accepted.
TEST(SettingsSteps, AModelWithoutDomainSupportLeavesTheDomain) {
    const struct {
        const char* name;
        std::string defaults;
        std::optional<std::string> smb;  // none: no smb.conf
        bool leaves;
        std::string logLine;  // the step's first message
    } cases[] = {
        {"ads member, no support", "supportdomain=\"no\"\n", kAdsMember, true,
         "[MigrateCheckDomainConf] Success to removing config of domain"},
        {"domain member, key absent", "unique=\"x\"\n",
         "[global]\n\tworkgroup=CORP\n\tsecurity = DOMAIN\n", true,
         "[MigrateCheckDomainConf] Success to removing config of domain"},
        {"ads member, supported", "supportdomain=\"yes\"\n", kAdsMember, false,
         "[MigrateCheckDomainConf] Skip removing domain config (is_support: 1, is_enabled: 1)"},
        {"workgroup member", "supportdomain=\"no\"\n", "[global]\n\tsecurity=user\n", false,
         "[MigrateCheckDomainConf] Skip removing domain config (is_support: 0, is_enabled: 0)"},
        {"no security key", "supportdomain=\"no\"\n", "[global]\n\tworkgroup=CORP\n", false,
         "[MigrateCheckDomainConf] Skip removing domain config (is_support: 0, is_enabled: 0)"},
        {"no smb.conf", "supportdomain=\"no\"\n", std::nullopt, false,
         "Failed to WINIQuery1.[0x0900 section_file:"},
        {"no [global] section", "supportdomain=\"no\"\n", "[homes]\n\tpath=/volume1/homes\n", false,
         "Failed to WINIQuery1.[0x2200 domain_membership:"},
    };
    const std::string settings =
        "hostname=\"KivoNAS\"\ndomainjoined=\"yes\"\nenableduserhome=\"yes\"\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = Release(settings, c.defaults);
        // Without the marker the configured step would add its own message under the same module
        // name, and the check of the first message below could meet the wrong step.
        options.files["/.WEBINST_OK"] = "";  // keeps the configured flag out of the picture
        if (c.smb) options.files[kSmbConf] = *c.smb;
        Appliance appliance(options);
        if (!c.smb) appliance.Remove(kSmbConf);  // the simulated appliance ships one
        const RunResult result = Upgrade(appliance, kSpaceAssemble, "4000");
        // An smb.conf that is missing or has no [global] section is logged as a failed query, yet
        // the run still ends with 0. Failing to leave the domain, in contrast, ends it with 255,
        // as the lock test shows.
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        const std::vector<std::string> messages = Messages(appliance, "settings_steps");
        ASSERT_FALSE(messages.empty()) << Dump(appliance);
        EXPECT_THAT(messages.front(), HasSubstr(c.logLine));
        if (c.leaves) {
            EXPECT_EQ(Key(appliance, kSettings, "domainjoined"), "no");
            EXPECT_EQ(Key(appliance, kSettings, "enableduserhome"), "no");
            const std::string smb = appliance.ReadFile(kSmbConf);
            // Leaving resets security and workgroup to fixed values and drops the keys that make
            // sense for a domain alone. The blanks in "security = DOMAIN" are gone afterwards
            // because the line is written anew.
            EXPECT_THAT(smb, AllOf(HasSubstr("\tsecurity=user\n"),
                                   HasSubstr("\tworkgroup=WorkGroup\n"), Not(HasSubstr("realm")),
                                   Not(HasSubstr("password server"))));
            // With the longer file there is more to lose, so this also checks that the leading
            // comment, an unrelated key of [global] and the section after it survive. An absent
            // optional compares unequal to the string, so the comparison needs no separate check.
            if (c.smb == kAdsMember) {
                EXPECT_THAT(smb, AllOf(::testing::StartsWith("# file service configuration\n"
                                                             "[global]\n"),
                                       HasSubstr("\tserver string=KivoNAS\n"),
                                       ::testing::EndsWith("[homes]\n\tpath=/volume1/homes\n")));
            }
            // A second boot finds a workgroup member.
            const RunResult again = Upgrade(appliance, kSpaceAssemble, "4000");
            EXPECT_EQ(again.status, 0);
            // The log now holds the messages of both runs, so the last one belongs to the second.
            // It reports is_enabled: 0 because the first run wrote security=user.
            EXPECT_THAT(Messages(appliance, "settings_steps").back(), HasSubstr("is_enabled: 0)"));
        } else {
            // A skipped or failed query must not touch either file, so domainjoined stays "yes"
            // here even when smb.conf says the machine is no domain member.
            EXPECT_EQ(appliance.ReadFile(kSettings), options.files[kSettings]);
            if (c.smb) {
                EXPECT_EQ(appliance.ReadFile(kSmbConf), *c.smb);
            }
        }
    }
}

// Another process holds the file-service lock for the whole run. The step has to give up with a
// lock error and must not have changed either file by then, so the lock has to be taken before the
// first write.
TEST(SettingsSteps, LeavingTheDomainWaitsForTheFileServiceLockAndFailsWithoutIt) {
    ApplianceOptions options =
        Release("domainjoined=\"yes\"\nenableduserhome=\"yes\"\n", "supportdomain=\"no\"\n");
    options.files["/.WEBINST_OK"] = "";
    options.files[kSmbConf] = kAdsMember;
    options.programs["/usr/bin/flock"] = "/usr/bin/flock";
    Appliance appliance(options);
    // The holder sleeps for 120 seconds, which has to outlast both the polling below and the
    // updater's wait. If it ended earlier, the updater would get the lock and leave the domain.
    appliance.Spawn({"/usr/bin/flock", "/tmp/lock/lock_smb", "/bin/sleep", "120"});
    const std::vector<std::string> tryLock = {"/usr/bin/flock", "-n", "/tmp/lock/lock_smb",
                                              "/bin/true"};
    bool held = false;
    // Spawn may return before the holder has the lock, so the test polls until a non-blocking
    // attempt is refused. An attempt that succeeds frees the lock again as soon as /bin/true ends.
    // The pauses add up to at most 1000 times 20 ms, or 20 seconds.
    for (int i = 0; i < 1000 && !held; ++i) {
        held = appliance.Run(tryLock).status != 0;
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(held) << "the other holder never took lock_smb";
    const std::string settingsBefore = appliance.ReadFile(kSettings);

    const RunResult result = Upgrade(appliance, kSpaceAssemble, "4000");
    EXPECT_EQ(result.status, 255) << result.Describe();
    EXPECT_THAT(Messages(appliance, "settings_steps"),
                ElementsAre(MatchesRegex("Failed to clear domain info, errno=\\[0x0400 "
                                         "file_lock:[0-9]+\\]"),
                            "[MigrateCheckDomainConf] Failed to removing config of domain"))
        << Dump(appliance);
    EXPECT_EQ(appliance.ReadFile(kSmbConf), kAdsMember);
    EXPECT_EQ(appliance.ReadFile(kSettings), settingsBefore);
}

// ---------------------------------------------------------------------------------------------
// Stored passwords.

std::string SmsConf(const std::string& passwd) {
    // The password is put between the quotes as it is, without escaping, so a test can also pass
    // text that is not valid Base64 or holds a NUL byte.
    return "[kivosms]\nprovider=\"clickatell\"\nuser=\"kivo\"\npasswd=\"" + passwd + "\"\n";
}

// Starts with a plain eventpass and an SMS password in the old form. Row 2178 begins the chain and
// the later rows must not spoil its result, so the end state is checked for the current form and
// for the exact password behind it.
TEST(SettingsSteps, TheEventPasswordChainRunsWholeInOneUpgrade) {
    const std::string tricky = PasswordWithZeroInItsCipher();
    ASSERT_FALSE(tricky.empty());
    // The passwords aim at different edges: blanks, an equals sign and a quote for the file
    // parser, bytes above 0x7f, a zero in the cipher output, and length. 3069 bytes become 3069 /
    // 3 * 4 = 4092 Base64 characters, the longest encoding below 4096.
    for (const std::string& password : {std::string("secret"), std::string("a b=c\"d"),
                                        std::string("\xff\xfe\x80 caf\xc3\xa9"), tricky,
                                        std::string(3069, 'L')}) {
        // Just the first twelve characters are traced, so a failure with the longest password does
        // not flood the output.
        SCOPED_TRACE(password.substr(0, 12));
        ApplianceOptions options =
            Release("hostname=\"KivoNAS\"\neventpass=\"" + password + "\"\nmailto=\"a@b\"\n");
        options.files[kSmsConf] = SmsConf(OldForm("sms-secret"));
        Appliance appliance(options);
        (void)Upgrade(appliance, kServiceStart, "2178");

        EXPECT_THAT(Trail(appliance), ElementsAre("2178", "2205", "2205", "3157"));
        EXPECT_THAT(Messages(appliance, "settings_steps"), IsEmpty()) << Dump(appliance);
        const auto keys = Keys(appliance.ReadFile(kSettings));
        // The plain text must be gone once the enciphered value exists; leaving both would keep
        // the password readable in the settings file.
        EXPECT_EQ(keys.count("eventpass"), 0u);
        EXPECT_EQ(keys.at("mailto"), "a@b");
        ASSERT_EQ(keys.count("eventpasscrypted"), 1u);
        EXPECT_EQ(keys.at("eventpasscrypted"), CurrentForm(password));
        EXPECT_EQ(Decipher(keys.at("eventpasscrypted")), password);
        EXPECT_EQ(Decipher(*Key(appliance, kSmsConf, "passwd")), "sms-secret");
    }
}

// A second run of the re-encoding steps finds the current form and leaves the files as they
// were, down to the inode (they are not even rewritten).
TEST(SettingsSteps, ASecondRunLeavesTheCurrentFormExactlyAsItWas) {
    const std::string tricky = PasswordWithZeroInItsCipher();
    ASSERT_FALSE(tricky.empty());
    for (const std::string& password : {std::string("secret"), tricky}) {
        SCOPED_TRACE(password);
        // Both values are already in the current form, so the re-encoding rows have to recognise
        // them. The password with a zero in its cipher output matters most here, because
        // enciphering or cutting it again would change it.
        ApplianceOptions options = Release("eventpasscrypted=\"" + CurrentForm(password) + "\"\n");
        options.files[kSmsConf] = SmsConf(CurrentForm(password));
        Appliance appliance(options);
        const std::string sms = appliance.ReadFile(kSmsConf);
        const std::string smsInode = Inode(appliance, kSmsConf);
        // The previous build is written as 2205 each time, so the same three rows run in both
        // passes. The log is not cleared between them, hence the six entries expected in the
        // trail.
        for (int run = 0; run < 2; ++run) {
            (void)Upgrade(appliance, kServiceStart, "2205");
            EXPECT_THAT(Messages(appliance, "settings_steps"), IsEmpty()) << Dump(appliance);
            EXPECT_EQ(appliance.ReadFile(kSmsConf), sms);
            EXPECT_EQ(Inode(appliance, kSmsConf), smsInode);
            // The settings file is compared by key and not by inode, since other rows of the same
            // run may rewrite it.
            EXPECT_EQ(Key(appliance, kSettings, "eventpasscrypted"), CurrentForm(password));
        }
        EXPECT_THAT(Trail(appliance), ElementsAre("2205", "2205", "3157", "2205", "2205", "3157"));
        // Only the time rows touched the settings file: the enciphered password line is the same.
        EXPECT_THAT(appliance.ReadFile(kSettings),
                    HasSubstr("eventpasscrypted=\"" + CurrentForm(password) + "\"\n"));
    }
}

// In each case the step has to log the one expected message, fail the run and leave the stored
// value as it was. Keeping a value that cannot be converted is better than replacing it with
// something from which the password cannot be recovered.
TEST(SettingsSteps, PasswordsThatCannotBeConvertedStayAsTheyWere) {
    // The NUL is added as a character because a literal turned into a string would end at it. The
    // expected message shows that the step sees the byte and does not take "ab" for the whole
    // password.
    const std::string nulLine = std::string("eventpass=\"ab") + '\0' + "cd\"\n";
    // A stored value whose password has a NUL byte in it: tables other than these wrote it.
    std::string foreign = std::string("ab") + '\0' + "cd";
    // Enciphers the five bytes in place, with source and target being the same buffer. The stored
    // value is valid Base64, so the step gets past decoding and finds the NUL only after
    // deciphering.
    KIVOBufCrypt(foreign.data(), static_cast<int>(foreign.size()), foreign.data(),
                 static_cast<int>(foreign.size()));
    const struct {
        const char* name;
        std::string build;
        std::string settings;
        std::optional<std::string> sms;
        std::vector<std::string> messages;  // regular expressions
    } cases[] = {
        {"eventpasscrypted not Base64", "2205", "eventpasscrypted=\"not base64!\"\n", std::nullopt,
         {"KIVOEncodingBase64Decode failed"}},
        {"SMS password not Base64", "2205", "", SmsConf("pass word"),
         {"KIVOEncodingBase64Decode failed"}},
        {"eventpass of 4 KiB and one byte", "2178",
         "eventpass=\"" + std::string(4097, 'x') + "\"\n", std::nullopt,
         {"KVLIBCFileGetKeyValue\\(eventpass\\) failed \\[0x0100 keyvalue_file:[0-9]+\\]"}},
        {"eventpasscrypted of 4 KiB and one byte", "2205",
         "eventpasscrypted=\"" + std::string(4097, 'A') + "\"\n", std::nullopt,
         {"KVLIBCFileGetKeyValue\\(eventpasscrypted\\) failed \\[0x0100 keyvalue_file:[0-9]+\\]"}},
        {"SMS password of 4 KiB and one byte", "2205", "", SmsConf(std::string(4097, 'A')),
         {"KVLIBCFileGetSectionValue\\(passwd\\) failed \\[0x0100 section_file:[0-9]+\\]"}},
        {"NUL byte in eventpass", "2178", nulLine, std::nullopt,
         {"eventpass of /etc/kivoinfo.conf holds a NUL byte, left as it is"}},
        {"NUL byte in the SMS password", "2205", "",
         SmsConf(std::string("QUJD\0RA==", 9)),
         {"/usr/kivo/etc/kivosms.conf holds a NUL byte, left as it is"}},
        {"enciphered with other tables", "2205",
         "eventpasscrypted=\"" + kivo::Base64Encode(foreign) + "\"\n",
         std::nullopt, {"the stored password does not decipher to a text, left as it is"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = Release(c.settings);
        if (c.sms) options.files[kSmsConf] = *c.sms;
        Appliance appliance(options);
        const std::string sms = c.sms ? appliance.ReadFile(kSmsConf) : "";
        // Compared as keys, because rows of other steps may rewrite other parts of this file in
        // the same run.
        const auto before = Keys(appliance.ReadFile(kSettings));
        const RunResult result = Upgrade(appliance, kServiceStart, c.build);
        EXPECT_EQ(result.status, 255) << result.Describe();
        std::vector<::testing::Matcher<std::string>> expected;
        // MatchesRegex has to match the whole message, which is why the error records are spelled
        // out in the patterns and their parentheses escaped.
        for (const std::string& message : c.messages) expected.push_back(MatchesRegex(message));
        EXPECT_THAT(Messages(appliance, "settings_steps"), ::testing::ElementsAreArray(expected))
            << Dump(appliance);
        const auto after = Keys(appliance.ReadFile(kSettings));
        for (const char* key : {"eventpass", "eventpasscrypted"}) {
            // Comparing the counts catches two mistakes: a source key that was removed although
            // its conversion failed, and an eventpasscrypted that was created from a value the
            // step had refused.
            EXPECT_EQ(after.count(key), before.count(key)) << key;
            if (before.count(key) != 0) {
                EXPECT_EQ(after.at(key), before.at(key)) << key;
            }
        }
        if (c.sms) {
            EXPECT_EQ(appliance.ReadFile(kSmsConf), sms);
        }
    }
}

// Starting from 2100 runs all the password rows. With nothing stored they must stay silent and
// create no empty eventpasscrypted. The passwd key under [other] shows that the section counts, so
// a key of that name elsewhere is not converted.
TEST(SettingsSteps, NoStoredPasswordIsNothingToConvert) {
    const struct {
        const char* name;
        std::optional<std::string> sms;
    } cases[] = {
        {"no SMS settings", std::nullopt},
        {"no [kivosms] section", "[other]\npasswd=\"x\"\n"},
        {"no passwd key", "[kivosms]\nuser=\"kivo\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = Release("hostname=\"KivoNAS\"\n");
        if (c.sms) options.files[kSmsConf] = *c.sms;
        Appliance appliance(options);
        (void)Upgrade(appliance, kServiceStart, "2100");
        EXPECT_THAT(Trail(appliance), ElementsAre("2178", "2205", "2205", "3157"));
        EXPECT_THAT(Messages(appliance, "settings_steps"), IsEmpty()) << Dump(appliance);
        EXPECT_EQ(Key(appliance, kSettings, "eventpasscrypted"), std::nullopt);
        if (c.sms) {
            EXPECT_EQ(appliance.ReadFile(kSmsConf), *c.sms);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Name-service order.

const std::string kNsswitchHead = "# name service switch\n";
// These lines follow the edited ones and must come through unchanged. "netgroup" ends in "group",
// so an edit that looked for the bare word could hit the wrong line.
const std::string kNsswitchTail = "hosts: files dns\nnetgroup: files\n";

std::string Nsswitch(const std::string& passwd, const std::string& shadow,
                     const std::string& group) {
    return kNsswitchHead + "passwd: " + passwd + "\nshadow: " + shadow + "\ngroup: " + group +
           "\n" + kNsswitchTail;
}

const std::string kLine1023 = "passwd: files" + std::string(1023 - 13, ' ');
const std::string kRest = "shadow: files\ngroup: files\n";

TEST(SettingsSteps, TheBoundDirectoryServiceComesFirstInTheNameServiceOrder) {
    const struct {
        const char* name;
        std::string settings;
        std::string before;
        std::string after;
    } cases[] = {
        {"ldap bound", "ldapbinded=\"yes\"\n", Nsswitch("files winbind", "files", "files ldap"),
         Nsswitch("files ldap winbind", "files ldap winbind", "files ldap winbind")},
        {"domain joined", "domainjoined=\"yes\"\n",
         Nsswitch("files ldap winbind", "files ldap", "files"),
         Nsswitch("files winbind ldap", "files winbind ldap", "files winbind ldap")},
        {"both: ldap wins", "ldapbinded=\"YES\"\ndomainjoined=\"yes\"\n",
         Nsswitch("files winbind ldap", "files", "files"),
         Nsswitch("files ldap winbind", "files ldap winbind", "files ldap winbind")},
        {"neither", "ldapbinded=\"no\"\n", Nsswitch("files winbind", "files", "files"),
         Nsswitch("files winbind", "files", "files")},
        {"netgroup and gshadow before their namesakes", "ldapbinded=\"yes\"\n",
         "netgroup: nis winbind\ngshadow: files\npasswd: files\nshadow: files\ngroup: files\n",
         "netgroup: nis winbind\ngshadow: files\npasswd: files ldap winbind\n"
         "shadow: files ldap winbind\ngroup: files ldap winbind\n"},
        // A database without a line has nothing to order; the others are still converted.
        {"shadow line missing", "ldapbinded=\"yes\"\n",
         "passwd: files winbind\ngroup: files winbind\n",
         "passwd: files ldap winbind\ngroup: files ldap winbind\n"},
        {"passwd line missing", "domainjoined=\"yes\"\n", "shadow: files ldap\ngroup: files\n",
         "shadow: files winbind ldap\ngroup: files winbind ldap\n"},
        // Each line is read once and written once: one that fits the read buffer is converted
        // whole, however long it grows.
        {"a passwd line of 1023 bytes", "ldapbinded=\"yes\"\n", kLine1023 + "\n" + kRest,
         kLine1023 + " ldap winbind\nshadow: files ldap winbind\ngroup: files ldap winbind\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = Release(c.settings);
        options.files[kNsswitch] = c.before;
        options.files[kNsswitchDefaults] = Nsswitch("files", "files", "files");
        Appliance appliance(options);
        const RunResult result = Upgrade(appliance, kServiceStart, "3157");
        EXPECT_EQ(appliance.ReadFile(kNsswitch), c.after) << Dump(appliance);
        EXPECT_THAT(Messages(appliance, "settings_steps"), IsEmpty());
        EXPECT_THAT(Messages(appliance, "nsswitch_conf"), IsEmpty());
        EXPECT_EQ(appliance.ReadFile(kNsswitchDefaults), Nsswitch("files", "files", "files"));
        (void)result;
    }
}

// The copy is the updater's own: no program (cp, a shell) is started for it, so nothing but
// the updater decides what is read and written.
TEST(SettingsSteps, AMissingNameServiceFileIsCopiedFromTheFactoryWithoutAProgram) {
    if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "needs strace";
    ApplianceOptions options = Release("domainjoined=\"yes\"\n");
    options.files[kNsswitchDefaults] = Nsswitch("files", "files", "files");
    options.programs["/usr/bin/strace"] = "/usr/bin/strace";
    Appliance appliance(options);
    (void)Upgrade(appliance, kServiceStart, "3157",
                  {"/usr/bin/strace", "-f", "-qq", "-e", "trace=execve", "-o", "/tmp/exec.trace"});
    EXPECT_EQ(appliance.ReadFile(kNsswitch),
              Nsswitch("files winbind ldap", "files winbind ldap", "files winbind ldap"));
    EXPECT_EQ(appliance.ReadFile(kNsswitchDefaults), Nsswitch("files", "files", "files"));
    EXPECT_THAT(Messages(appliance, "nsswitch_conf"),
                ElementsAre("File /etc/nsswitch.conf is not found, trying to copy from "
                            "/etc.defaults/nsswitch.conf"))
        << Dump(appliance);
    const std::string trace = appliance.ReadFile("/tmp/exec.trace");
    EXPECT_THAT(trace, HasSubstr("execve(\"" + std::string(kUpdater) + "\""));
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_THAT(line, Not(HasSubstr("nsswitch"))) << "a program was started for the copy";
    }
}

TEST(SettingsSteps, NameServiceFilesThatCannotBeEditedFailTheRunAndLoseNothing) {
    const std::string line1025 = "passwd: files" + std::string(1025 - 13, ' ');
    const std::string shadow1025 = "shadow: files winbind" + std::string(1025 - 21, ' ');
    const struct {
        const char* name;
        std::optional<std::string> nsswitch;
        std::optional<std::string> after;  // none: the file is not there afterwards
        std::vector<std::string> nssMessages;
    } cases[] = {
        {"missing here and in the factory settings", std::nullopt, std::nullopt,
         {"File /etc/nsswitch.conf is not found, trying to copy from /etc.defaults/nsswitch.conf",
          "File /etc.defaults/nsswitch.conf is not found"}},
        {"a passwd line of 1025 bytes", line1025 + "\n" + kRest, line1025 + "\n" + kRest, {}},
        // The run stops at the line it cannot read; the line before it has its whole new order,
        // never a source taken out and not put back.
        {"a shadow line of 1025 bytes",
         "passwd: files winbind\n" + shadow1025 + "\ngroup: files winbind\n",
         "passwd: files ldap winbind\n" + shadow1025 + "\ngroup: files winbind\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = Release("ldapbinded=\"yes\"\n");
        if (c.nsswitch) options.files[kNsswitch] = *c.nsswitch;
        Appliance appliance(options);
        const RunResult result = Upgrade(appliance, kServiceStart, "3157");
        EXPECT_EQ(result.status, 255) << result.Describe();
        EXPECT_THAT(Messages(appliance, "settings_steps"),
                    ElementsAre("Failed to set ldap to [/etc/nsswitch.conf]"))
            << Dump(appliance);
        EXPECT_THAT(Messages(appliance, "nsswitch_conf"),
                    ::testing::ElementsAreArray(c.nssMessages));
        if (c.after) {
            EXPECT_EQ(appliance.ReadFile(kNsswitch), *c.after);
        } else {
            EXPECT_FALSE(appliance.Exists(kNsswitch));
        }
    }
}

}  // namespace
