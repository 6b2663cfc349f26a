// Reading and applying the appliance's time zone: /etc/localtime, /etc/TZ, the clock file, the
// settings key, the process's zone data and the (blocked) kernel call.
#include "services/time/time_zone.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance_paths.h"
#include "corelib/error.h"
#include "corelib/file_lock.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::PathExists;
using kivo::test::ReadFile;
using kivo::test::WriteFile;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The trailing slash matters, because the tests append a zone name straight onto this string.
constexpr char kZoneDirectory[] = "/usr/share/zoneinfo/Timezone/";
// Each line maps a zone name to the short form expected in /etc/TZ. America/New_York is left out
// although SetUp creates its zone file, which gives the tests a valid zone with no short form.
constexpr char kTzlist[] =
    "Europe/Berlin=\"CET-1CEST,M3.5.0,M10.5.0/3\"\n"
    "Asia/Tokyo=\"JST-9\"\n"
    "UTC=\"UTC0\"\n";
// The keys before and after timezone let a test see that a zone change rewrites one value and
// keeps its neighbours.
constexpr char kSettings[] = "hostname=\"KivoNAS\"\ntimezone=\"UTC\"\nrun_ntp_client=\"yes\"\n";

// The names in a directory, sorted.
std::vector<std::string> DirectoryNames(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename());
    }
    // directory_iterator gives entries in no specified order, so sorting makes the result
    // comparable with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Replaces a file by a new one (a new inode), as the C library's zone cache needs to notice.
void ReplaceFile(const std::string& path, const std::string& content) {
    std::remove(path.c_str());
    WriteFile(path, content);
}

class TimeZone : public kivo::test::AppliancePaths {
  protected:
    void SetUp() override {
        // A fatal failure in the base SetUp only leaves that function; the macro makes this one
        // return too.
        ASSERT_NO_FATAL_FAILURE(AppliancePaths::SetUp());
        // A skip in the base SetUp also returns only from there. Without this check the code below
        // would go on to write under /etc and /usr/share.
        if (IsSkipped()) return;
        kivo::test::MakeDirectories(std::string(kZoneDirectory) + "Europe");
        kivo::test::MakeDirectories(std::string(kZoneDirectory) + "Asia");
        kivo::test::MakeDirectories(std::string(kZoneDirectory) + "America");
        for (const char* zone : {"UTC", "Europe/Berlin", "Asia/Tokyo", "America/New_York"}) {
            WriteFile(kZoneDirectory + std::string(zone), HostZone(zone));
        }
        WriteFile(kZoneListPath, kTzlist);
        kivo::test::MakeDirectories("/etc/sysconfig");
        WriteFile(kLocaltimePath, HostZone("UTC"));
        // "old" is a marker: finding it after a change means /etc/TZ was not rewritten.
        WriteFile(kShortZonePath, "old\n");
        WriteFile(kSettingsPath, kSettings);
        // Makes the C library look at the localtime file just written, so that with TZ unset the
        // process starts in UTC and not in the zone an earlier test applied.
        tzset();
    }

    // The files a zone change writes, for "nothing changed" checks.
    struct Snapshot {
        std::string localtime, shortZone, clock, settings;
        // Tells an absent clock file from an empty one, which the text alone might not.
        bool clockExists;
        bool operator==(const Snapshot&) const = default;
    };
    static Snapshot Take() {
        // The values fill Snapshot by position, so their order must match the member order, with
        // clockExists last.
        return {ReadFile(kLocaltimePath), ReadFile(kShortZonePath), ReadFile(kClockPath),
                ReadFile(kSettingsPath), PathExists(kClockPath)};
    }

    kivo::test::LogCapture log_;
};

