// Schedules as lines of /etc/crontab: reading, writing, removing, the raw line editor and the
// reload signal to crond (the simulated appliance's crond stand-in).
#include "services/tasks/crontab_schedule.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "appliance_paths.h"
#include "corelib/error.h"
#include "emulation.h"
#include "log_capture.h"
#include "private_mounts.h"

namespace {

using kivo::test::ReadFile;
using kivo::test::WriteFile;
using namespace std::chrono_literals;

constexpr char kHeader[] = "#minute\thour\tmday\tmonth\twday\twho\tcommand\n";

KIVOSCHEDULE Schedule(int wdays, int hour, int repeatHours, int lastHour, int minute,
                      const char* command) {
    KIVOSCHEDULE schedule{};
    schedule.wdays = wdays;
    schedule.hour = hour;
    schedule.repeatHours = repeatHours;
    schedule.lastHour = lastHour;
    schedule.minute = minute;
    std::snprintf(schedule.szCommand, sizeof schedule.szCommand, "%s", command);
    return schedule;
}

mode_t ModeOf(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 ? status.st_mode & 07777 : 0;
}

class CrontabSchedule : public kivo::test::AppliancePaths {
  protected:
    kivo::test::LogCapture log_;
};

TEST_F(CrontabSchedule, GetParsesTheFirstLineOfTheCommand) {
    const struct {
        const char* name;
        const char* line;
        const char* command;
        int result;
        int wdays, hour, lastHour, repeatHours, minute, runsPerDay;
        const char* stored;
        const char* logLine;  // a fragment of the one expected log line, or none
    } cases[] = {
        {"repeated hours on two weekdays", "30\t2-20/6\t*\t*\t1,3\troot\t/usr/bin/x --a",
         "/usr/bin/x", 1, 10, 2, 20, 6, 30, 4, "/usr/bin/x", nullptr},
        {"every day at one hour", "0\t5\t*\t*\t*\troot\t/usr/bin/y", "/usr/bin/y", 1, 127, 5, 5, 0,
         0, 1, "/usr/bin/y", nullptr},
        {"every hour of the day", "45\t0-23/1\t*\t*\t6\troot\t/usr/bin/h", "/usr/bin/h", 1, 64, 0,
         23, 1, 45, 24, "/usr/bin/h", nullptr},
        {"blanks between the fields", "5 1 * * 0 root /usr/bin/w", "/usr/bin/w", 1, 1, 1, 1, 0, 5,
         1, "/usr/bin/w", nullptr},
        {"weekday 7 ignored without a word", "15\t3\t*\t*\t0,7\troot\t/usr/bin/z", "/usr/bin/z", 1,
         1, 3, 3, 0, 15, 1, "/usr/bin/z", nullptr},
        {"weekday above 7 logged and ignored", "15\t3\t*\t*\t2,9\troot\t/usr/bin/z", "/usr/bin/z",
         1, 4, 3, 3, 0, 15, 1, "/usr/bin/z", "): wday field exceeded. : 9"},
        {"range without a step", "0\t2-20\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v", -1, 0, 0, 0, 0,
         0, 0, nullptr, "hour field format error. : 2-20"},
        {"hour 24", "0\t24\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v", -1, 0, 0, 0, 0, 0, 0, nullptr,
         "hour field exceeded. : "},
        {"repeat of 24 hours", "0\t0-23/24\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v", -1, 0, 0, 0,
         0, 0, 0, nullptr, "hour field exceeded. : "},
        {"range that ends before it starts", "0\t20-2/6\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v",
         -1, 0, 0, 0, 0, 0, 0, nullptr, "hour field exceeded. : "},
        {"malformed range", "0\ta-b/c\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v", -1, 0, 0, 0, 0, 0,
         0, nullptr, "hour field exceeded. : "},
        // A star runs the job every hour, which the schedule says as every hour from 0 to 23.
        {"every hour written as a star", "10\t*\t*\t*\t1\troot\t/usr/bin/s", "/usr/bin/s", 1, 2, 0,
         23, 1, 10, 24, "/usr/bin/s", nullptr},
        // Hours that read as another schedule are refused, never taken as a number.
        {"hours that are no number", "0\tab\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v", -1, 0, 0, 0,
         0, 0, 0, nullptr, "hour field format error. : ab"},
        {"a list cut after its first hour", "0\t1,\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v", -1, 0,
         0, 0, 0, 0, 0, nullptr, "hour field format error. : 1,"},
        {"a step over every hour", "0\t*/2\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v", -1, 0, 0, 0,
         0, 0, 0, nullptr, "hour field format error. : */2"},
        {"a range with a list after it", "0\t1-5/2,20\t*\t*\t*\troot\t/usr/bin/v", "/usr/bin/v", -1,
         0, 0, 0, 0, 0, 0, nullptr, "hour field format error. : 1-5/2,20"},
        {"no weekday field", "0\t5\t/usr/bin/u", "/usr/bin/u", -1, 0, 0, 0, 0, 0, 0, nullptr,
         "wday or hours field from /etc/crontab is empty "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kCrontabPath, std::string(kHeader) + c.line + "\n" + "0\t1\t*\t*\t*\troot\t" +
                                    c.command + " --second\n");
        log_.Clear();
        KIVOSCHEDULE schedule = Schedule(0, 0, 0, 0, 0, "untouched");
        ASSERT_EQ(KIVOScheduleGet(c.command, &schedule), c.result) << log_.Dump();
        if (c.logLine == nullptr) {
            EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
        } else {
            ASSERT_EQ(log_.Lines().size(), 1u) << log_.Dump();
            EXPECT_THAT(log_.Lines()[0].text, ::testing::HasSubstr(c.logLine));
        }
        if (c.result != 1) {
            EXPECT_STREQ(schedule.szCommand, "untouched");
            continue;
        }
        EXPECT_EQ(schedule.wdays, c.wdays);
        EXPECT_EQ(schedule.hour, c.hour);
        EXPECT_EQ(schedule.lastHour, c.lastHour);
        EXPECT_EQ(schedule.repeatHours, c.repeatHours);
        EXPECT_EQ(schedule.minute, c.minute);
        EXPECT_EQ(schedule.runsPerDay, c.runsPerDay);
        EXPECT_STREQ(schedule.szCommand, c.stored);
    }
}

TEST_F(CrontabSchedule, GetSkipsCommentsAndTellsAMissingLineFromAnError) {
    KIVOSCHEDULE schedule{};
    EXPECT_EQ(KIVOScheduleGet("/usr/bin/x", &schedule), -1) << "no crontab at all";
    EXPECT_TRUE(log_.Contains("KIVOScheduleGet(")) << log_.Dump();
    EXPECT_TRUE(log_.Contains("): fail to get schedule line from /etc/crontab")) << log_.Dump();

    WriteFile(kCrontabPath, std::string(kHeader) + "#30\t1\t*\t*\t*\troot\t/usr/bin/x\n" +
                                "0\t0\t*\t*\t*\troot\t/usr/bin/other\n");
    EXPECT_EQ(KIVOScheduleGet("/usr/bin/x", &schedule), 0);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);

