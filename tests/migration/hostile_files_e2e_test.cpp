// The configuration migration of the old release (sim/fixtures/old_release) with one of its files
// replaced by something hostile or broken: a link planted by someone with a shell on the
// appliance, a FIFO or a device where a settings file should be, or text an earlier release left
// broken. Each case plants its files, runs the boot-time migration as the boot scripts do
// (`updater -c before_service_start -p <version file>`, previous build 2173), and checks what the
// run left: nothing written through a link, no hang, no entry lost or swapped.
//
// Every run goes through seccomp-errno, which makes settimeofday fail with EPERM: the kernel's
// time zone is host-wide state, not the sandbox's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "sim/appliance.h"
#include "sim/old_release.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;

constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kPreviousVersion[] = "/root/previous.VERSION";
// A run that takes longer has blocked somewhere: the whole migration of the old tree takes well
// under a second.
constexpr std::chrono::milliseconds kHangTimeout{20000};

struct HostileCase {
    const char* name;
    // Plants the hostile files in an appliance that holds the old release's tree.
    std::function<void(Appliance&)> plant;
    // Checks what the run left (the run itself has already been checked not to hang).
    std::function<void(Appliance&, const RunResult&)> check;
    const char* event = "before_service_start";
};

std::string Dump(Appliance& appliance) {
    std::string text;
    for (const auto& line : appliance.LogLines()) text += line.text + "\n";
    return text;
}

// Runs a planting command inside the appliance (busybox ln, mkfifo ...); a failure is the
// test's own fault.
void Plant(Appliance& appliance, const std::string& command) {
    const RunResult result = appliance.Shell(command);
    ASSERT_EQ(result.status, 0) << command << ": " << result.Describe();
}

RunResult RunMigration(Appliance& appliance, const char* event) {
    kivo::sim::RunOptions options;
    options.timeout = kHangTimeout;
    return appliance.Run(
        {"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr", std::to_string(SYS_settimeofday),
         "--", kUpdater, "-c", event, "-p", kPreviousVersion},
        options);
}

// The old release's tree, untouched: the baseline every other case departs from.
const std::vector<HostileCase> kBaselineCases = {
    {"UntouchedTree", [](Appliance&) {},
     [](Appliance& appliance, const RunResult& result) {
         EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
         EXPECT_THAT(appliance.LogMatching("failed to update config"), ::testing::IsEmpty())
             << Dump(appliance);
     }},
};

// What a planted link points at, as readlink shows it ("" when the name is no link).
std::string LinkTarget(Appliance& appliance, const std::string& path) {
    std::string target = appliance.Run({"/bin/readlink", path}).out;
    if (!target.empty() && target.back() == '\n') target.pop_back();
    return target;
}

// The permission bits of a file, as stat shows them ("600").
std::string Mode(Appliance& appliance, const std::string& path) {
    std::string mode = appliance.Run({"/bin/stat", "-c", "%a", path}).out;
    if (!mode.empty() && mode.back() == '\n') mode.pop_back();
    return mode;
}

bool IsFifo(Appliance& appliance, const std::string& path) {
    return appliance.Shell("test -p '" + path + "'").status == 0;
}

// A file of someone else's that a planted link points at: what must never be written.
constexpr char kVictim[] = "/root/victim";
const std::string kVictimContent = "root:$6$secret:19000:0:99999:7:::\n";

void PlantVictim(Appliance& appliance, const std::string& content = kVictimContent) {
    appliance.WriteFile(kVictim, content, 0600);
}

void ExpectVictimUntouched(Appliance& appliance, const std::string& content = kVictimContent) {
    const std::string now = appliance.ReadFile(kVictim);
    EXPECT_TRUE(now == content) << now.size()
                                << " bytes, the first line: " << now.substr(0, now.find('\n'))
                                << Dump(appliance);
    EXPECT_EQ(Mode(appliance, kVictim), "600");
}

// A link to the endless random device where the migration reads a settings file: every reader
// must refuse it rather than read on for ever, and no writer may put a file in its place.
HostileCase RandomDeviceAt(const char* name, const std::string& path) {
    return {name, [path](Appliance& appliance) { Plant(appliance, "ln -sf /dev/urandom " + path); },
            [path](Appliance& appliance, const RunResult&) {
                EXPECT_EQ(LinkTarget(appliance, path), "/dev/urandom") << Dump(appliance);
            }};
}

