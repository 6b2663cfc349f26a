// The configuration upgrade of the real updater in the simulated appliance: which steps of the
// step tables run for a boot event and a previous build, in which order, and what they leave in
// the appliance's files and system log.
//
// Every run of a program that may apply the time zone goes through seccomp-errno, which makes
// settimeofday fail with EPERM: the kernel's time zone is host-wide state, not the sandbox's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/appliance.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Each test describes an appliance with EarlierRelease, adds the version file of a previous build
// and runs the updater, nearly always behind WithoutKernelBlock. The outcome is then read from
// three places: the exit status, the log (StepTrail for the order of the time rows, LogMatching
// for single messages) and the files (Read for a snapshot, ExpectEffects for what each row
// leaves). The expected file contents are put together from the same constants that fill the
// fixture, so a change to a constant moves both sides. Every case has an appliance of its own, so
// nothing carries over from one to the next.
constexpr char kUpdater[] = "/usr/sbin/updater";
// A path inside the appliance: a test fills it through options.files and names the same path to
// the updater after -p.
constexpr char kPreviousVersion[] = "/tmp/previous.VERSION";
// Ends in a slash because zone names are appended directly. The appliance keeps its zones under
// Timezone/, while HostZone reads the host's from the directory above.
constexpr char kZones[] = "/usr/share/zoneinfo/Timezone/";

// Reads in binary, since zone files are not text. A file that cannot be opened gives an empty
// string and no error, so the host needs its zone files for the tests to tell one zone from
// another.
std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The same host bytes go into the fixture and into the expectations, so the tests do not depend on
// which release of the zone data the host has.
std::string HostZone(const std::string& name) {
    return HostFile("/usr/share/zoneinfo/" + name);
}

// The crontab is kept in separate pieces because the 3199 row removes just the ntpdate line: the
// expected result is the header and the smart line, byte for byte.
const std::string kCrontabHeader = "#minute\thour\tmday\tmonth\twday\twho\tcommand\n";
const std::string kSmartLine = "0\t0\t*\t*\t*\troot\t/usr/kivo/bin/kivo_smart_test -short\n";
const std::string kNtpdateLine = "0\t*/6\t*\t*\t*\troot\t/usr/sbin/ntpdate -s 192.0.2.1\n";
// Holds no run_ntp* key. The fixture and ExpectEffects append those, so every stage of the key's
// renaming can be spelled out after the same base.
const std::string kSettingsBase =
    "unique=\"kivo_ppc_nas4200\"\nhostname=\"KivoNAS\"\ntimezone=\"Europe/Berlin\"\n";
// Once the 3199 row has run, only the first server is left, marked "prefer"; the second server and
// the other lines are there to be seen disappearing.
const std::string kNtpConf =
    "server 192.0.2.1\nserver 192.0.2.2\ndriftfile /var/lib/ntp/drift\n"
    "fudge 127.127.1.0 stratum 10\nincludefile /etc/ntp.conf.pool\n";
// Names UTC while the settings name Europe/Berlin, so a run that skips the zone step can be told
// from one that applied it.
const std::string kOldClock = "ZONE=Timezone/UTC\nUTC=false\nARC=false\n";

