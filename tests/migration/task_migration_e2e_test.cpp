// The task conversion steps of the real updater in the simulated appliance: SMART test schedules,
// power-off lines and backup schedules become task scheduler tasks, asserted from the task store,
// /etc/crontab, the backup configurations, the hooks' records and the system log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/base64.h"
#include "sim/appliance.h"
#include "task_fixtures.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;
using kivo::test::StoredTask;
using kivo::test::TaskCronLine;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using namespace std::chrono_literals;

// The paths the updater works on in the appliance. The task store exists twice: kStore keeps it
// across a reboot and kWorkingCopy is its counterpart in /tmp. A save is expected to leave both
// with the same bytes, so many tests compare the two files with each other.
constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kPreviousVersion[] = "/tmp/previous.VERSION";
constexpr char kStore[] = "/usr/kivo/etc/scheduled_tasks";
constexpr char kWorkingCopy[] = "/tmp/scheduled_tasks";
constexpr char kCrontab[] = "/etc/crontab";
constexpr char kSmartTasks[] = "/usr/kivo/etc/smarttasks.info";
constexpr char kLocalBackups[] = "/etc/kivolocalbkp.conf";
constexpr char kLunBackups[] = "/usr/kivo/etc/lunbkp/lunbkptask.conf";
// The build passes in the path of the hook probe on the host. One binary serves for all hooks,
// because it takes its version and its behaviour from the name it is installed under.
constexpr char kHookProbe[] = KIVO_TASK_HOOK_PROBE;

const std::string& kHeader = kivo::test::kCrontabHeader;
// A crontab line that no conversion step is about. The tests put it between or after the lines to
// be converted, so the expected crontab shows both that it survives and that new lines are
// appended behind it.
const std::string kLogrotate = "0\t4\t*\t*\t*\troot\t/usr/bin/logrotate\n";

// Reads a file of the host running the tests, not of the appliance. A file that cannot be opened
// gives an empty string without any error.
std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// An appliance of an earlier release with the updater, a zone the zone step can apply, and a
// crontab of its own.
ApplianceOptions EarlierRelease(const std::string& crontab) {
    ApplianceOptions options;
    options.programs[kUpdater] = kivo::sim::UpdaterProgram();
    options.files["/etc/kivoinfo.conf"] = "unique=\"kivo_ppc_nas4200\"\ntimezone=\"UTC\"\n";
    // The zone data is copied from the host. On a host without this file the appliance gets an
    // empty zone file, and trouble shows up later in the updater's exit status rather than here.
    options.files["/usr/share/zoneinfo/Timezone/UTC"] = HostFile("/usr/share/zoneinfo/UTC");
    options.files["/usr/share/zoneinfo/Timezone/tzlist"] = "UTC=\"UTC0\"\n";
    options.files["/etc/sysconfig/clock"] = "ZONE=Timezone/UTC\nUTC=false\nARC=false\n";
    options.files[kCrontab] = crontab;
    return options;
}

// Runs the boot-time migration for a previous build; the kernel's time zone call is refused
// (it is host-wide state).
RunResult Migrate(Appliance& appliance, const std::string& build) {
    // The file is written anew on each call, so a second Migrate with the same build makes the
    // updater go through the same rows again. The tests for repeated runs depend on that.
    appliance.WriteFile(kPreviousVersion, "buildnumber=\"" + build + "\"\n");
    // Everything after "--" is the updater's own command line; what stands before it makes
    // settimeofday fail with EPERM. The status the tests look at is 0 when the steps went through
    // and 255 when one of them reported a failure.
    return appliance.Run({"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr",
                          std::to_string(SYS_settimeofday), "--", kUpdater, "-c",
                          "before_service_start", "-p", kPreviousVersion});
}

// The whole log as one text, streamed into assertions so that a failed one shows what the updater
// said.
std::string Dump(Appliance& appliance) {
    std::string text;
    for (const auto& line : appliance.LogLines()) text += line.text + "\n";
    return text;
}

// The task conversion rows that ran, in the order the log shows them. The TFTP firewall row
// shares build 3174 with the power-off row, so 3174 shows twice when that row runs.
std::vector<std::string> TaskSteps(Appliance& appliance) {
    std::vector<std::string> steps;
    for (const std::string& text : appliance.LogMatching(" update config for version: ")) {
        // The build is what follows the last space: a line ending in "update config for version:
        // 3134" gives "3134". Rows of other builds are dropped by the comparison below, so new
        // unrelated rows in the step table do not disturb the expected lists.
        const std::string build = text.substr(text.rfind(' ') + 1);
        if (build == "3134" || build == "3174" || build == "3187" || build == "3202") {
            steps.push_back(build);
        }
    }
    return steps;
}

// The text of log lines that contain the fragment, from the fragment on.
std::vector<std::string> Logged(Appliance& appliance, const std::string& fragment) {
    std::vector<std::string> found;
    for (const std::string& text : appliance.LogMatching(fragment)) {
        // What stands before the fragment is cut off, so a test can compare complete messages for
        // equality. This relies on LogMatching returning lines that do contain the fragment:
        // substr throws if find comes back with npos.
        found.push_back(text.substr(text.find(fragment)));
    }
    return found;
}

// One section of a sectioned file as written: key -> value, white space before the key and one
// pair of enclosing quotes around the value removed. Empty when there is no such section.
std::map<std::string, std::string> SectionOf(const std::string& text, const std::string& name) {
    std::map<std::string, std::string> pairs;
    std::istringstream lines(text);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '[') {
            // The header has to match in full, so asking for "1" does not pick up "[12]". Any
            // other header ends the section. If a name occurs twice, the pairs of both sections
            // are merged and the later value wins.
            inside = line == "[" + name + "]";
            continue;
        }
        // The first equals sign splits the line, so the padding of a Base64 command, as in
        // "cmd=YQ==", stays part of the value.
        const size_t equals = line.find('=');
        if (!inside || equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        // Backup configurations indent their keys with a tab, the task store does not; both give
        // the same key here. For a key of nothing but white space the search returns npos and
        // erase empties it.
        key.erase(0, key.find_first_not_of(" \t"));
        std::string value = line.substr(equals + 1);
        // The size check keeps a value that is one single quote from being taken for a pair.
        // Quotes inside stay: app args starts with a brace and is returned with all its quotes,
        // while action loses the two around it.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        pairs[key] = value;
    }
    return pairs;
}

// The section names in the order of the file, duplicates included, so comparing with ElementsAre
// checks ids, order and number at once.
std::vector<std::string> SectionNames(const std::string& text) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // For "[12]" the bracket is found at 3, so two characters from position 1 are taken: "12".
        if (!line.empty() && line[0] == '[') names.push_back(line.substr(1, line.find(']') - 1));
    }
    return names;
}

// Text that does not decode comes back marked instead of as an empty optional, so a comparison
// with the expected command fails and shows the raw value.
std::string Decoded(const std::string& base64) {
    const auto decoded = kivo::Base64Decode(base64);
    return decoded ? *decoded : "<not Base64: " + base64 + ">";
}