constexpr char kSnmpdConf[] = "/usr/kivo/etc/snmpd.conf";
constexpr char kMailOldConf[] = "/usr/kivo/etc/packages/MailDepot/OldConf";
constexpr char kInterCert[] = "/usr/kivo/etc/ssl/ssl.intercrt/server-ca.crt";
constexpr char kOldInterCert[] = "/usr/kivo/apache/conf/server-ca.crt";
const char* const kMailFiles[] = {"aliases", "main.cf", "master.cf", "dovecot.conf"};

// The mail package files that the backup copied (each checked against its original).
void ExpectMailFilesBackedUp(Appliance& appliance, const std::vector<std::string>& files) {
    for (const auto& file : files) {
        EXPECT_EQ(appliance.ReadFile(std::string(kMailOldConf) + "/" + file),
                  appliance.ReadFile("/usr/kivo/mailhut/etc/" + file))
            << file << Dump(appliance);
    }
}

// Cases of links, FIFOs and devices planted where the migration reads or writes.
const std::vector<HostileCase> kPlantedFileCases = {
    // The update log: a link to someone's large file is neither emptied nor appended to.
    {"UpdateLogLinkedToALargeFile",
     [](Appliance& appliance) {
         PlantVictim(appliance, std::string(20000, 'x'));
         Plant(appliance, std::string("ln -sf ") + kVictim + " /var/log/kivoupdate.log");
     },
     [](Appliance& appliance, const RunResult&) {
         ExpectVictimUntouched(appliance, std::string(20000, 'x'));
         EXPECT_EQ(LinkTarget(appliance, "/var/log/kivoupdate.log"), "");
         // The name holds a new log, started with this run's line.
         const std::string log = appliance.ReadFile("/var/log/kivoupdate.log");
         EXPECT_THAT(log, ::testing::EndsWith("\tStart of the update...\n"));
         EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
     }},
    // snmpd.conf as a link, with the daemon on (the old tree's runsnmpd="yes": append) and off
    // (the file would be started afresh).
    {"SnmpdConfLinkWithTheDaemonOn",
     [](Appliance& appliance) {
         PlantVictim(appliance);
         Plant(appliance, std::string("ln -sf ") + kVictim + " " + kSnmpdConf);
     },
     [](Appliance& appliance, const RunResult&) {
         ExpectVictimUntouched(appliance);
         EXPECT_EQ(LinkTarget(appliance, kSnmpdConf), kVictim);
         EXPECT_THAT(appliance.LogMatching("fail to open [/usr/kivo/etc/snmpd.conf]"),
                     ::testing::SizeIs(1))
             << Dump(appliance);
     }},
    {"SnmpdConfLinkWithTheDaemonOff",
     [](Appliance& appliance) {
         PlantVictim(appliance);
         Plant(appliance, std::string("ln -sf ") + kVictim + " " + kSnmpdConf);
         Plant(appliance, "sed -i 's/^runsnmpd=.*/runsnmpd=\"no\"/' /etc/kivoinfo.conf");
     },
     [](Appliance& appliance, const RunResult&) {
         ExpectVictimUntouched(appliance);
         EXPECT_EQ(LinkTarget(appliance, kSnmpdConf), kVictim);
     }},
    // The mail package backup: a link at a backup file, and at the backup folder itself.
    {"MailBackupFileLink",
     [](Appliance& appliance) {
         PlantVictim(appliance);
         Plant(appliance, std::string("mkdir -p ") + kMailOldConf + " && ln -sf " + kVictim + " " +
                              kMailOldConf + "/aliases");
     },
     [](Appliance& appliance, const RunResult&) {
         ExpectVictimUntouched(appliance);
         EXPECT_EQ(LinkTarget(appliance, std::string(kMailOldConf) + "/aliases"), kVictim);
         EXPECT_THAT(appliance.LogMatching("backup aliases failed."), ::testing::SizeIs(1))
             << Dump(appliance);
         ExpectMailFilesBackedUp(appliance, {"main.cf", "master.cf", "dovecot.conf"});
     }},
    {"MailBackupFolderLink",
     [](Appliance& appliance) {
         Plant(appliance, std::string("mkdir -p /root/elsewhere /usr/kivo/etc/packages/MailDepot"
                                      " && ln -s /root/elsewhere ") +
                              kMailOldConf);
     },
     [](Appliance& appliance, const RunResult&) {
         EXPECT_EQ(appliance.Run({"/bin/ls", "-A", "/root/elsewhere"}).out, "") << Dump(appliance);
         EXPECT_EQ(LinkTarget(appliance, kMailOldConf), "/root/elsewhere");
         // The folder's failure is logged as the first file's, then each copy's.
         for (const char* file : kMailFiles) {
             EXPECT_THAT(appliance.LogMatching(std::string("backup ") + file + " failed."),
                         ::testing::SizeIs(file == kMailFiles[0] ? 2 : 1))
                 << Dump(appliance);
         }
     }},
    // The certificate step (build 2170, so the previous release is one before it).
    {"InterCertLink",
     [](Appliance& appliance) {
         PlantVictim(appliance);
         appliance.WriteFile(kPreviousVersion, "buildnumber=\"2169\"\n");
         Plant(appliance, std::string("mkdir -p /usr/kivo/etc/ssl/ssl.intercrt && ln -sf ") +
                              kVictim + " " + kInterCert);
     },
     [](Appliance& appliance, const RunResult&) {
         ExpectVictimUntouched(appliance);
         EXPECT_EQ(LinkTarget(appliance, kInterCert), kVictim);
         // The copy failed: the old certificate stays where it was.
         EXPECT_TRUE(appliance.Exists(kOldInterCert)) << Dump(appliance);
     }},
    // A crontab that is a link and has no line for a step to change: its target keeps its mode.
    {"CrontabLinkWithNothingToChange",
     [](Appliance& appliance) {
         PlantVictim(appliance, "#minute\thour\tmday\tmonth\twday\twho\tcommand\n");
         Plant(appliance, std::string("ln -sf ") + kVictim + " /etc/crontab");
     },
     [](Appliance& appliance, const RunResult&) {
         EXPECT_EQ(Mode(appliance, kVictim), "600") << Dump(appliance);
         EXPECT_EQ(appliance.ReadFile(kVictim), "#minute\thour\tmday\tmonth\twday\twho\tcommand\n");
     }},
    // FIFOs where a writer opens for writing or a copy reads: nothing may wait for the other end.
    {"SnmpdConfFifo",
     [](Appliance& appliance) {
         Plant(appliance, std::string("rm -f ") + kSnmpdConf + " && mkfifo " + kSnmpdConf);
     },
     [](Appliance& appliance, const RunResult&) {
         EXPECT_TRUE(IsFifo(appliance, kSnmpdConf));
         EXPECT_THAT(appliance.LogMatching("fail to open [/usr/kivo/etc/snmpd.conf]"),
                     ::testing::SizeIs(1))
             << Dump(appliance);
     }},
    {"MailFileFifo",
     [](Appliance& appliance) {
         Plant(appliance,
               "rm -f /usr/kivo/mailhut/etc/aliases && mkfifo /usr/kivo/mailhut/etc/aliases");
     },
     [](Appliance& appliance, const RunResult&) {
         EXPECT_FALSE(appliance.Exists(std::string(kMailOldConf) + "/aliases"));
         EXPECT_THAT(appliance.LogMatching("backup aliases failed."), ::testing::SizeIs(1))
             << Dump(appliance);
         ExpectMailFilesBackedUp(appliance, {"main.cf", "master.cf", "dovecot.conf"});
     }},
    {"NsswitchDefaultsFifo",
     [](Appliance& appliance) {
         Plant(appliance,
               "rm -f /etc/nsswitch.conf /etc.defaults/nsswitch.conf && "
               "mkfifo /etc.defaults/nsswitch.conf");
     },
     [](Appliance& appliance, const RunResult&) {
         EXPECT_FALSE(appliance.Exists("/etc/nsswitch.conf"));
         EXPECT_THAT(appliance.LogMatching("File /etc.defaults/nsswitch.conf is not found"),
                     ::testing::SizeIs(1))
             << Dump(appliance);
     }},
    // Links to a device where the migration reads settings.
    RandomDeviceAt("SettingsAreRandomDevice", "/etc/kivoinfo.conf"),
    RandomDeviceAt("FactorySettingsAreRandomDevice", "/etc.defaults/kivoinfo.conf"),
    RandomDeviceAt("DdnsConfIsRandomDevice", "/etc/ddns.conf"),
    RandomDeviceAt("CrontabIsRandomDevice", "/etc/crontab"),
    RandomDeviceAt("SmbConfIsRandomDevice", "/usr/kivo/etc/smb.conf"),
    RandomDeviceAt("ZoneListIsRandomDevice", "/usr/share/zoneinfo/Timezone/tzlist"),
};