// An appliance of an earlier release: the zone of the settings not yet applied, the time service
// switched on under its oldest key, the ntpdate job in the crontab and an ntp.conf with two
// servers; each step of the time rows leaves a visible trace.
ApplianceOptions EarlierRelease(const std::string& settings = kSettingsBase +
                                                              "run_ntpdate=\"yes\"\n") {
    ApplianceOptions options;
    options.programs[kUpdater] = kivo::sim::UpdaterProgram();
    options.files["/etc/kivoinfo.conf"] = settings;
    // Zones the tests can switch to. A zone left out of this list, such as Nowhere/City, has no
    // file in the appliance, which is how a test makes the zone step fail.
    for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Tokyo"}) {
        options.files[kZones + std::string(zone)] = HostZone(zone);
    }
    // Maps a zone name to the short form that belongs in /etc/TZ: the Europe/Berlin entry becomes
    // the line CET-1CEST,M3.5.0,M10.5.0/3 there, without the quotes.
    options.files[kZones + std::string("tzlist")] =
        "Europe/Berlin=\"CET-1CEST,M3.5.0,M10.5.0/3\"\nAsia/Tokyo=\"JST-9\"\nUTC=\"UTC0\"\n";
    // localtime, TZ and clock all start at UTC, in disagreement with the settings, so that
    // applying the zone changes each of them.
    options.files["/etc/localtime"] = HostZone("UTC");
    options.files["/etc/TZ"] = "UTC0\n";
    options.files["/etc/sysconfig/clock"] = kOldClock;
    options.files["/etc/crontab"] = kCrontabHeader + kSmartLine + kNtpdateLine;
    options.files["/etc/ntp.conf"] = kNtpConf;
    options.files["/etc/ntp.conf.pool"] = "server 0.pool.ntp.org\n";
    return options;
}

// The files the time rows may touch, taken in one go so that a test can compare the state before
// and after a run.
struct Files {
    std::string settings, localtime, shortZone, clock, crontab, ntpConf;
    // Only whether the pool file exists is recorded, not what it holds.
    bool pool = false;
    // The defaulted comparison covers every member, so a file added here also joins the checks
    // that a run changed nothing.
    bool operator==(const Files&) const = default;
};

// The members are filled by position and six of them are strings, so two swapped entries would
// still compile. Keep this order equal to the declaration in Files.
Files Read(Appliance& appliance) {
    return {appliance.ReadFile("/etc/kivoinfo.conf"),
            appliance.ReadFile("/etc/localtime"),
            appliance.ReadFile("/etc/TZ"),
            appliance.ReadFile("/etc/sysconfig/clock"),
            appliance.ReadFile("/etc/crontab"),
            appliance.ReadFile("/etc/ntp.conf"),
            appliance.Exists("/etc/ntp.conf.pool")};
}