// Names in the store's and the crontab's directories that a replacement could leave behind.
std::vector<std::string> Temporaries(Appliance& appliance) {
    // The pattern asks for a dot after the name, so /etc/crontab itself does not match but a name
    // such as crontab.tmp would. grep exits with 1 when it finds nothing, which is the expected
    // outcome, and "|| true" turns that into success.
    const RunResult found = appliance.Shell(
        "ls -a /usr/kivo/etc /tmp /etc 2>/dev/null | grep -E '^(scheduled_tasks|crontab)\\.' || "
        "true");
    std::vector<std::string> names;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

// The hang-up records of the crond stand-in, waiting a while for the first one.
std::string Hangups(Appliance& appliance, bool expectOne) {
    for (int i = 0; expectOne && i < 100 && !appliance.Exists("/var/run/crond.hup"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    return appliance.Exists("/var/run/crond.hup") ? appliance.ReadFile("/var/run/crond.hup") : "";
}

// The text with the first occurrence of `from` replaced.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    // EXPECT and not ASSERT, since a function that returns a value cannot use ASSERT. A missing
    // text marks the test as failed and the input is returned unchanged.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Disk, kind, weekday mask in hexadecimal and time, separated by tabs. 7f sets all seven day bits,
// so this line becomes a daily task at 3:30.
const std::string kSmartLine = "hdb\tquick\t7f\t3:30\n";

// The store section the SMART line above becomes.
std::string SmartSection(int id) {
    // The section is compared as text, so the order of the keys, the empty "edit form" and the
    // quotes around the action are part of what the tests fix. The id appears twice, in the header
    // and as a key. "Test on disk 2" holds only with kDiskLocations in place, where hdb is an
    // internal disk.
    const std::string n = std::to_string(id);
    return "[" + n + "]\nid=" + n +
           "\ncan edit owner=0\ncan edit name=1\nlistable=1\ncan run from ui=1\n"
           "can delete from ui=1\ncan edit from ui=1\ncan run app same time=1\n"
           "can run task same time=0\nsimple edit form=0\nowner=0\nstart year=0\nstart month=0\n"
           "start day=0\nrun hour=3\nrun min=30\nrepeat hour=0\nlast work hour=3\n"
           "name=Test on disk 2\nedit form=\nedit dialog=KIVO.KDS.TaskScheduler.EditDialog\n"
           "app=KIVO.KDS.TaskScheduler.SMART\napp name=#smart:smart_toolbar_smart_test#\n"
           "app args={\"selected_disks\":\"hdb\",\"test_range\":\"sel\",\"test_style\":\"quick\"}\n"
           "action=\"#smart:smart_desc_quick_sel#\"\nweek=1111111\ncmd=" +
           kivo::Base64Encode("/usr/kivo/bin/kivo_smart_test --type=quick --disk=sel hdb") +
           "\nstate=enabled\ntype=daily\n";
}

// One disk for each kind of place: hdb is shown as "disk 2", hde with its unit and bay as "KX-1
// disk 3", sdq as "eSata". Disks that are not listed here, such as hdc, are shown by their device
// name.
const std::string kDiskLocations =
    "[hdb]\nlocation=internal\n"
    "[hde]\nlocation=expansion\nunit=KX-1\nbay=3\n"
    "[sdq]\nlocation=esata\n";

// Every line in the layout "disk, kind, weekdays, hour:minute" becomes a task: fields may be
// separated by any white space, the mask may carry 0x, numbers leading zeros, and what follows
// the minute (a fifth field, a note) is not looked at. A blank line holds nothing.
TEST(TaskMigration, SmartSchedulesBecomeTasksNamedForWhereTheirDiskSits) {
    // The three smartctl lines are the old form of the first three schedules below. They have to
    // go when the tasks take over, or the same tests would run twice.
    ApplianceOptions options = EarlierRelease(
        kHeader + "0\t3\t*\t*\t*\troot\t/usr/kivo/bin/smartctl -t short /dev/hdb\n" + kLogrotate +
        "5\t22\t*\t*\t1,3,5\troot\t/usr/kivo/bin/smartctl -t long /dev/hde\n"
        "15\t0\t*\t*\t0\troot\t/usr/kivo/bin/smartctl -t short /dev/sdq\n");
    options.files["/var/run/disk_location"] = kDiskLocations;
    // The fourth line has a mask with 0x, a minute of 030 that must be read as 30 and not as
    // octal, and a fifth field. The fifth uses spaces, an upper case mask and a note. After an
    // empty line and one of blanks comes a last line without a newline, which still counts.
    options.files[kSmartTasks] = kSmartLine + "hde\textended\t2a\t22:05\n" +
                                 "sdq\tquick\t1\t0:15\n" + "hdc\tquick\t0x7f\t03:030\tnightly\n" +
                                 "hdd extended  2A 4:05 # set by hand\n" + "\n \t\n" +
                                 "hdz\tquick\t41\t12:00";
    Appliance appliance(options);
    appliance.Run({"/usr/sbin/crond"});

    const RunResult result = Migrate(appliance, "3134");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_THAT(TaskSteps(appliance), ElementsAre("3134", "3174", "3174", "3187", "3202"));
    // Messages about lines that were not converted, or about a list that was kept, name
    // smarttasks.info. None of them may appear when each schedule could be read.
    EXPECT_THAT(Logged(appliance, "smarttasks.info"), IsEmpty()) << Dump(appliance);

    const std::string store = appliance.ReadFile(kStore);
    EXPECT_EQ(appliance.ReadFile(kWorkingCopy), store);
    // Ids follow the order of the list. The two blank lines between the fifth and the sixth
    // schedule use up no id.
    EXPECT_THAT(SectionNames(store), ElementsAre("1", "2", "3", "4", "5", "6"));
    // The first section is compared byte by byte; for the others the fields that depend on the
    // schedule are enough.
    EXPECT_EQ(store.substr(0, SmartSection(1).size()), SmartSection(1));
    // The lowest bit of the mask is Sunday, and week writes Sunday first. 2a is binary 0101010,
    // bits 1, 3 and 5, so week is "0101010" and the crontab gets 1,3,5. 41 has bits 0 and 6,
    // giving "1000001" and 0,6. 1 is Sunday alone, "1000000". A mask with all seven days makes the
    // type daily, any other here weekly.
    const struct {
        int id;
        const char* name;
        const char* type;
        const char* week;
        const char* hour;
        const char* minute;
        const char* kind;
        const char* disk;
        const char* action;
    } tasks[] = {
        {1, "Test on disk 2", "daily", "1111111", "3", "30", "quick", "hdb",
         "#smart:smart_desc_quick_sel#"},
        {2, "Test on KX-1 disk 3", "weekly", "0101010", "22", "5", "extended", "hde",
         "#smart:smart_desc_extend_sel#"},
        {3, "Test on eSata", "weekly", "1000000", "0", "15", "quick", "sdq",
         "#smart:smart_desc_quick_sel#"},
        {4, "Test on hdc", "daily", "1111111", "3", "30", "quick", "hdc",
         "#smart:smart_desc_quick_sel#"},
        {5, "Test on hdd", "weekly", "0101010", "4", "5", "extended", "hdd",
         "#smart:smart_desc_extend_sel#"},
        {6, "Test on hdz", "weekly", "1000001", "12", "0", "quick", "hdz",
         "#smart:smart_desc_quick_sel#"},
    };
    for (const auto& t : tasks) {
        SCOPED_TRACE(t.name);
        // A copy that is not const, because operator[] needs to insert: a key missing from the
        // store reads as an empty string and fails its comparison instead of throwing.
        auto section = SectionOf(store, std::to_string(t.id));
        EXPECT_EQ(section["name"], t.name);
        EXPECT_EQ(section["type"], t.type);
        EXPECT_EQ(section["week"], t.week);
        EXPECT_EQ(section["run hour"], t.hour);
        EXPECT_EQ(section["last work hour"], t.hour);
        EXPECT_EQ(section["run min"], t.minute);
        EXPECT_EQ(section["action"], t.action);
        EXPECT_EQ(Decoded(section["cmd"]), std::string("/usr/kivo/bin/kivo_smart_test --type=") +
                                               t.kind + " --disk=sel " + t.disk);
        EXPECT_EQ(section["app args"], std::string("{\"selected_disks\":\"") + t.disk +
                                           "\",\"test_range\":\"sel\",\"test_style\":\"" + t.kind +
                                           "\"}");
    }
    // The smartctl lines are gone, the tasks' lines are there, the other line stays.
    EXPECT_EQ(appliance.ReadFile(kCrontab),
              kHeader + kLogrotate + TaskCronLine("30\t3\t*\t*\t*", 1) +
                  TaskCronLine("5\t22\t*\t*\t1,3,5", 2) + TaskCronLine("15\t0\t*\t*\t0", 3) +
                  TaskCronLine("30\t3\t*\t*\t*", 4) + TaskCronLine("5\t4\t*\t*\t1,3,5", 5) +
                  TaskCronLine("0\t12\t*\t*\t0,6", 6));
    // The list is removed once all of its schedules are stored. It is what a later run would
    // convert from, so its absence also means that this step has nothing left to do.
    EXPECT_FALSE(appliance.Exists(kSmartTasks));
    EXPECT_THAT(Hangups(appliance, true), HasSubstr("HUP 1 "));
    EXPECT_THAT(Temporaries(appliance), IsEmpty());
}

// A line that gives no schedule (a field missing, a disk name that is no plain word, a time of
// day that is none, a line over the line limit) does not vanish: its text is logged, the list
// stays with every line, and so do the smartctl lines, which may still be what runs it. The
// lines that are schedules become tasks, once: a second run makes none again.
TEST(TaskMigration, SmartLinesThatCannotBeConvertedAreLoggedAndKeepTheList) {
    const std::string crontab =
        kHeader + "0\t3\t*\t*\t*\troot\t/usr/kivo/bin/smartctl -t short /dev/hdb\n" + kLogrotate;
    // The length of 19 is given because the text holds a NUL, at which the constructor without a
    // length would stop. It counts "hd", the NUL, "b" and the rest up to and including the
    // newline. The space after \xff ends the escape; without it the b of "binary" would be read as
    // another hexadecimal digit.
    const std::string list = kSmartLine + std::string("hd\0b\tquick\t7f\t1:00\n", 19) +
                             "\x01\x02\xff binary\n" + std::string(5000, 'a') + "\n" +
                             "hda;reboot\tquick\t7f\t1:00\n" + "hdc\tquick\t7f\t25:00\n" +
                             "hdq\tquick\t7f\n" + "\n" + "hde\textended\t2a\t22:05\n";
    ApplianceOptions options = EarlierRelease(crontab);
    options.files["/var/run/disk_location"] = kDiskLocations;
    options.files[kSmartTasks] = list;
    Appliance appliance(options);

    const std::vector<std::string> logged = {
        "smarttasks.info line 2 is not converted (not in the layout disk, kind, weekdays, "
        "hour:minute): [hd\\x00b\\x09quick\\x097f\\x091:00]",
        "smarttasks.info line 3 is not converted (not in the layout disk, kind, weekdays, "
        "hour:minute): [\\x01\\x02\\xff binary]",
        "smarttasks.info line 4 is not converted (line too long): [" + std::string(256, 'a') +
            "...]",
        "smarttasks.info line 5 is not converted (bad disk name): "
        "[hda;reboot\\x09quick\\x097f\\x091:00]",
        "smarttasks.info line 6 is not converted (bad time): [hdc\\x09quick\\x097f\\x0925:00]",
        "smarttasks.info line 7 is not converted (not in the layout disk, kind, weekdays, "
        "hour:minute): [hdq\\x09quick\\x097f]",
        "smarttasks.info kept: 6 of its lines are not converted",
        "smarttasks.info to task scheduler",  // the end of "Failed to move smarttasks.info ..."
    };
    // Both runs use the same appliance, so the second one meets the list that was kept and the
    // tasks the first one made.
    for (const int run : {1, 2}) {
        SCOPED_TRACE(run);
        const RunResult result = Migrate(appliance, "3134");
        EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
        std::vector<std::string> expected;
        // The log is not cleared between the runs, so the messages are expected once after the
        // first run and twice after the second.
        for (int i = 0; i < run; ++i) expected.insert(expected.end(), logged.begin(), logged.end());
        EXPECT_THAT(Logged(appliance, "smarttasks.info"), ElementsAreArray(expected))
            << Dump(appliance);
        EXPECT_THAT(appliance.LogMatching("Failed to move smarttasks.info to task scheduler"),
                    SizeIs(run));
        EXPECT_EQ(appliance.ReadFile(kSmartTasks), list);
        const std::string store = appliance.ReadFile(kStore);
        // Still two tasks after the second run: the schedules of the first and the last line are
        // recognised in the store instead of getting ids 3 and 4.
        EXPECT_THAT(SectionNames(store), ElementsAre("1", "2"));
        EXPECT_EQ(store.substr(0, SmartSection(1).size()), SmartSection(1));
        EXPECT_EQ(SectionOf(store, "2")["name"], "Test on KX-1 disk 3");
        // The whole old crontab stays in front, its smartctl line included, and the two tasks'
        // lines follow it. In the second run they are not added again.
        EXPECT_EQ(appliance.ReadFile(kCrontab), crontab + TaskCronLine("30\t3\t*\t*\t*", 1) +
                                                    TaskCronLine("5\t22\t*\t*\t1,3,5", 2));
    }
}

// A run cut short after saving the first line's task (into the store, not yet into the crontab)
// leaves the list in place: the next run takes that task over instead of making it again, a
// second identical line still gets a task of its own, and every task has its crontab line.
TEST(TaskMigration, SmartConversionCutShortIsFinishedWithoutASecondTask) {
    ApplianceOptions options = EarlierRelease(
        kHeader + "0\t3\t*\t*\t*\troot\t/usr/kivo/bin/smartctl -t short /dev/hdb\n" + kLogrotate);
    options.files["/var/run/disk_location"] = kDiskLocations;
    options.files[kSmartTasks] = kSmartLine + kSmartLine + "hde\textended\t2a\t22:05\n";
    // The state after the interruption: both copies of the store hold task 1, while the crontab
    // has no line for it and still has the smartctl line.
    options.files[kStore] = SmartSection(1);
    options.files[kWorkingCopy] = SmartSection(1);
    Appliance appliance(options);

    const RunResult result = Migrate(appliance, "3134");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    const std::string store = appliance.ReadFile(kStore);
    // A stored task answers for one line of the list and not for all equal ones. The first line is
    // matched with task 1, the second finds no task left to match and becomes task 2, and hde gets
    // 3.
    EXPECT_THAT(SectionNames(store), ElementsAre("1", "2", "3"));
    EXPECT_EQ(store.substr(0, SmartSection(1).size() + SmartSection(2).size()),
              SmartSection(1) + SmartSection(2));
    EXPECT_EQ(SectionOf(store, "3")["name"], "Test on KX-1 disk 3");
    EXPECT_EQ(appliance.ReadFile(kCrontab),
              kHeader + kLogrotate + TaskCronLine("30\t3\t*\t*\t*", 1) +
                  TaskCronLine("30\t3\t*\t*\t*", 2) + TaskCronLine("5\t22\t*\t*\t1,3,5", 3));
    EXPECT_FALSE(appliance.Exists(kSmartTasks));
}

// The list is what starts the conversion. Without it even a smartctl line in the crontab stays,
// since removing it would drop a schedule that no task replaces. No store is created and crond is
// not told to reload.
TEST(TaskMigration, WithoutSmartScheduleListNothingIsTouched) {
    ApplianceOptions options =
        EarlierRelease(kHeader + "0\t3\t*\t*\t*\troot\t/usr/kivo/bin/smartctl -t short /dev/hdb\n");
    Appliance appliance(options);
    appliance.Run({"/usr/sbin/crond"});
    EXPECT_EQ(Migrate(appliance, "3134").status, 0) << Dump(appliance);
    EXPECT_EQ(appliance.ReadFile(kCrontab),
              kHeader + "0\t3\t*\t*\t*\troot\t/usr/kivo/bin/smartctl -t short /dev/hdb\n");
    EXPECT_FALSE(appliance.Exists(kStore));
    EXPECT_FALSE(appliance.Exists(kWorkingCopy));
    EXPECT_EQ(Hangups(appliance, false), "");
}

TEST(TaskMigration, ANewTaskTakesTheFirstFreeIdAndOnlyReadableEnabledTasksGetLines) {
    // A line for a task that is in no store. The crontab lines of tasks are derived from the store
    // on a save, so this one has to disappear in each case below.
    const std::string stale = TaskCronLine("0\t1\t*\t*\t*", 99);
    // Three sections that cannot be read, each for another reason: this one has no cmd key at all.
    const std::string noCommand =
        "[7]\nid=7\nrun hour=7\nrun min=0\nname=x\napp=a\napp name=b\n"
        "action=c\nstate=enabled\ntype=daily\n";
    // An hour of "7a" must not pass as 7. The empty cmd comes after it in the section and is not
    // the reason for the refusal that is expected in the log.
    const std::string badHour =
        "[8]\nid=8\nrun hour=7a\nrun min=0\nname=x\napp=a\napp name=b\n"
        "action=c\ncmd=\nstate=enabled\ntype=daily\n";
    // A command stored as plain text, where the store expects Base64.
    const std::string cmdNotBase64 =
        "[9]\nid=9\nrun hour=7\nrun min=0\nname=x\napp=a\n"
        "app name=b\naction=c\ncmd=/bin/echo hi\nstate=enabled\n"
        "type=daily\n";
    const struct {
        const char* name;
        // The contents of the two copies before the run; nullopt means that the file does not
        // exist, which is not the same as an empty store.
        std::optional<std::string> working, persistent;
        // The id the new task has to get: the lowest one from 1 up that no section uses. Ids 1, 2
        // and 4 give 3, ids 2 and 3 give 1. A section that cannot be read still occupies its id,
        // so a damaged [2] beside task 1 gives 3 and not 2.
        int id;
        std::vector<int> lines;  // tasks with a crontab line, at <id>:00 (the new one at 3:30)
        std::vector<std::string> logged;
    } cases[] = {
        {"first task ever", std::nullopt, std::nullopt, 1, {1}, {}},
        {"ids 1, 2 (disabled), 4 and three sections that cannot be read",
         StoredTask(1) + StoredTask(2, "disabled") + StoredTask(4) + noCommand + badHour +
             cmdNotBase64,
         std::nullopt,
         3,
         {1, 3, 4},
         {"Get hash value failed. key:[cmd].", "parm_table[15].fnFromHashStr failed.",
          "Base64 decoding failed. [/bin/echo hi]"}},
        {"ids 2 and 3", StoredTask(2) + StoredTask(3), std::nullopt, 1, {1, 2, 3}, {}},
        {"ids 1, 2 and 3",
         StoredTask(1) + StoredTask(2) + StoredTask(3),
         std::nullopt,
         4,
         {1, 2, 3, 4},
         {}},
        {"a damaged section keeps its id",
         StoredTask(1) + "[2]\nid=2\nname=no run time\n",
         std::nullopt,
         3,
         {1, 3},
         {"Get hash value failed. key:[run hour]."}},
        {"only the persistent store, as after a reboot",
         std::nullopt,
         StoredTask(1) + StoredTask(2),
         3,
         {1, 2, 3},
         {}},
        // One stored task whose run time makes no crontab line stops no other save: it is
        // logged and has no line, the others keep theirs.
        {"a task whose run minute is 75",
         StoredTask(1) + Replaced(StoredTask(7), "run min=0\n", "run min=75\n"),
         std::nullopt,
         2,
         {1, 2},
         {"Failed to convert task [7] to cron line."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = EarlierRelease(kHeader + stale + kLogrotate);
        options.files["/var/run/disk_location"] = kDiskLocations;
        options.files[kSmartTasks] = kSmartLine;
        if (c.working) options.files[kWorkingCopy] = *c.working;
        if (c.persistent) options.files[kStore] = *c.persistent;
        Appliance appliance(options);
        const RunResult result = Migrate(appliance, "3134");
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);

        // The store a save starts from is the working copy or, where there is none, the persistent
        // one. Its text has to come back unchanged in front of the new section, sections that
        // cannot be read included, so a save does not destroy what it does not understand.
        const std::string before = c.working.value_or(c.persistent.value_or(""));
        const std::string expected = before + SmartSection(c.id);
        EXPECT_EQ(appliance.ReadFile(kStore), expected);
        EXPECT_EQ(appliance.ReadFile(kWorkingCopy), expected);
        std::string crontab = kHeader + kLogrotate;
        for (const int id : c.lines) {
            // The lines are expected in the order of the ids and not of the store: with ids 2 and
            // 3 stored, the new task 1 stands last in the store but first in the crontab. Stored
            // tasks run at minute 0 of the hour that equals their id, so task 4 has "0 4".
            crontab += id == c.id ? TaskCronLine("30\t3\t*\t*\t*", id)
                                  : TaskCronLine("0\t" + std::to_string(id) + "\t*\t*\t*", id);
        }
        EXPECT_EQ(appliance.ReadFile(kCrontab), crontab);
        for (const std::string& fragment : c.logged) {
            EXPECT_THAT(appliance.LogMatching(fragment), Not(IsEmpty())) << Dump(appliance);
        }
        EXPECT_FALSE(appliance.Exists(kSmartTasks));
    }
}

// The backup configurations of an earlier release, each set scheduled by a crontab line.
struct Backups {
    // Some sets are there for an edge. "nosched" has no crontab line, and "empty" has no keys.
    // "lunlocal" has an empty bkp_ip and counts as a local target, while "lunnet" has an address
    // and counts as a network one.
    std::map<std::string, std::string> files = {
        {kLocalBackups,
         "[daily]\n\tdest=\"usbshare1\"\n[weekly]\n\tdest=\"usbshare2\"\n"
         "[nosched]\n\tdest=\"usbshare3\"\n"},
        {"/etc/kivonetbkp.conf", "[remote]\n\ttarget=\"192.0.2.9\"\n"},
        {"/etc/kivonetbkps3.conf", "[cloud]\n\tbucket=\"archive\"\n"},
        {kLunBackups,
         "[lunlocal]\n\tlunname=\"lun1\"\n\tbkp_ip=\"\"\n\tbkp_server=\"\"\n"
         "[lunnet]\n\tlunname=\"lun2\"\n\tbkp_ip=\"192.0.2.7\"\n[empty]\n"},
    };
    // The hour fields cover a range with a step (1-23/2 and 2-20/6) and a single hour. The tool
    // and the option before the set's name differ between the kinds of backup, and the step has to
    // find its set through each of these forms.
    std::string crontab = kHeader +
                          "0\t1-23/2\t*\t*\t*\troot\t/usr/kivo/bin/kivolocalbkp -a \"daily\"\n"
                          "5\t2-20/6\t*\t*\t1,3,5\troot\t/usr/kivo/bin/kivolocalbkp -a \"weekly\"\n"
                          "30\t4\t*\t*\t6\troot\t/usr/kivo/bin/kivonetbkp -a \"remote\"\n"
                          "15\t23\t*\t*\t*\troot\t/usr/kivo/bin/kivonetbkps3 --s3add \"cloud\"\n"
                          "0\t2\t*\t*\t0\troot\t/usr/kivo/bin/kivolunbkp --eq \"lunlocal\"\n"
                          "0\t3\t*\t*\t0\troot\t/usr/kivo/bin/kivolunbkp --eq \"lunnet\"\n" +
                          kLogrotate;
};

std::map<std::string, std::string> FilesOf(Appliance& appliance, const Backups& backups) {
    std::map<std::string, std::string> files;
    // The paths come from the backups while the contents are read from the appliance, so two calls
    // around a run show whether it changed any of these files.
    for (const auto& [path, content] : backups.files) files[path] = appliance.ReadFile(path);
    for (const char* path : {kStore, kWorkingCopy, kCrontab})
        files[path] = appliance.ReadFile(path);
    return files;
}

TEST(TaskMigration, BackupSchedulesBecomeTasksOnceAndASecondRunKeepsEveryId) {
    const Backups backups;
    ApplianceOptions options = EarlierRelease(backups.crontab);
    for (const auto& [path, content] : backups.files) options.files[path] = content;
    Appliance appliance(options);
    appliance.Run({"/usr/sbin/crond"});

    const RunResult result = Migrate(appliance, "3187");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    EXPECT_THAT(TaskSteps(appliance), ElementsAre("3187", "3202"));
    // The set without keys is reported and passed over. It does not make the step fail, and the
    // sets before it keep their tasks.
    EXPECT_THAT(Logged(appliance, "Failed to get task config"),
                ElementsAre("Failed to get task config, task = empty"));

    const std::string store = appliance.ReadFile(kStore);
    EXPECT_EQ(appliance.ReadFile(kWorkingCopy), store);
    EXPECT_THAT(SectionNames(store), ElementsAre("1", "2", "3", "4", "5", "6"));
    // A range with a step is split over three fields: 1-23/2 gives hour 1, last hour 23 and repeat
    // 2, and 2-20/6 gives 2, 20 and 6. A single hour such as 4 gives 4, 4 and repeat 0. Ids run on
    // from one configuration file to the next in the order of the table.
    const struct {
        const char* file;
        const char* set;
        int id;
        const char* command;
        const char* app;
        const char* action;
        const char* hour;
        const char* lastHour;
        const char* repeat;
        const char* minute;
        const char* week;
    } tasks[] = {
        {kLocalBackups, "daily", 1, "/usr/kivo/bin/kivolocalbkp -a \"daily\"",
         "KIVO.KDS.BackupApp.LocalBackup", "#tree:leaf_usbbkp#", "1", "23", "2", "0", "1111111"},
        {kLocalBackups, "weekly", 2, "/usr/kivo/bin/kivolocalbkp -a \"weekly\"",
         "KIVO.KDS.BackupApp.LocalBackup", "#tree:leaf_usbbkp#", "2", "20", "6", "5", "0101010"},
        {"/etc/kivonetbkp.conf", "remote", 3, "/usr/kivo/bin/kivonetbkp -a \"remote\"",
         "KIVO.KDS.BackupApp.NetBackup", "#netbackup:netbkp_subject#", "4", "4", "0", "30",
         "0000001"},
        {"/etc/kivonetbkps3.conf", "cloud", 4, "/usr/kivo/bin/kivonetbkps3 --s3add \"cloud\"",
         "KIVO.KDS.BackupApp.S3Backup", "#netbackup:netbkp_s3_main_subject#", "23", "23", "0", "15",
         "1111111"},
        {kLunBackups, "lunlocal", 5, "/usr/kivo/bin/kivolunbkp --eq \"lunlocal\"",
         "KIVO.KDS.BackupApp.LUNBackup", "#lunbkp:local_lunbkp#", "2", "2", "0", "0", "1000000"},
        {kLunBackups, "lunnet", 6, "/usr/kivo/bin/kivolunbkp --eq \"lunnet\"",
         "KIVO.KDS.BackupApp.LUNBackup", "#lunbkp:net_lunbkp#", "3", "3", "0", "0", "1000000"},
    };
    for (const auto& t : tasks) {
        SCOPED_TRACE(t.set);
        auto task = SectionOf(store, std::to_string(t.id));
        EXPECT_EQ(task["name"], t.set);
        EXPECT_EQ(Decoded(task["cmd"]), t.command);
        EXPECT_EQ(task["app"], t.app);
        EXPECT_EQ(task["app name"], "#backup:app_name#");
        EXPECT_EQ(task["action"], t.action);
        // Weekly even where the crontab line ran every day: such a schedule is stored with all
        // seven days set, unlike a SMART schedule, which becomes daily.
        EXPECT_EQ(task["type"], "weekly");
        EXPECT_EQ(task["week"], t.week);
        EXPECT_EQ(task["run hour"], t.hour);
        EXPECT_EQ(task["last work hour"], t.lastHour);
        EXPECT_EQ(task["repeat hour"], t.repeat);
        EXPECT_EQ(task["run min"], t.minute);
        EXPECT_EQ(task["state"], "enabled");
        EXPECT_EQ(task["can run app same time"], "1");
        EXPECT_EQ(task["can run task same time"], "1");
        EXPECT_EQ(task["can run from ui"], "0");
        EXPECT_EQ(task["can edit name"], "0");
        EXPECT_EQ(task["can edit owner"], "0");
        // The link from the set back to its task. A later run and the 3202 step find the task
        // through this id, so it has to agree with the section in the store.
        auto set = SectionOf(appliance.ReadFile(t.file), t.set);
        EXPECT_EQ(set["schedule_id"], std::to_string(t.id));
    }
    // A set without a schedule is marked with -1 and not left without the key, so it can be told
    // from one that was not looked at yet.
    EXPECT_EQ(SectionOf(appliance.ReadFile(kLocalBackups), "nosched")["schedule_id"], "-1");
    EXPECT_EQ(SectionOf(appliance.ReadFile(kLunBackups), "lunlocal")["dest_type"], "0");
    EXPECT_EQ(SectionOf(appliance.ReadFile(kLunBackups), "lunnet")["dest_type"], "1");
    EXPECT_THAT(SectionOf(appliance.ReadFile(kLunBackups), "empty"), IsEmpty());
    // The lines are written from the stored fields and not copied, so ranges come out as lists:
    // from 2 in steps of 6 up to 20 gives 2,8,14,20. The old lines of the backup tools are gone,
    // and a schedule for every day lists 0 to 6 because its type is weekly.
    EXPECT_EQ(appliance.ReadFile(kCrontab),
              kHeader + kLogrotate +
                  TaskCronLine("0\t1,3,5,7,9,11,13,15,17,19,21,23\t*\t*\t0,1,2,3,4,5,6", 1) +
                  TaskCronLine("5\t2,8,14,20\t*\t*\t1,3,5", 2) + TaskCronLine("30\t4\t*\t*\t6", 3) +
                  TaskCronLine("15\t23\t*\t*\t0,1,2,3,4,5,6", 4) +
                  TaskCronLine("0\t2\t*\t*\t0", 5) + TaskCronLine("0\t3\t*\t*\t0", 6));
    EXPECT_THAT(Hangups(appliance, true), HasSubstr("HUP 1 "));

    // The whole migration again: no second task, every id kept, every file as it was.
    const auto after = FilesOf(appliance, backups);
    const RunResult again = Migrate(appliance, "3187");
    EXPECT_EQ(again.status, 0) << again.Describe() << Dump(appliance);
    // Compared as a bool, so a failure does not print the maps. Equal files mean that the second
    // run took the stored ids for what they are and found no old line to convert.
    EXPECT_TRUE(FilesOf(appliance, backups) == after);
    EXPECT_THAT(Temporaries(appliance), IsEmpty());
}

TEST(TaskMigration, ABackupSetNameWithQuotesTabsAndDollarsReachesTheToolAsOneArgument) {
    // In the appliance this name holds a double quote, a tab, a dollar sign, backquotes and, at
    // its end, a backslash followed by the letter n, not a newline.
    const std::string name = "we\"ek\tly $HOME `id` \\n";
    ApplianceOptions options = EarlierRelease(
        kHeader + "0\t3\t*\t*\t*\troot\t/usr/kivo/bin/kivolocalbkp -a \"" + name + "\"\n");
    options.files[kLocalBackups] = "[" + name + "]\n\tdest=\"usbshare1\"\n";
    options.files["/usr/kivo/bin/kivolocalbkp"] = "#!/bin/sh\nprintf '%s' \"$2\" > /tmp/argument\n";
    Appliance appliance(options);
    appliance.Run({"/bin/chmod", "755", "/usr/kivo/bin/kivolocalbkp"});

    const RunResult result = Migrate(appliance, "3187");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    auto task = SectionOf(appliance.ReadFile(kStore), "1");
    const std::string command = Decoded(task["cmd"]);
    // Inside double quotes the shell gives a meaning to the double quote, the dollar sign, the
    // backquote and the backslash, so each of them gets a backslash in front. The tab has none
    // there and stays as it is. Without the escaping the shell would expand $HOME and run id.
    EXPECT_EQ(command, "/usr/kivo/bin/kivolocalbkp -a \"we\\\"ek\tly \\$HOME \\`id\\` \\\\n\"");
    EXPECT_EQ(task["name"], name);
    // The name is escaped in the command alone; the task's name and the section header keep it as
    // it was.
    EXPECT_EQ(SectionOf(appliance.ReadFile(kLocalBackups), name)["schedule_id"], "1");
    EXPECT_EQ(appliance.ReadFile(kCrontab), kHeader + TaskCronLine("0\t3\t*\t*\t0,1,2,3,4,5,6", 1));

    // The task runner starts the command with the shell.
    const RunResult ran = appliance.Run({"/bin/sh", "-c", command});
    EXPECT_EQ(ran.status, 0) << ran.Describe();
    EXPECT_EQ(appliance.ReadFile("/tmp/argument"), name);
}

TEST(TaskMigration, BackupLinesWithOddFieldsStayAndTheirSetsGetNoTask) {
    // One fault each: a range of hours without a step, a weekday of 7, a minute that is no number
    // and an hour beyond 23. The set's name is in the crontab line and in the configuration, so
    // each message can be traced to its case.
    const struct {
        const char* set;
        const char* line;
        const char* logged;
    } cases[] = {
        {"range", "0\t2-20\t*\t*\t*", "hour field format error. : 2-20"},
        {"sunday7", "0\t3\t*\t*\t7",
         "Schedule of [sunday7] names no weekday; left in /etc/crontab"},
        {"letters", "x\t3\t*\t*\t*", "wday or hours field from /etc/crontab is empty"},
        {"hour25", "0\t25\t*\t*\t*", "hour field exceeded."},
    };
    std::string crontab = kHeader;
    std::string conf;
    for (const auto& c : cases) {
        crontab +=
            std::string(c.line) + "\troot\t/usr/kivo/bin/kivolocalbkp -a \"" + c.set + "\"\n";
        conf += std::string("[") + c.set + "]\n\tdest=\"usbshare1\"\n";
    }
    ApplianceOptions options = EarlierRelease(crontab);
    options.files[kLocalBackups] = conf;
    Appliance appliance(options);
    const RunResult result = Migrate(appliance, "3187");
    // Schedules that cannot be expressed as a task do not count as a failure of the step, unlike
    // SMART lines that cannot be converted.
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // The crontab has to stay as it was, because the old lines are still what runs these backups.
    EXPECT_EQ(appliance.ReadFile(kCrontab), crontab);
    EXPECT_FALSE(appliance.Exists(kStore));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_EQ(SectionOf(appliance.ReadFile(kLocalBackups), c.set)["schedule_id"], "-1");
        EXPECT_THAT(appliance.LogMatching(c.logged), SizeIs(1)) << Dump(appliance);
    }
}

// A backup task of the old release's form, and the sets that name it.
std::string OldBackupTask(int id, const std::string& set) {
    // The stored task's command is looked up in its encoded form and exchanged for one in the old
    // form, which names the set without an option or quotes. If StoredTask came to use another
    // command, find would return npos and replace would throw, so the mismatch cannot go
    // unnoticed.
    std::string task = StoredTask(id);
    const std::string from = "cmd=" + kivo::Base64Encode("/bin/echo task " + std::to_string(id));
    task.replace(task.find(from), from.size(),
                 "cmd=" + kivo::Base64Encode("/usr/kivo/bin/kivolocalbkp " + set));
    return task;
}

TEST(TaskMigration, AnEditOfATaskThatIsGoneWritesNothingAndTheOtherSetsAreStillConverted) {
    const struct {
        const char* name;
        std::string sets;
        bool converted;  // the set "kept" had its task updated
    } cases[] = {
        {"only the set whose task is gone", "[gone]\n\tschedule_id=\"9\"\n", false},
        {"beside sets that convert and sets without a task",
         "[gone]\n\tschedule_id=\"9\"\n[kept]\n\tschedule_id=\"1\"\n[none]\n\tschedule_id=\"-1\"\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The line already fits task 1. The update changes the command and not the time, so the
        // crontab has to be the same afterwards in both cases.
        const std::string crontab = kHeader + TaskCronLine("0\t1\t*\t*\t*", 1);
        ApplianceOptions options = EarlierRelease(crontab);
        options.files[kLocalBackups] = c.sets;
        options.files[kWorkingCopy] = OldBackupTask(1, "kept");
        Appliance appliance(options);
        const RunResult result = Migrate(appliance, "3202");
        EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
        // One message, for the set that names task 9. The set with -1 has no task to load and must
        // not add a second.
        EXPECT_THAT(Logged(appliance, "Failed to load schedule."), SizeIs(1));
        EXPECT_THAT(Logged(appliance, "UpdateBackupSchedSetting() failed"),
                    ElementsAre("UpdateBackupSchedSetting() failed, local backup."));
        // The configurations are left alone, the reference to the missing task included: this step
        // edits tasks and not sets.
        EXPECT_EQ(appliance.ReadFile(kLocalBackups), c.sets);
        EXPECT_EQ(appliance.ReadFile(kCrontab), crontab);
        if (!c.converted) {
            // With nothing to update there is no save, and so the persistent copy is not created
            // either.
            EXPECT_EQ(appliance.ReadFile(kWorkingCopy), OldBackupTask(1, "kept"));
            EXPECT_FALSE(appliance.Exists(kStore));
            continue;
        }
        const std::string store = appliance.ReadFile(kStore);
        // One successful edit saves both copies, although only the working copy existed before.
        EXPECT_EQ(appliance.ReadFile(kWorkingCopy), store);
        EXPECT_THAT(SectionNames(store), ElementsAre("1"));
        auto task = SectionOf(store, "1");
        // The old command is rebuilt in the form the 3187 step writes, with the option and the
        // quoted name, and the task may now run beside itself. Its name is not part of the update
        // and stays.
        EXPECT_EQ(Decoded(task["cmd"]), "/usr/kivo/bin/kivolocalbkp -a \"kept\"");
        EXPECT_EQ(task["can run task same time"], "1");
        EXPECT_EQ(task["name"], "Task 1");
    }
}

TEST(TaskMigration, APowerScheduleTaskIsFoundInItsOwnStoreAndLeftAsItIs) {
    const std::string crontab = kHeader + kLogrotate;
    const std::string powerTask = StoredTask(60000001);
    ApplianceOptions options = EarlierRelease(crontab);
    // Both ids have eight digits and differ in the last one, but only the first is in the power
    // store. The two sets thus fail at different points: one when its task is written, the other
    // when it is looked up.
    options.files[kLocalBackups] =
        "[power]\n\tschedule_id=\"60000001\"\n[missing]\n\tschedule_id=\"60000002\"\n";
    options.files["/usr/kivo/etc/autopower_tasks"] = powerTask;
    Appliance appliance(options);
    const RunResult result = Migrate(appliance, "3202");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // The first set's task was loaded from the power store, whose backend refuses the edit; the
    // second set names a task no backend holds.
    EXPECT_THAT(Logged(appliance, "kivoautopower does not support"),
                ElementsAre(HasSubstr("kivoautopower does not support set. [0xD900 ")));
    EXPECT_THAT(Logged(appliance, "Failed to load schedule."), SizeIs(1));
    EXPECT_THAT(Logged(appliance, "No get_by_id backend is found for task "),
                ElementsAre("No get_by_id backend is found for task [60000002] "));
    EXPECT_EQ(appliance.ReadFile("/usr/kivo/etc/autopower_tasks"), powerTask);
    EXPECT_EQ(appliance.ReadFile(kCrontab), crontab);
    // Neither copy of the ordinary store may appear: a task of the power store must not be moved
    // there by an edit that was refused.
    EXPECT_FALSE(appliance.Exists(kStore));
    EXPECT_FALSE(appliance.Exists(kWorkingCopy));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline yields no extra element for a final newline, so a log that ends with one gives
    // exactly its lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TaskMigration, EditHooksOfThisModuleVersionRunBeforeAndAfterWithOnlyTheTaskVariables) {
    ApplianceOptions options = EarlierRelease(kHeader + TaskCronLine("0\t1\t*\t*\t*", 1));
    options.files[kLocalBackups] = "[kept]\n\tschedule_id=\"1\"\n";
    options.files[kWorkingCopy] = OldBackupTask(1, "kept");
    // What follows the "@" is what the probe answers to --sdk-mod-ver. The two 1.0 hooks are run;
    // 2.0 and also 1.1, which differs in the minor number alone, are asked for their version and
    // then passed over.
    options.programs["/usr/libexec/task_edit/10-probe@1.0"] = kHookProbe;
    options.programs["/usr/libexec/task_edit/20-probe@2.0"] = kHookProbe;
    options.programs["/usr/libexec/task_edit/30-sleeper@1.0"] = kHookProbe;
    options.programs["/usr/local/libexec/task_edit/05-newer@1.1"] = kHookProbe;
    // A fitting version but in the directory for another event. An edit must not even ask this
    // hook for its version, so at the end its log must not exist.
    options.programs["/usr/libexec/task_create/probe@1.0"] = kHookProbe;
    options.files["/usr/libexec/task_edit/README"] = "not a program\n";
    Appliance appliance(options);
    // The probe opens its log without creating the directory. If it were missing, the writes would
    // fail silently and the hooks would seem not to have run.
    appliance.MakeDirectories("/tmp/hooks", 0777);

    const RunResult result = Migrate(appliance, "3202");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // The edit went through although one hook had to be killed in both phases.
    EXPECT_EQ(Decoded(SectionOf(appliance.ReadFile(kStore), "1")["cmd"]),
              "/usr/kivo/bin/kivolocalbkp -a \"kept\"");
    // The sleeping hook is reported once for each phase. Its failure in the first phase neither
    // stops the edit nor keeps it from being started for the second.
    EXPECT_THAT(Logged(appliance, "Fail to execute service plugin script"),
                ElementsAre(HasSubstr("(/usr/libexec/task_edit/30-sleeper@1.0 4) [0x2E00 "),
                            HasSubstr("(/usr/libexec/task_edit/30-sleeper@1.0 5) [0x2E00 ")))
        << Dump(appliance);

    // The values before and after the edit are the same here, because the command and the
    // permission to run beside itself, which the edit changes, have no variable among these.
    std::vector<std::string> task;
    for (const char* prefix : {"ORG_", "NEW_"}) {
        const std::string p = prefix;
        for (const std::string& variable :
             {p + "APP=KIVO.KDS.Test", p + "BACKEND=-2", p + "DAY=1", p + "HOUR=1",
              p + "LAST_WORK_HOUR=0", p + "MIN=0", p + "MONTH=1", p + "NAME=Task 1", p + "OWNER=0",
              p + "REPEAT_HOUR=0", p + "STATE=1", p + "TASK_ID=1", p + "TYPE=1", p + "WEEK=1111111",
              p + "YEAR=2020"}) {
            task.push_back(variable);
        }
    }
    // The complete environment a hook may see: besides the task's variables just PATH and RESULT.
    // As the probe writes all it was given, any variable inherited from the updater would show as
    // an extra line.
    std::vector<std::string> environment = task;
    environment.push_back(
        "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/kivo/sbin:/usr/kivo/bin:/usr/local/sbin:"
        "/usr/local/bin");
    environment.push_back("RESULT=0");
    // The probe sorts its variables with the same byte order, so both lists can be compared line
    // by line.
    std::sort(environment.begin(), environment.end());
    std::vector<std::string> probe = {"start --sdk-mod-ver", "end --sdk-mod-ver", "start --pre"};
    probe.insert(probe.end(), environment.begin(), environment.end());
    // The end of the first phase is directly followed by the start of the second, and both get the
    // same environment, RESULT=0 included.
    probe.insert(probe.end(), {"end --pre", "start --post"});
    probe.insert(probe.end(), environment.begin(), environment.end());
    probe.push_back("end --post");
    EXPECT_THAT(Lines(appliance.ReadFile("/tmp/hooks/10-probe@1.0.log")), ElementsAreArray(probe));

    // The version question is answered in full, since the probe sleeps only in the other branch.
    // In both phases the environment is there, flushed before the sleep, but the "end" lines are
    // missing because the hook was killed while it slept.
    std::vector<std::string> sleeper = {"start --sdk-mod-ver", "end --sdk-mod-ver", "start --pre"};
    sleeper.insert(sleeper.end(), environment.begin(), environment.end());
    sleeper.push_back("start --post");
    sleeper.insert(sleeper.end(), environment.begin(), environment.end());
    EXPECT_THAT(Lines(appliance.ReadFile("/tmp/hooks/30-sleeper@1.0.log")),
                ElementsAreArray(sleeper));
    for (const char* other : {"20-probe@2.0", "05-newer@1.1"}) {
        EXPECT_THAT(Lines(appliance.ReadFile(std::string("/tmp/hooks/") + other + ".log")),
                    ElementsAre("start --sdk-mod-ver", "end --sdk-mod-ver"))
            << other;
    }
    EXPECT_FALSE(appliance.Exists("/tmp/hooks/probe@1.0.log"));
}

TEST(TaskMigration, PoweroffLinesKeepTheirSchedulesWithoutAReload) {
    ApplianceOptions options =
        EarlierRelease(kHeader + "0\t23\t*\t*\t1,2,3,4,5\troot\t/sbin/poweroff\n" + kLogrotate +
                       "30\t1-5/2\t*\t*\t*\troot\t/sbin/poweroff -f\n");
    Appliance appliance(options);
    appliance.Run({"/usr/sbin/crond"});
    const RunResult result = Migrate(appliance, "3174");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // The lines move behind the others, but their time fields are copied as written: 1-5/2 stays a
    // range and is not expanded as it is for tasks. The -f option of the second line is dropped
    // with the old command.
    EXPECT_EQ(appliance.ReadFile(kCrontab),
              kHeader + kLogrotate +
                  "0\t23\t*\t*\t1,2,3,4,5\troot\t/usr/kivo/bin/kivo_poweroff_feasible_check\n"
                  "30\t1-5/2\t*\t*\t*\troot\t/usr/kivo/bin/kivo_poweroff_feasible_check\n");
    // Hangups does not wait when none is expected, so this gives a signal sent late the time to be
    // recorded.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Hangups(appliance, false), "");

    const std::string converted = appliance.ReadFile(kCrontab);
    EXPECT_EQ(Migrate(appliance, "3174").status, 0);
    // The converted lines no longer name /sbin/poweroff, so a second run finds nothing to change.
    EXPECT_EQ(appliance.ReadFile(kCrontab), converted);
}

// A run cut short between adding a converted line and removing its /sbin/poweroff line: the next
// run removes the old line and does not add the new one again.
TEST(TaskMigration, PoweroffConversionCutShortIsFinishedWithoutASecondLine) {
    // Already in the crontab next to the old line with the same time fields, as a run leaves it
    // that was stopped halfway.
    const std::string converted =
        "0\t23\t*\t*\t1,2,3,4,5\troot\t/usr/kivo/bin/kivo_poweroff_feasible_check\n";
    Appliance appliance(EarlierRelease(kHeader + "0\t23\t*\t*\t1,2,3,4,5\troot\t/sbin/poweroff\n" +
                                       kLogrotate + converted));
    const RunResult result = Migrate(appliance, "3174");
    EXPECT_EQ(result.status, 0) << result.Describe() << Dump(appliance);
    // One converted line, at the place where it was. Had the old line simply been replaced, there
    // would be two.
    EXPECT_EQ(appliance.ReadFile(kCrontab), kHeader + kLogrotate + converted);
}

TEST(TaskMigration, AStoreOrCrontabThatCannotBeUsedIsReportedAndNothingIsWritten) {
    const std::string crontab = kHeader + kLogrotate;
    const std::string stored = StoredTask(1);
    const struct {
        const char* name;
        const char* prepare;  // shell commands run in the appliance first
        // A fragment of the log that names the path and the reason, so a case cannot pass because
        // the run failed over something else.
        const char* logged;
    } cases[] = {
        {"working copy is a symbolic link", "ln -s /etc/passwd /tmp/scheduled_tasks",
         "Cannot open [/tmp/scheduled_tasks]: it is a symbolic link"},
        {"working copy is a directory", "mkdir /tmp/scheduled_tasks",
         "Refused [/tmp/scheduled_tasks]: it is a directory"},
        {"working copy is a FIFO", "mkfifo /tmp/scheduled_tasks",
         "Refused [/tmp/scheduled_tasks]: it is not a regular file"},
        {"working copy of another user",
         "cp /tmp/stored /tmp/scheduled_tasks && chown 1000 /tmp/scheduled_tasks",
         "Refused [/tmp/scheduled_tasks]: another user owns it"},
        {"persistent store is a directory, no working copy", "mkdir /usr/kivo/etc/scheduled_tasks",
         "Refused [/usr/kivo/etc/scheduled_tasks]: it is a directory"},
        {"persistent store is a directory beside a working copy",
         "mkdir /usr/kivo/etc/scheduled_tasks && cp /tmp/stored /tmp/scheduled_tasks",
         "Save sched conf failed. [/usr/kivo/etc/scheduled_tasks]"},
        {"persistent store is a symbolic link beside a working copy",
         "ln -s /tmp/stored /usr/kivo/etc/scheduled_tasks && cp /tmp/stored /tmp/scheduled_tasks",
         "Save sched conf failed. [/usr/kivo/etc/scheduled_tasks]"},
        {"crontab is a directory", "rm /etc/crontab && mkdir /etc/crontab",
         "Refused [/etc/crontab]: it is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceOptions options = EarlierRelease(crontab);
        options.files["/var/run/disk_location"] = kDiskLocations;
        options.files[kSmartTasks] = kSmartLine;
        // Contents for the prepare commands, which copy this file or point a link at it.
        options.files["/tmp/stored"] = stored;
        options.files[kPreviousVersion] = "buildnumber=\"3134\"\n";
        Appliance appliance(options);
        // ASSERT, because a case whose obstacle was not set up would prove nothing; it ends the
        // whole test.
        ASSERT_EQ(appliance.Shell(c.prepare).status, 0);
        // The state of all paths involved: type, owner, mode and size of each entry, then the
        // contents of the regular files. The asterisks also catch a temporary file left beside
        // them. The targets of the links are included, so a write through a link shows. The -f
        // test skips the FIFO, on which cat would block.
        const auto listing = [&] {
            return appliance
                .Shell(
                    "ls -land /tmp/scheduled_tasks* /usr/kivo/etc/scheduled_tasks* "
                    "/etc/crontab* 2>/dev/null; for f in /tmp/scheduled_tasks "
                    "/usr/kivo/etc/scheduled_tasks /etc/crontab /tmp/stored /etc/passwd; do "
                    "[ -f $f ] && cat $f; done 2>&1")
                .out;
        };
        const std::string before = listing();

        const RunResult result = Migrate(appliance, "3134");
        EXPECT_EQ(result.status, 255) << result.Describe() << Dump(appliance);
        EXPECT_THAT(appliance.LogMatching(c.logged), Not(IsEmpty())) << Dump(appliance);
        EXPECT_THAT(appliance.LogMatching("Failed to move smarttasks.info to task scheduler"),
                    SizeIs(1));
        // The schedules are not stored, so their list stays for a run that can store them.
        EXPECT_THAT(appliance.LogMatching("smarttasks.info kept: its schedules are not all stored"),
                    SizeIs(1));
        EXPECT_EQ(appliance.ReadFile(kSmartTasks), kSmartLine);
        // This also holds where just one of the files is unusable. With a directory in place of
        // the persistent store, the working copy beside it must keep its old text and not get the
        // new task, and with a crontab that cannot be used neither copy of the store may appear.
        EXPECT_EQ(listing(), before);
        EXPECT_THAT(Temporaries(appliance), IsEmpty());
    }
}

}  // namespace