// The old crontab with one line replaced: the first line containing `command` becomes
// `replacement`.
[[maybe_unused]] std::string CrontabWithLine(const std::string& crontab, const std::string& command,
                                             const std::string& replacement) {
    const size_t at = crontab.find(command);
    const size_t start = crontab.rfind('\n', at) + 1;
    const size_t end = crontab.find('\n', at);
    return crontab.substr(0, start) + replacement + crontab.substr(end);
}

// What the untouched tree's run leaves in a file, with each (from, to) replacement made in turn.
std::string ExpectedAfter(const char* run, const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& replacements) {
    const auto changes = kivo::sim::ExpectedOldReleaseRun(run).changes;
    const auto changed = changes.find(path);
    std::string content = changed != changes.end() && changed->second
                              ? *changed->second
                              : kivo::sim::OldReleaseFiles().at(path);
    for (const auto& [from, to] : replacements) {
        const size_t at = content.find(from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no " << from << " in what the run leaves in " << path;
            continue;
        }
        content.replace(at, from.size(), to);
    }
    return content;
}

// The old tree's file with each (from, to) replacement made in turn, planted.
void PlantVariant(Appliance& appliance, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& replacements) {
    std::string content = kivo::sim::OldReleaseFiles().at(path);
    for (const auto& [from, to] : replacements) {
        const size_t at = content.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << path;
        content.replace(at, from.size(), to);
    }
    appliance.WriteFile(path, content);
}