    for (const char* command : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(KIVOScheduleGet(command, &schedule), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(KIVOScheduleGet("/usr/bin/other", nullptr), -1);
}

TEST_F(CrontabSchedule, SetWritesTheCrontabLineForm) {
    const struct {
        const char* name;
        KIVOSCHEDULE schedule;
        const char* line;
    } cases[] = {
        {"repeated hours, odd weekdays", Schedule(10, 2, 6, 20, 30, "/usr/bin/x --a"),
         "30\t2-20/6\t*\t*\t1,3\troot\t/usr/bin/x --a"},
        {"repeat within one hour is the hour alone", Schedule(127, 5, 3, 5, 0, "/usr/bin/y"),
         "0\t5\t*\t*\t*\troot\t/usr/bin/y"},
        {"no repeat over a range is the hour alone", Schedule(1, 3, 0, 9, 59, "/usr/bin/z"),
         "59\t3\t*\t*\t0\troot\t/usr/bin/z"},
        {"weekdays Monday to Saturday", Schedule(0x7E, 23, 0, 23, 7, "/usr/bin/w"),
         "7\t23\t*\t*\t1,2,3,4,5,6\troot\t/usr/bin/w"},
        {"a bit above Saturday is not 'every day'", Schedule(0xFF, 0, 0, 0, 0, "/usr/bin/v"),
         "0\t0\t*\t*\t0,1,2,3,4,5,6\troot\t/usr/bin/v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kCrontabPath, kHeader);
        ASSERT_EQ(KIVOScheduleSetNoHup(&c.schedule, 1), 0) << log_.Dump();
        EXPECT_EQ(ReadFile(kCrontabPath), std::string(kHeader) + c.line + "\n");
    }
    EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
}

TEST_F(CrontabSchedule, SetReplacesTheLineOfItsCommandOrAppends) {
    const std::string a = "0\t1\t*\t*\t*\troot\t/usr/bin/a\n";
    const std::string b = "0\t2\t*\t*\t*\troot\t/usr/bin/b\n";
    WriteFile(kCrontabPath, kHeader + a + b, 0600);

    const KIVOSCHEDULE newA = Schedule(127, 4, 0, 4, 10, "/usr/bin/a");
    ASSERT_EQ(KIVOScheduleSetNoHup(&newA, 0), 0);
    const std::string a2 = "10\t4\t*\t*\t*\troot\t/usr/bin/a\n";
    EXPECT_EQ(ReadFile(kCrontabPath), kHeader + a2 + b) << "replaced in place";
    EXPECT_EQ(ModeOf(kCrontabPath), 0644u);

    const KIVOSCHEDULE newC = Schedule(127, 6, 0, 6, 0, "/usr/bin/c");
    ASSERT_EQ(KIVOScheduleSetNoHup(&newC, 0), 0);
    const std::string c = "0\t6\t*\t*\t*\troot\t/usr/bin/c\n";
    EXPECT_EQ(ReadFile(kCrontabPath), kHeader + a2 + b + c) << "appended";

    const KIVOSCHEDULE secondB = Schedule(2, 8, 0, 8, 0, "/usr/bin/b");
    ASSERT_EQ(KIVOScheduleSet(&secondB, 1), 0);
    EXPECT_EQ(ReadFile(kCrontabPath), kHeader + a2 + b + c + "0\t8\t*\t*\t1\troot\t/usr/bin/b\n")
        << "add flag: a second line for the command";
}

TEST_F(CrontabSchedule, RefusesSchedulesThatCronWouldNotRunAsMeant) {
    std::string longCommand(1014, 'x');  // fits its field, not the line
    longCommand.insert(0, "/");
    KIVOSCHEDULE unterminated = Schedule(127, 1, 0, 1, 0, "");
    std::memset(unterminated.szCommand, 'x', sizeof unterminated.szCommand);
    const struct {
        const char* name;
        KIVOSCHEDULE schedule;
        const char* values;  // the logged "hour,minute,repeat,last," part
    } cases[] = {
        {"last hour below the hour", Schedule(127, 10, 2, 9, 0, "/usr/bin/x"), "10,0,2,9,"},
        {"hour 24", Schedule(127, 24, 0, 24, 0, "/usr/bin/x"), "24,0,0,24,"},
        {"negative hour", Schedule(127, -1, 0, 1, 0, "/usr/bin/x"), "-1,0,0,1,"},
        {"minute 60", Schedule(127, 1, 0, 1, 60, "/usr/bin/x"), "1,60,0,1,"},
        {"negative minute", Schedule(127, 1, 0, 1, -1, "/usr/bin/x"), "1,-1,0,1,"},
        {"repeat of 24 hours", Schedule(127, 0, 24, 23, 0, "/usr/bin/x"), "0,0,24,23,"},
        {"no weekday", Schedule(0, 1, 0, 1, 0, "/usr/bin/x"), "1,0,0,1,"},
        {"only the bit above Saturday", Schedule(128, 1, 0, 1, 0, "/usr/bin/x"), "1,0,0,1,"},
        {"no command", Schedule(127, 1, 0, 1, 0, ""), "1,0,0,1,"},
        {"a command that starts a second line",
         Schedule(127, 1, 0, 1, 0, "/usr/bin/x\n* * * * * root /tmp/evil"), "1,0,0,1,"},
        {"a command that fills its field without an end", unterminated, "1,0,0,1,"},
        {"a line too long for the crontab", Schedule(127, 1, 0, 1, 0, longCommand.c_str()),
         "1,0,0,1,"},
    };
    const struct {
        const char* name;
        int (*set)(const KIVOSCHEDULE*, int);
    } setters[] = {{"KIVOScheduleSetNoHup", KIVOScheduleSetNoHup},
                   {"KIVOScheduleSet", KIVOScheduleSet}};
    const std::string before = std::string(kHeader) + "0\t1\t*\t*\t*\troot\t/usr/bin/x\n";
    for (const auto& c : cases) {
        for (const auto& [name, set] : setters) {
            SCOPED_TRACE(std::string(c.name) + " / " + name);
            WriteFile(kCrontabPath, before);
            log_.Clear();
            for (int add : {0, 1}) EXPECT_EQ(set(&c.schedule, add), -1);
            EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
            EXPECT_EQ(ReadFile(kCrontabPath), before);
            ASSERT_FALSE(log_.Lines().empty());
            EXPECT_THAT(log_.Lines()[0].text, ::testing::StartsWith(std::string(name) + "("));
            EXPECT_THAT(log_.Lines()[0].text,
                        ::testing::HasSubstr(std::string("): time or command error ") + c.values));
        }
    }
    log_.Clear();
    EXPECT_EQ(KIVOScheduleSet(nullptr, 0), -1);
    EXPECT_EQ(KIVOScheduleSetNoHup(nullptr, 1), -1);
    EXPECT_EQ(log_.Matching("): PKIVOSCHEDULE is NULL").size(), 2u) << log_.Dump();
}

TEST_F(CrontabSchedule, GetReadsBackWhatSetWrote) {
    const struct {
        KIVOSCHEDULE written;
        int hour, lastHour, repeatHours, runsPerDay;
    } cases[] = {
        {Schedule(10, 2, 6, 20, 30, "/usr/bin/r"), 2, 20, 6, 4},
        {Schedule(127, 0, 1, 23, 0, "/usr/bin/r"), 0, 23, 1, 24},
        {Schedule(65, 8, 5, 20, 15, "/usr/bin/r"), 8, 20, 5, 3},
        // A repeat inside one hour is written as the hour alone and read back without it.
        {Schedule(127, 5, 3, 5, 45, "/usr/bin/r"), 5, 5, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written.hour * 100 + c.written.lastHour);
        WriteFile(kCrontabPath, kHeader);
        ASSERT_EQ(KIVOScheduleSetNoHup(&c.written, 0), 0);
        KIVOSCHEDULE read{};
        ASSERT_EQ(KIVOScheduleGet("/usr/bin/r", &read), 1) << log_.Dump();
        EXPECT_EQ(read.wdays, c.written.wdays);
        EXPECT_EQ(read.minute, c.written.minute);
        EXPECT_EQ(read.hour, c.hour);
        EXPECT_EQ(read.lastHour, c.lastHour);
        EXPECT_EQ(read.repeatHours, c.repeatHours);
        EXPECT_EQ(read.runsPerDay, c.runsPerDay);
        EXPECT_STREQ(read.szCommand, "/usr/bin/r");
    }
}

TEST_F(CrontabSchedule, RemovalTakesOneLineAtATimeAndResetsTheMode) {
    const std::string comment = "#0\t3\t*\t*\t*\troot\t/usr/bin/x --old\n";
    const std::string other = "0\t0\t*\t*\t*\troot\t/usr/bin/other\n";
    WriteFile(kCrontabPath,
              kHeader + comment + "0\t1\t*\t*\t*\troot\t/usr/bin/x -a\n" + other +
                  "0\t2\t*\t*\t1\troot\t/usr/bin/x -b\n" + "5\t2\t*\t*\t*\troot\t/usr/bin/x\n",
              0600);

    // Every line of a command goes by asking and removing until nothing is found.
    int removed = 0;
    KIVOSCHEDULE schedule{};
    while (KIVOScheduleGet("/usr/bin/x", &schedule) == 1 && removed < 10) {
        ASSERT_EQ(KIVOScheduleRemoveNoHup("/usr/bin/x"), 0);
        ++removed;
    }
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(ReadFile(kCrontabPath), kHeader + comment + other);
    EXPECT_EQ(ModeOf(kCrontabPath), 0644u);

    chmod(kCrontabPath, 0666);
    EXPECT_EQ(KIVOScheduleRemove("/usr/bin/absent"), 0);
    EXPECT_EQ(ReadFile(kCrontabPath), kHeader + comment + other);
    EXPECT_EQ(ModeOf(kCrontabPath), 0644u) << "also when nothing was removed";

    // A crontab that is a link gets no mode while no edit has replaced it: the mode would go to
    // the file it names. An edit replaces the link by a file of its own, which gets the mode.
    constexpr char kTarget[] = "/etc/crontab.target";
    WriteFile(kTarget, ReadFile(kCrontabPath), 0600);
    ASSERT_EQ(unlink(kCrontabPath), 0);
    ASSERT_EQ(symlink(kTarget, kCrontabPath), 0);
    EXPECT_EQ(KIVOScheduleRemoveNoHup("/usr/bin/absent"), 0);
    EXPECT_EQ(ModeOf(kTarget), 0600u);
    EXPECT_EQ(ModeOf(kCrontabPath), 0600u) << "the link still names the target";
    EXPECT_EQ(KIVOScheduleRemoveNoHup("/usr/bin/other"), 0);
    struct stat status {};
    ASSERT_EQ(lstat(kCrontabPath, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadFile(kCrontabPath), kHeader + comment);
    EXPECT_EQ(ReadFile(kTarget), kHeader + comment + other);
    EXPECT_EQ(ModeOf(kTarget), 0600u);
    WriteFile(kCrontabPath, kHeader + comment + other, 0644);

    for (const char* command : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(KIVOScheduleRemove(command), -1);
        EXPECT_EQ(KIVOScheduleRemoveNoHup(command), -1);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    }
    EXPECT_EQ(ReadFile(kCrontabPath), kHeader + comment + other);
    EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
}

TEST_F(CrontabSchedule, RawEditorFailsWithoutTouchingTheFile) {
    const std::string longLine =
        "0\t1\t*\t*\t*\troot\t/usr/bin/long " + std::string(120, 'a') + "\n";
    const std::string before = kHeader + longLine;
    const struct {
        const char* name;
        const char* pattern;
        const char* line;
        const char* logLine;  // none: refused without a log line
    } cases[] = {
        {"empty pattern", "", "0\t2\t*\t*\t*\troot\tx", nullptr},
        {"no pattern", nullptr, nullptr, nullptr},
        {"a new line that holds two lines", "/usr/bin/long", "0\t2\t*\t*\t*\troot\tx\n* * * * *",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kCrontabPath, before);
        log_.Clear();
        EXPECT_EQ(KIVOScheduleUpdateCrontab(c.pattern, c.line, 0), -1);
        EXPECT_EQ(ReadFile(kCrontabPath), before);
        if (c.logLine == nullptr) {
            EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
            EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
        } else {
            ASSERT_EQ(log_.Lines().size(), 1u) << log_.Dump();
            EXPECT_THAT(log_.Lines()[0].text,
                        ::testing::MatchesRegex("crontab_schedule \\([0-9]+\\) Failed to get line "
                                                "in crontab \\(0x100\\)"));
        }
    }
    // The long line goes.
    WriteFile(kCrontabPath, before);
    EXPECT_EQ(KIVOScheduleUpdateCrontab("/usr/bin/long", nullptr, 0), 0);
    EXPECT_EQ(ReadFile(kCrontabPath), kHeader);

    std::remove(kCrontabPath);
    log_.Clear();
    EXPECT_EQ(KIVOScheduleUpdateCrontab("/usr/bin/x", "0\t2\t*\t*\t*\troot\t/usr/bin/x", 0), -1);
    EXPECT_TRUE(log_.Contains("Failed to get line in crontab (0x900)")) << log_.Dump();
}

// Every line the setter can write can be updated later, however long: the line of a command is
// never needed in full to replace it (a 128-byte read buffer used to refuse any line of 128
// bytes or more, so such a schedule was added once and never changed again).
TEST_F(CrontabSchedule, ASetLineOfAnyLengthCanBeUpdated) {
    const std::string other = "0\t1\t*\t*\t*\troot\t/usr/bin/other\n";
    // "0<TAB>3<TAB>*<TAB>*<TAB>*<TAB>root<TAB>" is 15 bytes before the command; the longest
    // line the setter writes has 1023 bytes.
    for (const size_t lineLength : {size_t{127}, size_t{128}, size_t{129}, size_t{500},
                                    size_t{kScheduleCommandSize - 1}}) {
        SCOPED_TRACE(lineLength);
        const std::string command = "/usr/bin/long " + std::string(lineLength - 15 - 14, 'a');
        WriteFile(kCrontabPath, kHeader + other);
        KIVOSCHEDULE schedule = Schedule(127, 3, 0, 3, 0, command.c_str());
        ASSERT_EQ(KIVOScheduleSetNoHup(&schedule, 0), 0) << log_.Dump();
        const std::string first = "0\t3\t*\t*\t*\troot\t" + command + "\n";
        ASSERT_EQ(first.size(), lineLength + 1);
        ASSERT_EQ(ReadFile(kCrontabPath), kHeader + other + first);

        KVLIBCErrorSetAt(ERR_KEY_EXISTS, "earlier", 7);
        log_.Clear();
        schedule.minute = 7;
        EXPECT_EQ(KIVOScheduleSetNoHup(&schedule, 0), 0) << log_.Dump();
        EXPECT_EQ(ReadFile(kCrontabPath),
                  kHeader + other + "7\t3\t*\t*\t*\troot\t" + command + "\n");
        EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_EXISTS) << "a success left a failure on record";
        EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();

        KIVOSCHEDULE readBack{};
        EXPECT_EQ(KIVOScheduleGet(command.c_str(), &readBack), 1);
        EXPECT_EQ(readBack.minute, 7);
        EXPECT_EQ(KIVOScheduleRemoveNoHup(command.c_str()), 0);
        EXPECT_EQ(ReadFile(kCrontabPath), kHeader + other);
    }
}

// A crond stand-in that records every hang-up it receives in /var/run/crond.hup.
class CrontabReload : public CrontabSchedule {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(CrontabSchedule::SetUp());
        if (IsSkipped()) return;
        // The crond stand-in is a program built for the target.
        if (const std::string reason = kivo::test::TargetProgramSkipReason(); !reason.empty())
            GTEST_SKIP() << reason;
        WriteFile(kCrontabPath, std::string(kHeader) + "0\t1\t*\t*\t*\troot\t/usr/bin/a\n");
        crond_ = fork();
        ASSERT_GE(crond_, 0);
        if (crond_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl(KIVO_SIM_CROND, "crond", "-f", static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (ReadFile(kCrondPidPath) != std::to_string(crond_) + "\n") {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "crond wrote no pid file";
            std::this_thread::sleep_for(5ms);
        }
    }
    void TearDown() override {
        if (crond_ > 0) {
            kill(crond_, SIGTERM);
            waitpid(crond_, nullptr, 0);
        }
        CrontabSchedule::TearDown();
    }

    // The hang-up records once there are this many, or what there is after five seconds.
    static std::vector<std::string> Hangups(size_t expected) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        std::vector<std::string> lines;
        do {
            lines.clear();
            std::string text = ReadFile("/var/run/crond.hup");
            for (size_t start = 0, newline; (newline = text.find('\n', start)) != std::string::npos;
                 start = newline + 1) {
                lines.push_back(text.substr(start, newline - start));
            }
            if (lines.size() >= expected) break;
            std::this_thread::sleep_for(5ms);
        } while (std::chrono::steady_clock::now() < end);
        return lines;
    }

    pid_t crond_ = -1;
};

TEST_F(CrontabReload, OnlyTheReloadingCallsSignalCrondAfterTheFileChanged) {
    const KIVOSCHEDULE b = Schedule(127, 2, 0, 2, 0, "/usr/bin/b");
    ASSERT_EQ(KIVOScheduleSetNoHup(&b, 1), 0);
    ASSERT_EQ(KIVOScheduleRemoveNoHup("/usr/bin/a"), 0);
    ASSERT_EQ(KIVOScheduleUpdateCrontab("/usr/bin/c", "0\t3\t*\t*\t*\troot\t/usr/bin/c", 0), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(kivo::test::PathExists("/var/run/crond.hup")) << "no reload was asked for";

    // Each record holds the number of crontab lines crond saw when the signal came.
    const KIVOSCHEDULE d = Schedule(127, 4, 0, 4, 0, "/usr/bin/d");
    ASSERT_EQ(KIVOScheduleSet(&d, 1), 0);
    EXPECT_THAT(Hangups(1), ::testing::ElementsAre("HUP 1 4"));
    ASSERT_EQ(KIVOScheduleRemove("/usr/bin/b"), 0);
    EXPECT_THAT(Hangups(2), ::testing::ElementsAre("HUP 1 4", "HUP 2 3"));
    ASSERT_EQ(KIVOScheduleUpdateCrontab("/usr/bin/e", "0\t5\t*\t*\t*\troot\t/usr/bin/e", 1), 0);
    EXPECT_THAT(Hangups(3), ::testing::ElementsAre("HUP 1 4", "HUP 2 3", "HUP 3 4"));
    EXPECT_TRUE(log_.Lines().empty()) << log_.Dump();
}

TEST_F(CrontabReload, AFailedReloadIsLoggedAndDoesNotFailTheChange) {
    const KIVOSCHEDULE b = Schedule(127, 2, 0, 2, 0, "/usr/bin/b");
    std::remove(kCrondPidPath);
    ASSERT_EQ(KIVOScheduleSet(&b, 1), 0);
    EXPECT_TRUE(log_.Lines().empty()) << "no pid file, nothing to signal: " << log_.Dump();

    WriteFile(kCrondPidPath, "not a pid\n");
    ASSERT_EQ(KIVOScheduleRemove("/usr/bin/b"), 0);
    ASSERT_EQ(log_.Lines().size(), 1u) << log_.Dump();
    EXPECT_THAT(log_.Lines()[0].text,
                ::testing::MatchesRegex("crontab_schedule \\([0-9]+\\) Failed to hup crond"));
    EXPECT_EQ(ReadFile(kCrontabPath), std::string(kHeader) + "0\t1\t*\t*\t*\troot\t/usr/bin/a\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(kivo::test::PathExists("/var/run/crond.hup"));
}

}  // namespace