// Puts the command behind seccomp-errno. The filter is inherited across fork and exec, so it also
// holds for whatever the command starts. The "--" separates the wrapper's own options from those
// of the command, such as -c or -p.
std::vector<std::string> WithoutKernelBlock(std::vector<std::string> argv) {
    std::vector<std::string> wrapped = {
        "/.sim/bin/seccomp-errno",        "--errno", "EPERM", "--nr",
        std::to_string(SYS_settimeofday), "--"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Runs the updater by its installed path with the given arguments. Tests that trace it or start
// another copy call WithoutKernelBlock themselves.
RunResult RunUpdater(Appliance& appliance, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kUpdater};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return appliance.Run(WithoutKernelBlock(argv));
}

// The time-service steps in the order the log shows them: "zone" for the zone step, the row's
// build for the build-keyed ones. Rows of other step groups run too; their own suites pin them.
// The domain DNS row shares build 2615 with the NTP client row, so 2615 shows twice.
std::vector<std::string> StepTrail(Appliance& appliance) {
    static const std::set<std::string> kTimeRows = {"2520", "2615", "3199"};
    std::vector<std::string> trail;
    const std::string keyed = " update config for version: ";
    for (const auto& line : appliance.LogLines()) {
        // The zone step runs for every build and has no build number in the log, so it is
        // recognised by the start of its own message.
        if (line.text.rfind("update zoneinfo: ", 0) == 0) trail.push_back("zone");
        const auto at = line.text.find(keyed);
        // "failed to update config for version: 2173" contains the keyed text too. Without this
        // check a failure whose number equals a row's build would count as one more run of that
        // row.
        const bool failure = line.text.find("failed to update config") != std::string::npos;
        if (at == std::string::npos || failure) continue;
        // Takes everything up to the end of the line, so a build has to match whole: 25200 would
        // not pass for 2520.
        const std::string build = line.text.substr(at + keyed.size());
        if (build == "2520" || build == "2615" || build == "3199") trail.push_back(build);
    }
    return trail;
}

// The whole log as one string, streamed into failed expectations so that the steps leading up to
// the failure can be read.
std::string Dump(Appliance& appliance) {
    std::string text;
    for (const auto& line : appliance.LogLines()) text += line.text + "\n";
    return text;
}

// Each time row's effect on a fixture of EarlierRelease.
struct Effects {
    // zone stands for the every-build step, ntpd for row 2520, ntpClient for the NTP row of build
    // 2615 and ntpConf for row 3199. The test cases fill these by position.
    bool zone, ntpd, ntpClient, ntpConf;
};

// Checks both sides of each flag: a row that was due left its result, and one that was not left
// the fixture's bytes alone. It expects the default settings of EarlierRelease, so a fixture with
// other settings needs its own checks.
void ExpectEffects(Appliance& appliance, const Effects& effects) {
    const Files files = Read(appliance);
    if (effects.zone) {
        EXPECT_EQ(files.localtime, HostZone("Europe/Berlin"));
        EXPECT_EQ(files.shortZone, "CET-1CEST,M3.5.0,M10.5.0/3\n");
        EXPECT_EQ(files.clock, "ZONE=Timezone/Europe/Berlin\nUTC=false\nARC=false\n");
    } else {
        EXPECT_EQ(files.localtime, HostZone("UTC"));
        EXPECT_EQ(files.clock, kOldClock);
    }
    // run_ntpdate -> run_ntpd -> run_ntp_client: the last key shows how far the chain went,
    // and only in table order does a key travel both steps in one run.
    std::string settings = kSettingsBase;
    // Both renames happened: row 2520 turned run_ntpdate into run_ntpd, and row 2615 turned that
    // into run_ntp_client and added run_ntp_server.
    if (effects.ntpd && effects.ntpClient) {
        settings += "run_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\n";
    } else if (effects.ntpd) {
        settings += "run_ntpd=\"yes\"\n";
    } else if (effects.ntpClient) {
        // With previous build 2521, row 2520 is no longer due, so run_ntpd never appears. Row 2615
        // then finds nothing to rename: run_ntpdate stays and only run_ntp_server="no" is added.
        settings += "run_ntpdate=\"yes\"\nrun_ntp_server=\"no\"\n";
    } else {
        settings += "run_ntpdate=\"yes\"\n";
    }
    // Compares the whole text, so the position of a key and the untouched lines count as much as
    // its value.
    EXPECT_EQ(files.settings, settings);
    // Row 3199 works on three files at once: it drops the ntpdate job, cuts ntp.conf down to its
    // first server and removes the pool file.
    if (effects.ntpConf) {
        EXPECT_EQ(files.crontab, kCrontabHeader + kSmartLine);
        EXPECT_EQ(files.ntpConf, "server 192.0.2.1 prefer\n");
        EXPECT_FALSE(files.pool);
    } else {
        EXPECT_EQ(files.crontab, kCrontabHeader + kSmartLine + kNtpdateLine);
        EXPECT_EQ(files.ntpConf, kNtpConf);
        EXPECT_TRUE(files.pool);
    }
}

// A row is due when its build is not below the previous one: 2520 still runs row 2520, 2521 does
// not. Trailing letters are ignored, so "3100xyz" counts as 3100 and leaves only row 3199 besides
// the zone step. "-5" is accepted, unlike "0" in the next test, but behaves like a build past all
// the keyed rows: only the zone step runs.
TEST(ConfigUpgrade, RunsTheRowsDueForThePreviousBuildInTableOrder) {
    const struct {
        const char* build;
        std::vector<std::string> trail;
        Effects effects;
    } cases[] = {
        {"2173", {"zone", "2520", "2615", "2615", "3199"}, {true, true, true, true}},
        {"2205", {"zone", "2520", "2615", "2615", "3199"}, {true, true, true, true}},
        {"2520", {"zone", "2520", "2615", "2615", "3199"}, {true, true, true, true}},
        {"2521", {"zone", "2615", "2615", "3199"}, {true, false, true, true}},
        {"2615", {"zone", "2615", "2615", "3199"}, {true, false, true, true}},
        {"2616", {"zone", "3199"}, {true, false, false, true}},
        {"3100xyz", {"zone", "3199"}, {true, false, false, true}},
        {"3199", {"zone", "3199"}, {true, false, false, true}},
        {"3200", {"zone"}, {true, false, false, false}},
        {"4000", {"zone"}, {true, false, false, false}},
        {"-5", {"zone"}, {true, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("previous build ") + c.build);
        ApplianceOptions options = EarlierRelease();
        options.files[kPreviousVersion] = std::string("buildnumber=\"") + c.build + "\"\n";
        Appliance appliance(options);
        // crond has to be up before the updater runs, otherwise the check below that it was not
        // asked to reload would say little.
        appliance.Run({"/usr/sbin/crond"});
        // Sets a mode other than the 644 the crontab editor leaves, so the mode after the run
        // tells whether the editor touched the file.
        appliance.Run({"/bin/chmod", "600", "/etc/crontab"});

        const RunResult result =
            RunUpdater(appliance, {"-c", "before_service_start", "-p", kPreviousVersion});
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_THAT(StepTrail(appliance), ElementsAreArray(c.trail)) << Dump(appliance);
        // The log repeats the build as the version file spells it, "3100xyz" included, not the
        // number read from it.
        EXPECT_THAT(appliance.LogMatching("Original version number before upgrade: "),
                    ElementsAre(HasSubstr(std::string("before upgrade: ") + c.build +
                                          ", event: before_service_start")));
        ExpectEffects(appliance, c.effects);
        // The crontab editor reset the mode where it ran, and never asked crond to reload.
        const RunResult mode = appliance.Run({"/bin/stat", "-c", "%a", "/etc/crontab"});
        EXPECT_EQ(mode.out, c.effects.ntpConf ? "644\n" : "600\n");
        EXPECT_TRUE(appliance.Exists("/var/run/crond.pid"));
        EXPECT_FALSE(appliance.Exists("/var/run/crond.hup"));
        // The trail leaves failures out, so their absence is checked separately.
        EXPECT_THAT(appliance.LogMatching("failed to update config"), IsEmpty()) << Dump(appliance);
        EXPECT_THAT(appliance.LogMatching("set timezone failed"), IsEmpty());
    }
}

// Each refusal must exit with 255, log exactly one config_runner line and leave the files as they
// were. Event names are matched exactly, in case and in blanks. A version file without a build
// number and a version file that is absent give the same message, while a build that is present
// but unusable ("abc", "0") is quoted in a different one.
TEST(ConfigUpgrade, RefusesBadKeywordsAndBuildNumbersWithoutRunningAStep) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::optional<std::string> version;  // none: no version file
        std::string logLine;                 // the whole text after "config_runner:<line> "
    } cases[] = {
        {"keyword with a capital",
         {"-c", "All", "-p", kPreviousVersion},
         "buildnumber=\"2173\"\n",
         "bad parameters: All"},
        {"keyword with a trailing blank",
         {"-c", "before_service_start ", "-p", kPreviousVersion},
         "buildnumber=\"2173\"\n",
         "bad parameters: before_service_start "},
        {"no version file option",
         {"-c", "before_service_start"},
         "buildnumber=\"2173\"\n",
         "bad parameters"},
        {"letters for a build",
         {"-c", "before_service_start", "-p", kPreviousVersion},
         "buildnumber=\"abc\"\n",
         "bad original version number: abc, event: before_service_start"},
        {"build 0",
         {"-c", "before_service_start", "-p", kPreviousVersion},
         "buildnumber=\"0\"\n",
         "bad original version number: 0, event: before_service_start"},
        {"no build number",
         {"-c", "before_service_start", "-p", kPreviousVersion},
         "majorversion=\"3\"\n",
         std::string("failed to get buildnumber from ") + kPreviousVersion},
        {"no version file",
         {"-c", "before_service_start", "-p", kPreviousVersion},
         std::nullopt,
         std::string("failed to get buildnumber from ") + kPreviousVersion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = EarlierRelease();
        if (c.version) options.files[kPreviousVersion] = *c.version;
        Appliance appliance(options);
        // Taken from the appliance and not from the options, so both snapshots come by the same
        // route; it must precede the run.
        const Files before = Read(appliance);
        const RunResult result = RunUpdater(appliance, c.arguments);
        EXPECT_EQ(result.status, 255) << result.Describe();
        std::vector<std::string> runnerLines;
        for (const auto& text : appliance.LogMatching("config_runner:")) {
            // Cuts off "config_runner:<line> " up to the first blank, so that edits which shift
            // the runner's source lines do not break the expected texts.
            runnerLines.push_back(text.substr(text.find(' ') + 1));
        }
        EXPECT_THAT(runnerLines, ElementsAre(c.logLine)) << Dump(appliance);
        EXPECT_THAT(StepTrail(appliance), IsEmpty());
        EXPECT_TRUE(Read(appliance) == before);
    }
}

// The exit status reports the failure, yet all later rows still run. "zone" is in the trail
// because its opening message is logged even though the step then fails.
TEST(ConfigUpgrade, AFailingStepIsLoggedAndTheWalkGoesOn) {
    // The zone of the settings has no zone file: the every-build row fails first.
    ApplianceOptions options = EarlierRelease(
        "unique=\"kivo_ppc_nas4200\"\nhostname=\"KivoNAS\"\ntimezone=\"Nowhere/City\"\n"
        "run_ntpdate=\"yes\"\n");
    options.files[kPreviousVersion] = "buildnumber=\"2173\"\n";
    Appliance appliance(options);
    const RunResult result =
        RunUpdater(appliance, {"-c", "before_service_start", "-p", kPreviousVersion});
    EXPECT_EQ(result.status, 255) << result.Describe();
    EXPECT_THAT(StepTrail(appliance), ElementsAre("zone", "2520", "2615", "2615", "3199"));
    EXPECT_THAT(appliance.LogMatching("): stat [/usr/share/zoneinfo/Timezone/Nowhere/City] failed"),
                ::testing::SizeIs(1));
    EXPECT_THAT(appliance.LogMatching("set timezone failed"), ::testing::SizeIs(1));
    // The number in the failure message is the previous build, 2173, not the build of a row; the
    // zone step has none.
    EXPECT_THAT(appliance.LogMatching("failed to update config for version: 2173"),
                ::testing::SizeIs(1))
        << Dump(appliance);

    const Files files = Read(appliance);
    // The missing zone file is noticed before anything is written, so the old zone stays whole.
    // The settings and ntp.conf below show that the NTP rows did their full work after it.
    EXPECT_EQ(files.localtime, HostZone("UTC"));
    EXPECT_EQ(files.clock, kOldClock);
    EXPECT_EQ(files.settings,
              "unique=\"kivo_ppc_nas4200\"\nhostname=\"KivoNAS\"\ntimezone=\"Nowhere/City\"\n"
              "run_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\n");
    EXPECT_EQ(files.ntpConf, "server 192.0.2.1 prefer\n");
}

// In the second case the zone has a file but no tzlist entry. localtime and the clock file still
// change to Asia/Tokyo, /etc/TZ keeps its old UTC0, one message is logged and the run succeeds.
TEST(ConfigUpgrade, AZoneUnknownToTzlistIsStillApplied) {
    const struct {
        const char* tzlist;
        const char* shortZone;  // /etc/TZ afterwards
        size_t shortZoneFailures;
    } cases[] = {
        {"Asia/Tokyo=\"JST-9\"\n", "JST-9\n", 0},
        {"Europe/Berlin=\"CET-1CEST,M3.5.0,M10.5.0/3\"\n", "UTC0\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tzlist);
        ApplianceOptions options = EarlierRelease(
            "unique=\"kivo_ppc_nas4200\"\nhostname=\"KivoNAS\"\ntimezone=\"Asia/Tokyo\"\n");
        options.files[kZones + std::string("tzlist")] = c.tzlist;
        // Build 4000 is past the keyed time rows, so of these only the zone step runs and the
        // settings need no run_ntp* key.
        options.files[kPreviousVersion] = "buildnumber=\"4000\"\n";
        Appliance appliance(options);
        const RunResult result =
            RunUpdater(appliance, {"-c", "before_service_start", "-p", kPreviousVersion});
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_EQ(appliance.ReadFile("/etc/localtime"), HostZone("Asia/Tokyo"));
        EXPECT_EQ(appliance.ReadFile("/etc/sysconfig/clock"),
                  "ZONE=Timezone/Asia/Tokyo\nUTC=false\nARC=false\n");
        EXPECT_EQ(appliance.ReadFile("/etc/TZ"), c.shortZone);
        EXPECT_EQ(appliance
                      .LogMatching("Failed to get the short zone [Asia/Tokyo] from "
                                   "[/usr/share/zoneinfo/Timezone/tzlist]")
                      .size(),
                  c.shortZoneFailures)
            << Dump(appliance);
    }
}

// The event is a valid keyword, so unlike a misspelt one it logs the previous build and exits with
// 0.
TEST(ConfigUpgrade, EventsWithoutStepsSucceedWithoutChangingAnything) {
    for (const char* event : {"before_scemd_start"}) {
        SCOPED_TRACE(event);
        ApplianceOptions options = EarlierRelease();
        // For before_service_start this build makes every time row due, so an empty trail here is
        // owed to the event and not to the build.
        options.files[kPreviousVersion] = "buildnumber=\"2173\"\n";
        Appliance appliance(options);
        const Files before = Read(appliance);
        const RunResult result = RunUpdater(appliance, {"-c", event, "-p", kPreviousVersion});
        EXPECT_EQ(result.status, 0) << result.Describe();
        EXPECT_THAT(appliance.LogMatching(std::string("before upgrade: 2173, event: ") + event),
                    ::testing::SizeIs(1))
            << Dump(appliance);
        EXPECT_THAT(StepTrail(appliance), IsEmpty());
        EXPECT_TRUE(Read(appliance) == before);
    }
}

// The kernel's time zone as the system call reports it (the C library no longer passes it on).
struct timezone KernelZone() {
    // Both structs start zeroed, so a call that fails is reported and still returns defined
    // values.
    struct timeval now {};
    struct timezone zone {};
    EXPECT_EQ(syscall(SYS_gettimeofday, &now, &zone), 0);
    return zone;
}

TEST(ConfigUpgrade, TheKernelZoneCallCarriesTheNewZoneAndNeverReachesTheHost) {
    // strace is taken from the host into the appliance, so without it on the host there is nothing
    // to run.
    if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "needs strace";
    const struct timezone hostBefore = KernelZone();

    ApplianceOptions options = EarlierRelease();
    options.programs["/usr/bin/strace"] = "/usr/bin/strace";
    options.files[kPreviousVersion] = "buildnumber=\"4000\"\n";
    Appliance appliance(options);
    // seccomp-errno is outermost, so strace and the updater below it both run under the filter;
    // strace still records the refused call with its arguments. -f follows child processes, so the
    // call is seen whichever process makes it.
    const RunResult result = appliance.Run(
        WithoutKernelBlock({"/usr/bin/strace", "-f", "-qq", "-e", "trace=settimeofday", "-o",
                            "/tmp/settimeofday.trace", kUpdater, "-c", "before_service_start", "-p",
                            kPreviousVersion}));
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // Berlin's standard time is one hour east of UTC, hence -60 minutes west. The expected value
    // has no summer hour in it, so it is the same all year.
    EXPECT_THAT(appliance.ReadFile("/tmp/settimeofday.trace"),
                HasSubstr("settimeofday(NULL, {tz_minuteswest=-60, tz_dsttime=0}) = -1 EPERM"));
    // errno 1 is EPERM. The refused call is logged but does not fail the run: the status above is
    // still 0.
    EXPECT_THAT(appliance.LogMatching("): settimeofday failed, errno = 1"), ::testing::SizeIs(1));

    const struct timezone hostAfter = KernelZone();
    EXPECT_EQ(hostAfter.tz_minuteswest, hostBefore.tz_minuteswest);
    EXPECT_EQ(hostAfter.tz_dsttime, hostBefore.tz_dsttime);
}

// A successful update ends with the migration for the event "all" on the first step table, read
// from the installed system's version file; an update over the network leaves it to the boot.
TEST(ConfigUpgrade, ASuccessfulUpdateRunsTheFirstTableForEveryEvent) {
    for (const bool networkInstall : {false, true}) {
        SCOPED_TRACE(networkInstall ? "network install" : "update");
        ApplianceOptions options = EarlierRelease();
        options.networkInstall = networkInstall;
        // No -p is given here: the previous build comes from this file. 2600 lies between rows
        // 2520 and 2615, so the trail below starts its keyed rows at 2615 and run_ntpdate keeps
        // its name.
        options.files["/etc.defaults/VERSION"] = "majorversion=\"3\"\nbuildnumber=\"2600\"\n";
        Appliance appliance(options);
        // The directory has to exist before the program is installed into it. KIVO_SEQUENCE_DRIVER
        // is defined by the build and names the program to install.
        appliance.MakeDirectories("/volume1/upd@te");
        appliance.InstallProgram(KIVO_SEQUENCE_DRIVER, "/volume1/upd@te/updater");
        const RunResult result = appliance.Run(WithoutKernelBlock({"/volume1/upd@te/updater"}));
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        EXPECT_THAT(appliance.ReadFile("/tmp/update.progress"), ::testing::StartsWith("R:0:"));
        if (networkInstall) {
            EXPECT_THAT(StepTrail(appliance), IsEmpty());
            // Not even the zone step, which runs for every build, may have left a trace.
            ExpectEffects(appliance, {false, false, false, false});
        } else {
            EXPECT_THAT(appliance.LogMatching("Original version number before upgrade: "),
                        ElementsAre(HasSubstr("before upgrade: 2600, event: all")));
            EXPECT_THAT(StepTrail(appliance), ElementsAre("zone", "2615", "2615", "3199"));
            ExpectEffects(appliance, {true, false, true, true});
        }
    }
}

}  // namespace

namespace {

// A run that changed files syncs the file systems it changed before it exits; one with nothing
// due syncs none (the boot goes on at once). The file-by-file syncs of the rewrites come first,
// in both.
TEST(ConfigUpgrade, ARunThatChangedFilesSyncsTheirFileSystemsAndOneThatChangedNothingNone) {
    if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "needs strace";
    const struct {
        const char* event;
        const char* previous;
        bool changes;
    } cases[] = {{"before_scemd_start", "2173", false}, {"before_service_start", "4000", true}};
    // The first case has a low build but an event without steps; the second has only the zone step
    // due among the time rows, which is already enough to require the sync.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        ApplianceOptions options = EarlierRelease();
        options.programs["/usr/bin/strace"] = "/usr/bin/strace";
        options.files[kPreviousVersion] = std::string("buildnumber=\"") + c.previous + "\"\n";
        Appliance appliance(options);
        const RunResult result = appliance.Run(WithoutKernelBlock(
            {"/usr/bin/strace", "-f", "-qq", "-e", "trace=syncfs,sync,fsync", "-o",
             "/tmp/sync.trace", kUpdater, "-c", c.event, "-p", kPreviousVersion}));
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        const std::string trace = appliance.ReadFile("/tmp/sync.trace");
        // Only whether syncfs occurs is compared, not how often. fsync is traced as well but not
        // judged; it is there to be read in the output of a failure.
        EXPECT_EQ(trace.find("syncfs(") != std::string::npos, c.changes) << trace;
        // A plain sync() would flush every mounted file system, so neither case may call it. With
        // -f and -o, strace puts the process id and a blank before each call, which the leading
        // blank relies on.
        EXPECT_EQ(trace.find(" sync()"), std::string::npos) << trace;
    }
}

}  // namespace