// A case that plants a variant of one old file and expects what the untouched tree's run leaves
// in it, with the variant's differences (the run's own changes made to the rest).
HostileCase FileVariantCase(const char* name, const char* event, const char* run,
                            const std::string& path,
                            std::vector<std::pair<std::string, std::string>> planted,
                            std::vector<std::pair<std::string, std::string>> expected,
                            std::function<void(Appliance&)> more = {}) {
    return {name,
            [=](Appliance& appliance) { PlantVariant(appliance, path, planted); },
            [=](Appliance& appliance, const RunResult& result) {
                EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
                EXPECT_THAT(appliance.LogMatching("failed to update config"), ::testing::IsEmpty())
                    << Dump(appliance);
                EXPECT_EQ(appliance.ReadFile(path), ExpectedAfter(run, path, expected))
                    << Dump(appliance);
                if (more) more(appliance);
            },
            event};
}

constexpr char kTaskStore[] = "/usr/kivo/etc/scheduled_tasks";
constexpr char kSmartTasks[] = "/usr/kivo/etc/smarttasks.info";
constexpr char kCrontab[] = "/etc/crontab";

// A stored task whose run minute makes no crontab line, with an id above the ones the run gives.
const std::string kTaskWithoutCronLine =
    "[10]\nid=10\nrun hour=2\nrun min=75\nname=broken\napp=KIVO.KDS.Test\napp name=#test:app#\n"
    "action=#test:action#\ncmd=L2Jpbi90cnVl\nstate=enabled\ntype=daily\n";

// The task store made unusable by the planting command: no save can succeed, so the SMART
// schedule list must stay, with the smartctl lines that run it; the planted files stay as they
// are.
HostileCase UnusableTaskStoreCase(const char* name, const char* plant, const char* logged) {
    return {name, [=](Appliance& appliance) { Plant(appliance, plant); },
            [=](Appliance& appliance, const RunResult& result) {
                EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
                EXPECT_THAT(appliance.LogMatching(logged), ::testing::Not(::testing::IsEmpty()))
                    << Dump(appliance);
                EXPECT_THAT(appliance.LogMatching("Failed to move smarttasks.info"),
                            ::testing::SizeIs(1))
                    << Dump(appliance);
                const auto old = kivo::sim::OldReleaseFiles();
                EXPECT_EQ(appliance.ReadFile(kSmartTasks), old.at(kSmartTasks));
                EXPECT_THAT(appliance.ReadFile(kCrontab),
                            ::testing::HasSubstr("/usr/kivo/bin/smartctl -t short /dev/hda\n"));
                EXPECT_EQ(appliance.ReadFile("/root/store"), old.at(kTaskStore));
            }};
}

constexpr char kDdnsConf[] = "/etc/ddns.conf";
constexpr char kSmbConfFile[] = "/usr/kivo/etc/smb.conf";
constexpr char kDefaultSmbConfFile[] = "/usr/kivo/etc.defaults/smb.conf";
constexpr char kLocalBackupConf[] = "/etc/kivolocalbkp.conf";
constexpr char kServiceStart[] = "before_service_start";