TEST_F(TimeZone, SetAppliesTheZoneToEveryFileTheProcessAndTheKernel) {
    const struct {
        const char* zone;
        const char* shortZone;  // the /etc/TZ content afterwards
        // Positive west of UTC and without daylight saving: Berlin is one hour east, so -60, and
        // New York five hours west, so 300, whatever the season.
        int minutesWest;
        // When false, the change still succeeds, but /etc/TZ keeps its old content and one log
        // line reports the missing short zone.
        bool inTzlist;
    } cases[] = {
        {"Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3\n", -60, true},
        {"Asia/Tokyo", "JST-9\n", -540, true},
        {"America/New_York", "old\n", 300, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        // Each case has to start from UTC. If Berlin were still in force when Tokyo is set, the
        // clock file would say UTC=true and not the expected false.
        ReplaceFile(kLocaltimePath, HostZone("UTC"));
        // Restores the marker; otherwise the New York case would find "JST-9" left by the Tokyo
        // case.
        WriteFile(kShortZonePath, "old\n");
        std::remove(kClockPath);
        log_.Clear();

        ASSERT_EQ(KIVOZoneSet(c.zone), 1) << log_.Dump();
        EXPECT_EQ(ReadFile(kLocaltimePath), HostZone(c.zone));
        EXPECT_EQ(ReadFile(kShortZonePath), c.shortZone);
        EXPECT_EQ(ReadFile(kClockPath),
                  std::string("ZONE=Timezone/") + c.zone + "\nUTC=false\nARC=false\n");
        // Also shows that no temporary file stays behind next to the clock file.
        EXPECT_THAT(DirectoryNames("/etc/sysconfig"), ::testing::ElementsAre("clock"));
        EXPECT_EQ(ReadFile(kSettingsPath), std::string("hostname=\"KivoNAS\"\ntimezone=\"") +
                                               c.zone + "\"\nrun_ntp_client=\"yes\"\n");
        EXPECT_EQ(kivo::ProcessZoneMinutesWest(), c.minutesWest) << "process zone data";

        // The kernel call was made and refused by the test's block.
        EXPECT_EQ(log_.Matching("): settimeofday failed, errno = 1").size(), 1u) << log_.Dump();
        const auto shortZoneLines = log_.Matching("Failed to get the short zone");
        if (c.inTzlist) {
            EXPECT_TRUE(shortZoneLines.empty()) << log_.Dump();
        } else {
            // Has to be an ASSERT, since the next check indexes the first element.
            ASSERT_EQ(shortZoneLines.size(), 1u);
            EXPECT_THAT(shortZoneLines[0],
                        MatchesRegex("time_zone \\([0-9]+\\) Failed to get the short zone "
                                     "\\[America/New_York\\] from "
                                     "\\[/usr/share/zoneinfo/Timezone/tzlist\\]"));
        }
    }
}

// The UTC line depends on the old zone, not the new one: New York to UTC gives "true", while UTC
// to Berlin gives "false".
TEST_F(TimeZone, ClockUtcLineFollowsTheZoneInForceBeforeTheChange) {
    const struct {
        const char* before;
        const char* after;
        const char* utc;
    } cases[] = {
        {"Europe/Berlin", "Asia/Tokyo", "true"},
        {"America/New_York", "UTC", "true"},
        {"UTC", "Europe/Berlin", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        ReplaceFile(kLocaltimePath, HostZone(c.before));
        ASSERT_EQ(KIVOZoneSet(c.after), 1) << log_.Dump();
        EXPECT_EQ(ReadFile(kClockPath),
                  std::string("ZONE=Timezone/") + c.after + "\nUTC=" + c.utc + "\nARC=false\n");
    }
}

TEST_F(TimeZone, MissingZoneFileChangesNothing) {
    const Snapshot before = Take();
    EXPECT_EQ(KIVOZoneSet("Europe/Paris"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_TRUE(Take() == before);
    ASSERT_EQ(log_.Lines().size(), 1u) << log_.Dump();
    EXPECT_THAT(log_.Lines()[0].text,
                MatchesRegex("KIVOZoneSet\\([0-9]+\\): stat "
                             "\\[/usr/share/zoneinfo/Timezone/Europe/Paris\\] failed"));

    // A directory is not a zone file either.
    EXPECT_EQ(KIVOZoneSet("Europe"), -1);
    EXPECT_TRUE(Take() == before);
}

// Any name whose zone file is a regular file of the zone directory is applied as it stands:
// names with blanks, parentheses or quotes reach no shell.
TEST_F(TimeZone, EveryNameOfAZoneFileInTheZoneDirectoryIsApplied) {
    // SetUp makes no Etc directory, and one of the names below lies in it.
    kivo::test::MakeDirectories(std::string(kZoneDirectory) + "Etc");
    for (const std::string& name :
         {std::string("GMT (+8)"), std::string("Etc/GMT-8 (Beijing, Perth)"),
          std::string("Odd \"$(touch pwned)\" 'Zone';x"), std::string("./Asia/Tokyo"),
          std::string("Asia//Tokyo"), std::string("a..b"), std::string(".hidden")}) {
        SCOPED_TRACE(name);
        // For "./Asia/Tokyo" and "Asia//Tokyo" this rewrites the existing Tokyo file, as both
        // spellings reach it. The names "a..b" and ".hidden" hold dots but no ".." component, so
        // they must be accepted.
        WriteFile(kZoneDirectory + name, HostZone("Asia/Tokyo"));
        ReplaceFile(kLocaltimePath, HostZone("UTC"));
        log_.Clear();
        ASSERT_EQ(KIVOZoneSet(name.c_str()), 1) << log_.Dump();
        EXPECT_EQ(ReadFile(kLocaltimePath), HostZone("Asia/Tokyo"));
        // The name is expected exactly as passed in, so "./Asia/Tokyo" is not shortened to
        // "Asia/Tokyo".
        EXPECT_EQ(ReadFile(kClockPath), "ZONE=Timezone/" + name + "\nUTC=false\nARC=false\n");
        EXPECT_EQ(ReadFile(kSettingsPath),
                  "hostname=\"KivoNAS\"\ntimezone=\"" + name + "\"\nrun_ntp_client=\"yes\"\n");
        EXPECT_EQ(kivo::ProcessZoneMinutesWest(), -540);
        // Gives the next name the plain UTC line to replace, not one holding the quotes or blanks
        // of this name.
        WriteFile(kSettingsPath, kSettings);
    }
    // The third name carries a touch command; a shell running it with / as its working directory
    // would leave this file.
    EXPECT_FALSE(PathExists("/pwned"));
}

// A name is refused, with the path it names, unless that path is a regular file reached inside
// the zone directory: no ".." component, and not cut short by the path buffer.
TEST_F(TimeZone, NamesThatLeaveTheZoneDirectoryOrNameNoZoneFileAreRefused) {
    // Each path outside the directory exists as a regular file, so only the check stands in the
    // way.
    WriteFile("/etc/shadow", "root:secret\n");
    // With the 29 characters of the zone directory this makes a path of 276 characters. The file
    // created next has the same path cut to 256, so a shortened path could hit a real zone file.
    const std::string longName = "Europe/" + std::string(240, 'B');
    WriteFile(std::string(kZoneDirectory) + "Europe/" + std::string(220, 'B'), HostZone("UTC"));
    const Snapshot before = Take();
    // Four ".." lead from the zone directory up to /, so the first name points at the file written
    // above. "Europe/../UTC" ends at a real zone file and is still refused for its ".." component.
    // The empty name and "Europe" lead to directories.
    for (const std::string& name :
         {std::string("../../../../etc/shadow"), std::string("Europe/../../../../etc/shadow"),
          std::string("Europe/../UTC"), std::string("/etc/shadow"), std::string(".."),
          std::string(""), std::string("Europe"), longName}) {
        SCOPED_TRACE(name);
        log_.Clear();
        EXPECT_EQ(KIVOZoneSet(name.c_str()), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
        EXPECT_TRUE(Take() == before);
        ASSERT_EQ(log_.Lines().size(), 1u) << log_.Dump();
        // Comparing from the first ")" skips the function name and the number in parentheses, so
        // the check does not break when that number changes.
        EXPECT_EQ(log_.Lines()[0].text.substr(log_.Lines()[0].text.find(')')),
                  "): stat [" + std::string(kZoneDirectory) + name + "] failed");
    }
    log_.Clear();
    // Null is reported with its own message, not as a failed stat.
    EXPECT_EQ(KIVOZoneSet(nullptr), -1);
    EXPECT_TRUE(log_.Contains("): szZone input null")) << log_.Dump();
    EXPECT_TRUE(Take() == before);
}

TEST_F(TimeZone, ALinkAtLocaltimeIsReplacedNotWrittenThrough) {
    const std::string utcZone = std::string(kZoneDirectory) + "UTC";
    std::remove(kLocaltimePath);
    ASSERT_EQ(symlink(utcZone.c_str(), kLocaltimePath), 0);
    ASSERT_EQ(KIVOZoneSet("Europe/Berlin"), 1) << log_.Dump();
    struct stat status {};
    // lstat looks at the entry itself. stat would follow a link that was still there and report
    // the regular file behind it.
    ASSERT_EQ(lstat(kLocaltimePath, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(kLocaltimePath), HostZone("Europe/Berlin"));
    EXPECT_EQ(ReadFile(utcZone), HostZone("UTC")) << "the zone database is untouched";
}

TEST_F(TimeZone, ClockFileThatCannotBeWrittenFailsTheChange) {
    // Without its directory the temporary clock file cannot be opened.
    ASSERT_EQ(system("rm -rf /etc/sysconfig"), 0);
    EXPECT_EQ(KIVOZoneSet("Asia/Tokyo"), -1);
    EXPECT_TRUE(log_.Contains("KIVOZoneSet(")) << log_.Dump();
    EXPECT_TRUE(log_.Contains("): fopen SZF_CLOCK_TMP failed")) << log_.Dump();
    EXPECT_FALSE(log_.Contains("settimeofday")) << "no kernel change after a failure";
}

TEST_F(TimeZone, GetReportsTheNeededSizeAndCopiesOnlyWhatFits) {
    WriteFile(kSettingsPath, "timezone=\"Asia/Tokyo\"\n");
    int needed = 0;
    // A null buffer of size 0 is a pure size query and succeeds. The 11 is the ten characters of
    // "Asia/Tokyo" plus the terminating zero.
    EXPECT_EQ(KIVOZoneGet(nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 11);

    char exact[11];
    EXPECT_EQ(KIVOZoneGet(exact, sizeof exact, &needed), 0);
    EXPECT_STREQ(exact, "Asia/Tokyo");

    // One byte too short for the zone, and filled beforehand so that a partial copy would show.
    char small[10] = "untouched";
    EXPECT_EQ(KIVOZoneGet(small, sizeof small, &needed), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(needed, 11);
    EXPECT_STREQ(small, "untouched");

    EXPECT_EQ(KIVOZoneGet(exact, sizeof exact, nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    // A null buffer is accepted only together with size 0.
    EXPECT_EQ(KIVOZoneGet(nullptr, 5, &needed), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);

    WriteFile(kSettingsPath, "hostname=\"KivoNAS\"\n");
    EXPECT_EQ(KIVOZoneGet(exact, sizeof exact, &needed), -1);
    // With no timezone key the size is set to 0, so the 11 from the earlier calls does not linger.
    EXPECT_EQ(needed, 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
}

TEST_F(TimeZone, ReadersShareTheSettingsLockAndAWriterWaitsForIt) {
    // Another process holds lock_kivoinfo shared until told to stop.
    int ready[2];
    int stop[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(stop), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        // The child must drop its own copy of the write end, or its read on stop would never see
        // end of file.
        close(stop[1]);
        const char held = KVLIBCFileLock(LOCK_ID_KIVOINFO | LOCK_SH, 0) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &held, 1);
        char byte;
        (void)!read(stop[0], &byte, 1);
        // _exit keeps the forked copy from running the test program's exit handlers or flushing
        // its buffered output a second time.
        _exit(0);
    }
    // With this copy closed, a child that dies before writing makes the read below return 0, which
    // fails the test instead of blocking it.
    close(ready[1]);
    close(stop[0]);
    char held = 0;
    ASSERT_EQ(read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');

    char zone[64];
    int needed = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KIVOZoneGet(zone, sizeof zone, &needed), 0);
    // The time limit shows that a reader gets through while another process holds the lock shared.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_STREQ(zone, "UTC");

    const Snapshot before = Take();
    // Setting a zone needs the lock for itself, so it gives up while the reader holds on, before
    // it has changed a file.
    EXPECT_EQ(KIVOZoneSet("Asia/Tokyo"), -1);
    EXPECT_TRUE(log_.Contains("KIVOZoneSet(")) << log_.Dump();
    EXPECT_TRUE(log_.Contains("): lock file failed")) << log_.Dump();
    EXPECT_TRUE(Take() == before);

    // No byte is sent: closing the last write end wakes the child's read. waitpid then makes sure
    // the child and its lock are gone before the next attempt.
    close(stop[1]);
    close(ready[0]);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(KIVOZoneSet("Asia/Tokyo"), 1) << "free again once the reader is gone";
}

TEST(ProcessZone, MinutesWestOfTheProcessZone) {
    // The offset in a TZ string already counts west as positive, so the sign carries over: "-5:45"
    // is -(5 * 60 + 45) = -345 and "3:30" is 210. EST5EDT gives 300 even while daylight saving is
    // in force.
    const struct {
        const char* tz;
        int minutesWest;
    } cases[] = {
        {"UTC0", 0},
        {"JST-9", -540},
        {"EST5EDT,M3.2.0,M11.1.0", 300},
        {"<+0545>-5:45", -345},
        {"<-0330>3:30", 210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        setenv("TZ", c.tz, 1);
        // setenv alone does not touch the C library's zone data; tzset reads TZ again.
        tzset();
        EXPECT_EQ(kivo::ProcessZoneMinutesWest(), c.minutesWest);
    }
    // A TZ left set would take precedence over /etc/localtime in tests that run later in this
    // process.
    unsetenv("TZ");
    tzset();
}

}  // namespace