// Cases of broken or hostile text in the files the migration converts.
const std::vector<HostileCase> kBrokenTextCases = {
    // An hours field of "*" runs the job every hour: the task and the rewritten crontab line run
    // it every hour too, never once a day at midnight.
    {"HourlyScheduleStaysHourly",
     [](Appliance& appliance) {
         std::string crontab = appliance.ReadFile("/etc/crontab");
         crontab = CrontabWithLine(crontab, "/usr/kivo/bin/kivolocalbkp -a \"daily\"",
                                   "0\t*\t*\t*\t*\troot\t/usr/kivo/bin/kivolocalbkp -a \"daily\"");
         crontab = CrontabWithLine(crontab, "30\t1\t*\t*\t0,6\troot\t/sbin/poweroff",
                                   "15\t*\t*\t*\t1\troot\t/sbin/poweroff");
         appliance.WriteFile("/etc/crontab", crontab);
     },
     [](Appliance& appliance, const RunResult& result) {
         EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
         const std::string crontab = appliance.ReadFile("/etc/crontab");
         EXPECT_THAT(crontab, ::testing::HasSubstr("\n15\t0-23/1\t*\t*\t1\troot\t"
                                                   "/usr/kivo/bin/kivo_poweroff_feasible_check\n"));
         EXPECT_THAT(crontab,
                     ::testing::HasSubstr(
                         "\n0\t0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,"
                         "22,23\t*\t*\t0,1,2,3,4,5,6\troot\t/tmp/kivoschedtask --run id="));
         EXPECT_THAT(crontab, ::testing::Not(::testing::HasSubstr("/sbin/poweroff")));
         EXPECT_THAT(crontab, ::testing::Not(::testing::HasSubstr("kivolocalbkp")));
         EXPECT_THAT(appliance.ReadFile("/usr/kivo/etc/scheduled_tasks"),
                     ::testing::HasSubstr("run hour=0\nrun min=0\nrepeat hour=1\n"
                                          "last work hour=23\nname=daily\n"));
     }},
    // A backslash that ends a DDNS password is part of it: it neither takes in the next key
    // (which left the entry without enable_heartbeat, deleted as incomplete) nor the next
    // provider's section (whose hostname, user and password the entry then took).
    FileVariantCase("DdnsPasswordEndingInABackslashBeforeTheLastKey", kServiceStart,
                    "service_start_2173", kDdnsConf,
                    {{"\tpasswd=ddns-secret\n\tnet=LAN\n", "\tnet=LAN\n\tpasswd=ddns-secret\\\n"}},
                    {{"\tpasswd=ddns-secret\n", "\tpasswd=ddns-secret\\\n"}}),
    FileVariantCase("DdnsPasswordEndingInABackslashBeforeTheNextProvider", kServiceStart,
                    "service_start_2173", kDdnsConf,
                    {{"\tpasswd=ddns-secret\n\tnet=LAN\n\tenable_heartbeat=no\n",
                      "\tnet=LAN\n\tenable_heartbeat=no\n\tpasswd=ddns-secret\\\n"}},
                    {{"\tpasswd=ddns-secret\n", "\tpasswd=ddns-secret\\\n"}}),
    // A line that starts with '[' ends the section rewritten before it, header or not: the
    // shares after [global] survive the removal of the protocol ceiling and the domain leave.
    FileVariantCase("SmbConfShareHeadersWithACommentOrIndented", kServiceStart,
                    "service_start_2173", kSmbConfFile,
                    {{"[music]\n", "[music] ; the music share\n"}, {"[photo]\n", "  [photo]\n"}},
                    {{"[music]\n", "[music] ; the music share\n"}, {"[photo]\n", "  [photo]\n"}}),
    FileVariantCase("SmbConfShareHeadersWhenTheDomainIsLeft", "before_space_assemble",
                    "space_assemble", kSmbConfFile,
                    {{"[music]\n", "[music] ; the music share\n"}, {"[photo]\n", "\t[photo]\n"}},
                    {{"[music]\n", "[music] ; the music share\n"}, {"[photo]\n", "\t[photo]\n"}}),
    // The same for backup sets: a set whose header has a comment is no set the conversion
    // knows, and stays as it is; a second set of a name is not overwritten with the first's.
    FileVariantCase("BackupSetHeaderWithAComment", kServiceStart, "service_start_2173",
                    kLocalBackupConf, {{"[manual]\n", "[manual] ; kept by hand\n"}},
                    {{"[manual]\n\tdest_path=\"/volumeUSB1/usbshare\"\n\tbkp_type=\"mirror\"\n"
                      "\tbkp_folders=\"/docs\"\n\tschedule_id=\"-1\"\n",
                      "[manual] ; kept by hand\n\tbkp_shares=\"docs\"\n\tbkp_folders=\"/docs\"\n"
                      "\tdest_path=\"/volumeUSB1/usbshare\"\n\tbkp_type=\"mirror\"\n"}}),
    FileVariantCase(
        "BackupSetNameTwice", kServiceStart, "service_start_2173", kLocalBackupConf,
        {{"\tbkp_type=\"mirror\"\n",
          "\tbkp_type=\"mirror\"\n[daily]\n\tbkp_shares=\"old\"\n\tbkp_type=\"full\"\n"}},
        {{"\tschedule_id=\"-1\"\n",
          "\tschedule_id=\"-1\"\n[daily]\n\tbkp_shares=\"old\"\n\tbkp_type=\"full\"\n"}}),
    // The protocol-ceiling step runs at every boot: a [global] without keys has nothing to
    // remove, which is no failure.
    FileVariantCase("SmbConfDefaultsWithAnEmptyGlobalSection", kServiceStart, "service_start_2173",
                    kDefaultSmbConfFile,
                    {{"\tworkgroup=WORKGROUP\n\tserver string=KivoNAS\n\tsecurity=user\n"
                      "\tmax protocol=SMB2\n",
                      ""}},
                    {{"\tworkgroup=WORKGROUP\n\tserver string=KivoNAS\n\tsecurity=user\n", ""}}),
    // One stored task whose run time makes no crontab line stops no other task's save: it is
    // logged and left out of the crontab, every schedule is converted, the list goes.
    FileVariantCase("StoredTaskWithRunMinute75", kServiceStart, "service_start_2173", kTaskStore,
                    {{"type=weekly\n", "type=weekly\n" + kTaskWithoutCronLine}},
                    {{"[2]\n", kTaskWithoutCronLine + "[2]\n"}},
                    [](Appliance& appliance) {
                        EXPECT_EQ(appliance.ReadFile(kCrontab),
                                  ExpectedAfter("service_start_2173", kCrontab, {}));
                        EXPECT_THAT(
                            appliance.LogMatching("Failed to convert task [10] to cron line"),
                            ::testing::Not(::testing::IsEmpty()));
                        EXPECT_FALSE(appliance.Exists(kSmartTasks));
                    }),
    UnusableTaskStoreCase("TaskStoreIsALink",
                          "cp /usr/kivo/etc/scheduled_tasks /root/store && "
                          "ln -sf /root/store /usr/kivo/etc/scheduled_tasks",
                          "Cannot open [/usr/kivo/etc/scheduled_tasks]: it is a symbolic link"),
    UnusableTaskStoreCase("TaskWorkingCopyIsAFifoOfAnotherUser",
                          "cp /usr/kivo/etc/scheduled_tasks /root/store && "
                          "mkfifo /tmp/scheduled_tasks && chown 1000 /tmp/scheduled_tasks",
                          "Refused [/tmp/scheduled_tasks]: it is not a regular file"),
};

std::vector<HostileCase> AllCases() {
    std::vector<HostileCase> cases = kBaselineCases;
    cases.insert(cases.end(), kPlantedFileCases.begin(), kPlantedFileCases.end());
    cases.insert(cases.end(), kBrokenTextCases.begin(), kBrokenTextCases.end());
    return cases;
}

// A case shows as its name in test output.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, TheMigrationNeitherWritesThroughNorHangsNorLosesAnEntry) {
    const HostileCase& c = GetParam();
    ApplianceOptions options;
    options.programs[kUpdater] = kivo::sim::UpdaterProgram();
    kivo::sim::AddFiles(options, kivo::sim::OldReleaseFiles());
    options.files[kPreviousVersion] = "buildnumber=\"2173\"\n";
    Appliance appliance(options);
    c.plant(appliance);
    if (HasFatalFailure()) return;
    const RunResult result = RunMigration(appliance, c.event);
    ASSERT_FALSE(result.timedOut) << "the migration blocked: " << result.Describe()
                                  << Dump(appliance);
    c.check(appliance, result);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileFiles, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
