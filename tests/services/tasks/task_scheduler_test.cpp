// The task scheduler's parts that need no appliance paths: the parameter table and the store
// section format, the next trigger time, crontab lines, id allocation, the in-memory sectioned
// text, the field accessors, whole-file replacement and the run operation.
#include "services/tasks/task_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corelib/base64.h"
#include "corelib/error.h"
#include "corelib/section_text.h"
#include "log_capture.h"
#include "services/tasks/task_params.h"
#include "services/tasks/task_store.h"
#include "services/tasks/task_trigger.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The deleter calls std::free because NewTask takes the memory from calloc; the default delete
// would not match that allocation.
struct TaskFree {
    void operator()(KIVO_SCHED_TASK* task) const { std::free(task); }
};
using TaskPtr = std::unique_ptr<KIVO_SCHED_TASK, TaskFree>;

// Every byte starts as zero, so texts are empty and numbers are 0. The byte comparison in the
// round-trip test depends on this, as it also sees padding and the unused ends of text fields.
TaskPtr NewTask() {
    return TaskPtr(static_cast<KIVO_SCHED_TASK*>(std::calloc(1, sizeof(KIVO_SCHED_TASK))));
}

// A weekly task with every field set to something other than its default.
TaskPtr SampleTask() {
    TaskPtr task = NewTask();
    task->id = 12;
    task->backend = KIVO_SCHED_BACKEND_SCHEDULE;
    task->owner = 1026;
    // The section reader strips quotes around a whole value. This name ends with a quote but does
    // not start with one, so it must come back with both of its inner quotes.
    std::strcpy(task->szName, "Nightly \"check\"");
    task->state = KIVO_SCHED_TASK_DISABLED;
    task->type = KIVO_SCHED_TASK_WEEKLY;
    std::strcpy(task->szWeek, "0101010");
    task->startYear = 2023;
    task->startMonth = 7;
    task->startDay = 9;
    task->runHour = 2;
    task->runMin = 5;
    task->repeatHour = 6;
    task->lastWorkHour = 20;
    std::strcpy(task->szEditDialog, "Dialog");
    std::strcpy(task->szEditForm, "Form");
    task->simpleEditForm = 1;
    task->listable = 0;
    task->canEditName = 0;
    // When the key is absent, can edit owner becomes 1 and can run task same time becomes 0. The
    // sample holds the opposite of each, so a lost key would show after the round trip.
    task->canEditOwner = 0;
    task->canRunAppSameTime = 0;
    task->canRunTaskSameTime = 1;
    task->canRunFromUI = 0;
    task->canDeleteFromUI = 0;
    task->canEditFromUI = 0;
    std::strcpy(task->szApp, "KIVO.KDS.BackupApp.LocalBackup");
    std::strcpy(task->szAppName, "#backup:app_name#");
    std::strcpy(task->szAppArgs, "{\"a\":\"b\"}");
    std::strcpy(task->szAction, "#tree:leaf_usbbkp#");
    // The quotes, backslash, tab and final line break must all come back unchanged. A raw line
    // break would end the cmd line in the store, so this text survives only in encoded form.
    std::strcpy(task->szCmd, "/usr/kivo/bin/kivolocalbkp -a \"we\\\"ek\tly\" 'x' $HOME\n");
    return task;
}

// Sorts the pairs of a section into the rows of the parameter table. A key the table does not know
// gives a negative row and is dropped; for a repeated key the later value overwrites the earlier
// one.
kivo::TaskValues ValuesOf(const kivo::SectionText& text,
                          const kivo::SectionText::Section& section) {
    kivo::TaskValues values{};
    text.ForEachPair(section, [&](std::string_view key, std::string_view value) {
        const int row = kivo::TaskParamIndex(key);
        if (row >= 0) values[static_cast<size_t>(row)] = value;
    });
    return values;
}

// Reads the first section of a store text into a new task. The result of TaskFromValues.
int ReadBack(const std::string& store, KIVO_SCHED_TASK* task) {
    const kivo::SectionText text(store);
    // The code -2 keeps a text without any section apart from the -1 that the tests below expect
    // when a value cannot be read.
    if (text.Sections().empty()) return -2;
    return kivo::TaskFromValues(ValuesOf(text, text.Sections().front()), task, kivo::TaskFill::kAll,
                                kivo::CommandText::kBase64);
}

// A failed EXPECT does not stop the helper, so the caller still gets whatever text there is and
// its own comparison shows the difference.
std::string Section(const KIVO_SCHED_TASK& task) {
    std::string out;
    EXPECT_EQ(kivo::AppendTaskSection(out, task), 0);
    return out;
}

// ----- parameter table and store sections -----

TEST(TaskParams, ASectionListsEveryStoredFieldInTableOrderWithTheCommandInBase64) {
    const TaskPtr task = SampleTask();
    // This list is shorter than the table, so positions here are not row numbers. Counted from 0,
    // run hour is at 14 but its messages say parm_table[15], and state is at 27 but its messages
    // say parm_table[29]. One unwritten row lies between id and owner, another between app args
    // and state.
    EXPECT_EQ(Section(*task),
              "[12]\n"
              "id=12\n"
              "can edit owner=0\n"
              "can edit name=0\n"
              "listable=0\n"
              "can run from ui=0\n"
              "can delete from ui=0\n"
              "can edit from ui=0\n"
              "can run app same time=0\n"
              "can run task same time=1\n"
              "simple edit form=1\n"
              "owner=1026\n"
              "start year=2023\n"
              "start month=7\n"
              "start day=9\n"
              "run hour=2\n"
              "run min=5\n"
              "repeat hour=6\n"
              "last work hour=20\n"
              "name=Nightly \"check\"\n"
              "edit form=Form\n"
              "edit dialog=Dialog\n"
              "app=KIVO.KDS.BackupApp.LocalBackup\n"
              "app name=#backup:app_name#\n"
              "app args={\"a\":\"b\"}\n"
              "action=#tree:leaf_usbbkp#\n"
              "week=0101010\n"
              "cmd=" +
                  kivo::Base64Encode(task->szCmd) +
                  "\n"
                  "state=disabled\n"
                  "type=weekly\n");
}

TEST(TaskParams, EveryFieldSurvivesTheStoreIncludingQuotesTabsAndLineBreaksInTheCommand) {
    const TaskPtr task = SampleTask();
    const TaskPtr back = NewTask();
    ASSERT_EQ(ReadBack(Section(*task), back.get()), 0);
    back->backend = task->backend;  // not stored
    // Comparing raw bytes covers every field at once, but it holds only while both tasks start
    // from zeroed memory and the reader writes nothing behind a terminator. A pointer member in
    // the struct would break it. The two text checks after it give a readable message when the
    // bytes differ.
    EXPECT_EQ(std::memcmp(back.get(), task.get(), sizeof(KIVO_SCHED_TASK)), 0);
    EXPECT_STREQ(back->szCmd, task->szCmd);
    EXPECT_STREQ(back->szName, "Nightly \"check\"");
}

TEST(TaskParams, AbsentOptionalValuesTakeTheirDefaults) {
    const TaskPtr task = NewTask();
    // The key cmd is present with an empty value, which is accepted and gives an empty command.
    // Leaving the key out is an error, as the next test shows.
    ASSERT_EQ(ReadBack("[1]\nid=1\nrun hour=3\nrun min=4\nname=n\napp=a\napp name=b\naction=c\n"
                       "cmd=\nstate=enabled\ntype=daily\n",
                       task.get()),
              0);
    EXPECT_STREQ(task->szWeek, "1111111");
    EXPECT_STREQ(task->szEditDialog, "KIVO.KDS.TaskScheduler.EditDialog");
    EXPECT_EQ(task->startYear, 2012u);
    EXPECT_EQ(task->startMonth, 1u);
    EXPECT_EQ(task->canEditOwner, 1);
    EXPECT_EQ(task->canRunTaskSameTime, 0);
    EXPECT_EQ(task->runHour, 3u);
    EXPECT_STREQ(task->szCmd, "");
}

TEST(TaskParams, UnreadableValuesFailWithTheirMessages) {
    // Every case changes one thing in this section, which is readable as it stands. It has no
    // owner line, so the case with a negative owner inserts one in front of run min.
    const std::string good =
        "[1]\nid=1\nrun hour=3\nrun min=4\nname=n\napp=a\napp name=b\n"
        "action=c\ncmd=" +
        kivo::Base64Encode("/bin/true") + "\nstate=enabled\ntype=daily\n";
    // A command of KIVO_SCHED_CMD_SIZE characters is the shortest that does not fit, since the
    // field also needs a byte for the terminator.
    const std::string hugeCommand = kivo::Base64Encode(std::string(KIVO_SCHED_CMD_SIZE, 'x'));
    const struct {
        const char* name;
        std::string from;  // replaced in the good section
        std::string to;
        int code;
        // A row number in a message counts table rows, so adding or moving a row in the table
        // changes these texts. The message for the command that is not Base64 is cut before its
        // end because the original encoded text still follows the inserted characters.
        std::string logged;
    } cases[] = {
        {"no command", "cmd=", "command=", ERR_KEY_NOT_FOUND, "Get hash value failed. key:[cmd]."},
        {"run hour with a letter", "run hour=3", "run hour=7a", ERR_FORMAT_ERROR,
         "parm_table[15].fnFromHashStr failed."},
        {"empty number", "run min=4", "run min=", ERR_FORMAT_ERROR,
         "parm_table[16].fnFromHashStr failed."},
        {"negative unsigned", "run min=4", "owner=-1\nrun min=4", ERR_FORMAT_ERROR,
         "parm_table[11].fnFromHashStr failed."},
        {"id beyond 32 bits", "id=1", "id=4294967296", ERR_FORMAT_ERROR,
         "parm_table[0].fnFromHashStr failed."},
        {"state in capitals", "state=enabled", "state=Enabled", ERR_FORMAT_ERROR,
         "parm_table[29].fnFromHashStr failed."},
        {"unknown type", "type=daily", "type=hourly", ERR_FORMAT_ERROR,
         "parm_table[30].fnFromHashStr failed."},
        {"command that is not Base64", "cmd=", "cmd=/bin/true #", ERR_FORMAT_ERROR,
         "Base64 decoding failed. [/bin/true #"},
        {"command too long for its field", "cmd=" + kivo::Base64Encode("/bin/true"),
         "cmd=" + hugeCommand, ERR_NOT_ENOUGH_MEMORY, "Base64 decoding failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string store = good;
        // Only the first match is replaced. A from text that is not in the good section makes find
        // return npos, and replace then throws std::out_of_range instead of letting the case pass
        // unchanged.
        store.replace(store.find(c.from), c.from.size(), c.to);
        kivo::test::LogCapture log;
        const TaskPtr task = NewTask();
        EXPECT_EQ(ReadBack(store, task.get()), -1);
        // The log alone would not tell the causes apart: both bad commands log that Base64
        // decoding failed, but one is a format error and the other a lack of room.
        EXPECT_EQ(KVLIBCErrorCode(), c.code);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
    }
}

TEST(TaskParams, NumbersAreReadLikeTheCLibraryButMustUseUpTheWholeText) {
    // Reading is in base ten, so 007 is 7 and 0x7 stops at the x and fails. Leading blanks and a
    // plus sign pass, a trailing blank does not. The limit is 32 bits: 4294967295 is the largest
    // value and one more is refused.
    const struct {
        const char* text;
        bool ok;
        std::uint32_t value;
    } cases[] = {
        {"7", true, 7},
        {"+7", true, 7},
        {" 7", true, 7},
        {"007", true, 7},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"7 ", false, 0},
        {"0x7", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const TaskPtr task = NewTask();
        // The quotes carry the blanks of a case into the value: the section reader removes the
        // quotes and keeps what is between them, so "7 " reaches the number parser with its
        // trailing blank.
        const std::string store = std::string("[1]\nid=1\nrun hour=\"") + c.text +
                                  "\"\nrun min=0\nname=n\napp=a\napp name=b\naction=c\ncmd=\n"
                                  "state=enabled\ntype=daily\n";
        kivo::test::LogCapture log;
        EXPECT_EQ(ReadBack(store, task.get()), c.ok ? 0 : -1);
        if (c.ok) {
            // The table does not check that an hour is a real one: 4294967295 is stored as read.
            // Hours past 23 are refused only when the crontab line is composed.
            EXPECT_EQ(task->runHour, c.value);
        }
    }
}

TEST(TaskParams, LongTextIsCutToItsFieldWhenRead) {
    const std::string name(KIVO_SCHED_NAME_SIZE + 100, 'n');
    const TaskPtr task = NewTask();
    ASSERT_EQ(ReadBack("[1]\nid=1\nrun hour=0\nrun min=0\nname=" + name +
                           "\napp=a\napp name=b\naction=c\ncmd=\nstate=enabled\ntype=daily\n",
                       task.get()),
              0);
    // One byte of the field goes to the terminator. An overlong name is cut without an error,
    // unlike an overlong command, which fails the whole read.
    EXPECT_EQ(std::strlen(task->szName), KIVO_SCHED_NAME_SIZE - 1);
}

TEST(TaskParams, TextWithALineBreakOrAnUnnamedEnumerationIsNotStored) {
    const struct {
        // Written as it is, the first case's name would end its own line and open a section [99]
        // with a command of its own, so one task's text could add another task to the store.
        const char* name;
        void (*spoil)(KIVO_SCHED_TASK*);
        const char* logged;
    } cases[] = {
        {"name with a line break",
         [](KIVO_SCHED_TASK* t) { std::strcpy(t->szName, "x\n[99]\ncmd=ZWNobw=="); },
         "parm_table[19].ToHashStr failed."},
        {"app args with a carriage return",
         [](KIVO_SCHED_TASK* t) { std::strcpy(t->szAppArgs, "{}\r"); },
         "parm_table[24].ToHashStr failed."},
        {"state without a name",
         [](KIVO_SCHED_TASK* t) { t->state = static_cast<KIVO_SCHED_TASK_STATE>(9); },
         "parm_table[29].ToHashStr failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TaskPtr task = SampleTask();
        c.spoil(task.get());
        kivo::test::LogCapture log;
        // The text already in the output must survive a failure. The failing rows, 19, 24 and 29,
        // come after many good ones, so a function that appended row by row would leave a
        // half-written section here.
        std::string out = "kept";
        EXPECT_EQ(kivo::AppendTaskSection(out, *task), -1);
        EXPECT_EQ(out, "kept");
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
        EXPECT_TRUE(log.Contains(c.logged)) << log.Dump();
    }
}

// ----- next trigger time -----

struct Schedule {
    KIVO_SCHED_TASK_TYPE type;
    // One character for each weekday, starting with Sunday: "0100000" is Monday. Types other than
    // weekly ignore it.
    const char* week;
    // Zeros stand in the daily and weekly cases, which do not use the start date.
    std::uint32_t startYear, startMonth, startDay;
    // A repeatHour of 0 means a single run a day. Otherwise runs follow every repeatHour hours
    // from runHour up to and including lastWorkHour.
    std::uint32_t runHour, runMin, repeatHour, lastWorkHour;
};

// Only the fields that decide the time are filled; the id, name and command stay zero. The week
// text is copied without a length check, so it must not exceed seven characters.
TaskPtr TaskOf(const Schedule& schedule) {
    TaskPtr task = NewTask();
    task->type = schedule.type;
    std::strcpy(task->szWeek, schedule.week);
    task->startYear = schedule.startYear;
    task->startMonth = schedule.startMonth;
    task->startDay = schedule.startDay;
    task->runHour = schedule.runHour;
    task->runMin = schedule.runMin;
    task->repeatHour = schedule.repeatHour;
    task->lastWorkHour = schedule.lastWorkHour;
    return task;
}

// The process's zone for one test; the time is given as local date and time in it.
class NextTrigger : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* zone = std::getenv("TZ");
        // The value is copied because the pointer from getenv may become invalid once setenv
        // changes the variable. An unset TZ is kept as nullopt, apart from an empty one, since the
        // two can mean different zones.
        savedZone_ = zone != nullptr ? std::optional<std::string>(zone) : std::nullopt;
    }
    void TearDown() override {
        if (savedZone_) {
            setenv("TZ", savedZone_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // The C library may keep the old zone until tzset reads the variable again, so tests that
        // run later in this process depend on this call.
        tzset();
    }
    // Call this before Local and Next, as both work in the zone that is set at that moment.
    static void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    static std::time_t Local(int year, int month, int day, int hour, int minute) {
        // The struct counts years from 1900 and months from 0, so May 2024 becomes 124 and 4. With
        // tm_isdst at -1, mktime itself finds out whether daylight saving applies on that date.
        std::tm time{};
        time.tm_year = year - 1900;
        time.tm_mon = month - 1;
        time.tm_mday = day;
        time.tm_hour = hour;
        time.tm_min = minute;
        time.tm_isdst = -1;
        return mktime(&time);
    }
    static std::string Next(std::time_t now, const Schedule& schedule) {
        const TaskPtr task = TaskOf(schedule);
        kivo::NextTriggerClock clock(now);
        // The starting text shows up in the comparison if Compute reports success without writing
        // a result. "N/A" is a success too, meaning that no run lies ahead, while "failed" stands
        // for a nonzero return.
        char out[KIVO_SCHED_TRIGGER_SIZE] = "unset";
        if (clock.Compute(*task, out, sizeof out) != 0) return "failed";
        return out;
    }

  private:
    std::optional<std::string> savedZone_;
};

TEST_F(NextTrigger, EveryTypeBeforeOnAndAfterItsStartDate) {
    // A zone without daylight saving keeps every expected time in the table free of clock changes.
    UseZone("UTC0");
    using T = KIVO_SCHED_TASK_TYPE;
    const T once = KIVO_SCHED_TASK_ONCE, daily = KIVO_SCHED_TASK_DAILY,
            weekly = KIVO_SCHED_TASK_WEEKLY, monthly = KIVO_SCHED_TASK_MONTHLY,
            yearly = KIVO_SCHED_TASK_YEARLY;
    const std::time_t wednesday = Local(2024, 5, 15, 10, 30);  // Wednesday 2024-05-15 10:30
    // This is a Tuesday, so the weekly Wednesday case lands on the next day, which is already in
    // 2025.
    const std::time_t newYearsEve = Local(2024, 12, 31, 23, 0);
    // April has 30 days, so a monthly task for day 31 runs over to 1 May; the month is neither
    // skipped nor cut to its last day.
    const std::time_t april = Local(2024, 4, 15, 10, 30);
    // Neither 2025 nor 2026 has a 29 February, so the yearly run falls on 1 March. By June that of
    // 2025 has passed, which leaves 2026-03-01.
    const std::time_t summer2025 = Local(2025, 6, 1, 12, 0);
    const struct {
        const char* name;
        // A run must lie after now, not at it. At 10:30 a daily task for 10:30 moves to tomorrow,
        // while one for 10:31 still runs today.
        std::time_t now;
        // Run hour 6, step 3 and last hour 20 give runs at 6, 9, 12, 15 and 18, so the next after
        // 10:30 is 12:00. With 01:15, step 2 and last hour 9, the final run is at 09:15, so the
        // next is tomorrow at 01:15. A last hour below the first leaves just the first run.
        Schedule schedule;
        // Wednesday is position 3 in the week text. At 09:00 it has passed, so "0001000" gives the
        // 22nd, a full week on, and "1000001" gives Saturday the 18th before Sunday. The short
        // text "0001" counts as Wednesday alone. For monthly tasks the start date holds back the
        // first run; once it has passed, only its day matters, as with day 20 giving 20 May.
        const char* next;
    } cases[] = {
        {"once before its date", wednesday, {once, "", 2024, 6, 1, 8, 0, 0, 0}, "2024-06-01 08:00"},
        {"once on its date, later",
         wednesday,
         {once, "", 2024, 5, 15, 11, 0, 0, 0},
         "2024-05-15 11:00"},
        {"once on its date, passed", wednesday, {once, "", 2024, 5, 15, 9, 0, 0, 0}, "N/A"},
        {"once after its date", wednesday, {once, "", 2024, 5, 1, 11, 0, 0, 0}, "N/A"},
        {"once repeated, next run today",
         wednesday,
         {once, "", 2024, 5, 15, 6, 0, 3, 20},
         "2024-05-15 12:00"},
        {"daily at exactly now runs tomorrow",
         wednesday,
         {daily, "", 0, 0, 0, 10, 30, 0, 0},
         "2024-05-16 10:30"},
        {"daily a minute after now",
         wednesday,
         {daily, "", 0, 0, 0, 10, 31, 0, 0},
         "2024-05-15 10:31"},
        {"daily every 6 hours", wednesday, {daily, "", 0, 0, 0, 0, 0, 6, 23}, "2024-05-15 12:00"},
        {"daily repeated, last hour below the first",
         wednesday,
         {daily, "", 0, 0, 0, 20, 0, 2, 5},
         "2024-05-15 20:00"},
        {"daily repeats over, tomorrow's first",
         wednesday,
         {daily, "", 0, 0, 0, 1, 15, 2, 9},
         "2024-05-16 01:15"},
        {"daily over the year's end",
         newYearsEve,
         {daily, "", 0, 0, 0, 22, 0, 0, 0},
         "2025-01-01 22:00"},
        {"weekly today, later",
         wednesday,
         {weekly, "0001000", 0, 0, 0, 11, 0, 0, 0},
         "2024-05-15 11:00"},
        {"weekly today, passed",
         wednesday,
         {weekly, "0001000", 0, 0, 0, 9, 0, 0, 0},
         "2024-05-22 09:00"},
        {"weekly on Monday",
         wednesday,
         {weekly, "0100000", 0, 0, 0, 9, 0, 0, 0},
         "2024-05-20 09:00"},
        {"weekly on Saturday and Sunday",
         wednesday,
         {weekly, "1000001", 0, 0, 0, 9, 0, 0, 0},
         "2024-05-18 09:00"},
        {"weekly without a weekday", wednesday, {weekly, "0000000", 0, 0, 0, 9, 0, 0, 0}, "N/A"},
        {"weekly, short week text",
         wednesday,
         {weekly, "0001", 0, 0, 0, 9, 0, 0, 0},
         "2024-05-22 09:00"},
        {"weekly over the year's end",
         newYearsEve,
         {weekly, "0001000", 0, 0, 0, 9, 0, 0, 0},
         "2025-01-01 09:00"},
        {"monthly before its start date",
         wednesday,
         {monthly, "", 2024, 7, 10, 8, 0, 0, 0},
         "2024-07-10 08:00"},
        {"monthly, start day ahead this month",
         wednesday,
         {monthly, "", 2024, 1, 20, 8, 0, 0, 0},
         "2024-05-20 08:00"},
        {"monthly on its day, later",
         wednesday,
         {monthly, "", 2024, 1, 15, 11, 0, 0, 0},
         "2024-05-15 11:00"},
        {"monthly on its day, passed",
         wednesday,
         {monthly, "", 2024, 1, 15, 9, 0, 0, 0},
         "2024-06-15 09:00"},
        {"monthly, day 31 of April runs over",
         april,
         {monthly, "", 2024, 1, 31, 8, 0, 0, 0},
         "2024-05-01 08:00"},
        {"monthly over the year's end",
         newYearsEve,
         {monthly, "", 2024, 1, 5, 8, 0, 0, 0},
         "2025-01-05 08:00"},
        {"yearly before its start date",
         wednesday,
         {yearly, "", 2026, 1, 2, 8, 0, 0, 0},
         "2026-01-02 08:00"},
        {"yearly on its day, later",
         wednesday,
         {yearly, "", 2020, 5, 15, 11, 0, 0, 0},
         "2024-05-15 11:00"},
        {"yearly on its day, passed",
         wednesday,
         {yearly, "", 2020, 5, 15, 9, 0, 0, 0},
         "2025-05-15 09:00"},
        {"yearly, day passed this year",
         wednesday,
         {yearly, "", 2020, 3, 1, 8, 0, 0, 0},
         "2025-03-01 08:00"},
        {"yearly, day ahead this year",
         wednesday,
         {yearly, "", 2020, 8, 1, 8, 0, 0, 0},
         "2024-08-01 08:00"},
        {"yearly on 29 February in a common year",
         summer2025,
         {yearly, "", 2020, 2, 29, 8, 0, 0, 0},
         "2026-03-01 08:00"},
        {"yearly on the last day, passed",
         newYearsEve,
         {yearly, "", 2020, 12, 31, 22, 0, 0, 0},
         "2025-12-31 22:00"},
        {"a start year the calendar cannot hold",
         wednesday,
         {once, "", 4000000000u, 1, 1, 8, 0, 0, 0},
         "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivo::test::LogCapture log;
        EXPECT_EQ(Next(c.now, c.schedule), c.next);
        if (std::string(c.next) == "failed") {
            // The start year less 1900 is 3999998100, beyond the range of a 32-bit tm_year. Such a
            // task must report an error and not "N/A", which would look like a task that has
            // finished.
            EXPECT_TRUE(log.Contains("date normalization failed.")) << log.Dump();
        }
    }
}

TEST_F(NextTrigger, ARunTimeMissingOnTheDaylightSavingDayMovesOnWithTheClock) {
    // The rule text gives an hour ahead of UTC, summer time from the last Sunday in March and back
    // on the last Sunday in October at 03:00. Spelling it out spares the test from needing
    // installed zone files.
    UseZone("CET-1CEST,M3.5.0,M10.5.0/3");
    // Clocks go from 02:00 to 03:00 on Sunday 2024-03-31.
    EXPECT_EQ(Next(Local(2024, 3, 30, 12, 0), {KIVO_SCHED_TASK_DAILY, "", 0, 0, 0, 2, 30, 0, 0}),
              "2024-03-31 03:30");
    // The shift applies to that one day. A day later the run is back at 02:30, so the next time
    // must be worked out from the task's own hour and not from the shifted one.
    EXPECT_EQ(Next(Local(2024, 3, 31, 12, 0), {KIVO_SCHED_TASK_DAILY, "", 0, 0, 0, 2, 30, 0, 0}),
              "2024-04-01 02:30");
}

// ----- crontab lines -----

TEST(CronLine, FieldsFollowTheTypeAndTheRepetition) {
    using T = KIVO_SCHED_TASK_TYPE;
    const T once = KIVO_SCHED_TASK_ONCE, daily = KIVO_SCHED_TASK_DAILY,
            weekly = KIVO_SCHED_TASK_WEEKLY, monthly = KIVO_SCHED_TASK_MONTHLY,
            yearly = KIVO_SCHED_TASK_YEARLY;
    // The tab in front of root separates it from the weekday field, so each expected line is five
    // schedule fields followed by this tail.
    const std::string runner = "\troot\t/tmp/kivoschedtask --run id=7";
    const struct {
        const char* name;
        Schedule schedule;
        // The result 1 means a line was composed, 0 that the task has no run to schedule, and -1
        // that its fields cannot be put in a crontab.
        int result;
        // From hour 2 in steps of 6 up to 20, the hours are 2, 8, 14 and 20; the ones in "0101010"
        // sit at positions 1, 3 and 5, which become the weekdays. A crontab has no year field, so
        // the line for a single run carries just day and month. Start values of 0 are no valid day
        // or month, so once without a start date is refused, while daily never looks at them.
        std::string line;
    } cases[] = {
        {"weekly, every 6 hours from 2 to 20",
         {weekly, "0101010", 0, 0, 0, 2, 5, 6, 20},
         1,
         "5\t2,8,14,20\t*\t*\t1,3,5" + runner},
        {"daily once", {daily, "0000000", 0, 0, 0, 4, 30, 0, 0}, 1, "30\t4\t*\t*\t*" + runner},
        {"repetition up to the first hour",
         {daily, "", 0, 0, 0, 20, 0, 2, 5},
         1,
         "0\t20\t*\t*\t*" + runner},
        {"repetition that does not reach the last hour",
         {daily, "", 0, 0, 0, 1, 0, 2, 23},
         1,
         "0\t1,3,5,7,9,11,13,15,17,19,21,23\t*\t*\t*" + runner},
        {"once", {once, "", 2024, 6, 1, 8, 0, 0, 0}, 1, "0\t8\t1\t6\t*" + runner},
        {"yearly", {yearly, "", 2020, 12, 31, 8, 0, 0, 0}, 1, "0\t8\t31\t12\t*" + runner},
        {"monthly", {monthly, "", 2020, 12, 15, 8, 0, 0, 0}, 1, "0\t8\t15\t*\t*" + runner},
        {"weekly every day",
         {weekly, "1111111", 0, 0, 0, 1, 0, 0, 0},
         1,
         "0\t1\t*\t*\t0,1,2,3,4,5,6" + runner},
        {"weekly without a weekday", {weekly, "0000000", 0, 0, 0, 1, 0, 0, 0}, 0, ""},
        {"minute 60", {daily, "", 0, 0, 0, 1, 60, 0, 0}, -1, ""},
        {"hour 24", {daily, "", 0, 0, 0, 24, 0, 0, 0}, -1, ""},
        {"repetition past the day", {daily, "", 0, 0, 0, 1, 0, 2, 24}, -1, ""},
        {"once without a start date", {once, "", 0, 0, 0, 1, 0, 0, 0}, -1, ""},
        {"monthly on day 32", {monthly, "", 2020, 1, 32, 1, 0, 0, 0}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TaskPtr task = TaskOf(c.schedule);
        // Schedule has no id, so it is set here; it must agree with the id=7 at the end of the
        // expected lines.
        task->id = 7;
        std::string line;
        EXPECT_EQ(kivo::ComposeCronLine(*task, line), c.result);
        // For 0 and -1 the content of the line is left open, so callers must go by the result and
        // not by whether the line is empty.
        if (c.result == 1) {
            EXPECT_EQ(line, c.line);
        }
    }
}

// ----- id allocation -----

TEST(TaskIds, ANewTaskTakesTheFirstFreeId) {
    // The search starts at 1 and takes the first gap, whatever the order of the list. Duplicates
    // must not count twice: {1, 1, 2} gives 3. Zero and negative ids take no place, and large ids
    // do not push the result up, so {1, INT32_MAX} gives 2 where the highest id plus one would
    // overflow.
    const struct {
        std::vector<std::int32_t> taken;
        std::int32_t id;
    } cases[] = {
        {{}, 1},
        {{1, 2, 4}, 3},
        {{2, 3}, 1},
        {{1, 2, 3}, 4},
        {{4, 1, 2}, 3},
        {{1, 1, 2}, 3},
        {{-5, 0, 1}, 2},
        {{1, 60000000}, 2},
        {{1, INT32_MAX}, 2},
        {{INT32_MAX - 1, INT32_MAX, 1, 2, 3}, 4},
    };
    for (const auto& c : cases) {
        std::ostringstream shown;
        for (const auto id : c.taken) shown << id << " ";
        SCOPED_TRACE(shown.str());
        EXPECT_EQ(kivo::AllocateTaskId(c.taken), c.id);
    }
}

// ----- the sectioned text -----

std::vector<std::string> Names(const kivo::SectionText& text) {
    // The names are copied into strings, so the result stays usable after the sectioned text is
    // gone.
    std::vector<std::string> names;
    for (const auto& section : text.Sections()) names.emplace_back(text.Name(section));
    return names;
}

std::vector<std::string> Pairs(const kivo::SectionText& text, const char* name) {
    std::vector<std::string> pairs;
    const auto* section = text.Find(name);
    // The marker tells a section that does not exist from one that exists without pairs, which
    // gives an empty list.
    if (section == nullptr) return {"<none>"};
    text.ForEachPair(*section, [&](std::string_view key, std::string_view value) {
        pairs.push_back(std::string(key) + "|" + std::string(value));
    });
    return pairs;
}

TEST(SectionText, HeadersBodiesAndPairsFollowTheSectionedFileRules) {
    // The input mixes valid lines with ones that must be skipped: a pair before the first header,
    // both kinds of comment, a line without an equals sign and one without a key. The last line
    // has no line break and must still be read.
    const kivo::SectionText text(
        "before=1\n"
        "[1]\n"
        "a=1\n"
        "# b=2\n"
        "; c=3\n"
        "  key  =  \"quoted value\"  \n"
        "noequals\n"
        "=novalue\n"
        "a=again\n"
        "[oops\n"
        "d=4\n"
        "[ 2 ]\n"
        "e=5\n"
        "[3]  \r\n"
        "f=6");
    // The line [oops is no header, so it adds no name. Blanks inside the brackets belong to the
    // name, while blanks and a carriage return after the closing bracket are ignored.
    EXPECT_THAT(Names(text), ElementsAre("1", " 2 ", "3"));
    // The repeated key a is reported twice, in file order; choosing between the two is left to the
    // caller. The pair d=4 is missing because [oops has already ended the section.
    EXPECT_THAT(Pairs(text, "1"), ElementsAre("a|1", "key|quoted value", "a|again"));
    // Lookup is exact: the section is called 2 with a blank on each side, so the bare number does
    // not find it.
    EXPECT_THAT(Pairs(text, "2"), ElementsAre("<none>"));
    EXPECT_THAT(Pairs(text, " 2 "), ElementsAre("e|5"));
    EXPECT_THAT(Pairs(text, "3"), ElementsAre("f|6"));
}

TEST(SectionText, ReplacingKeepsEverythingElseAndTheSectionsCommentLines) {
    // The comment line stands in front of [2] but belongs to the body of the first [1]. Replacing
    // or removing that section drops its pairs and its blank line and keeps the comment.
    const std::string before = "top\n[1]\nx=1\n\n# note\n[2]\ny=2\n[1]\nz=3\n[3]\nw=4\n";
    const kivo::SectionText text(before);
    // A later section of the same name is another section: it stays as it is.
    EXPECT_EQ(text.WithSection("1", "[1]\nnew=1\n"),
              "top\n[1]\nnew=1\n# note\n[2]\ny=2\n[1]\nz=3\n[3]\nw=4\n");
    bool found = false;
    // The note stays here as well, since it is not part of the section that is removed.
    EXPECT_EQ(text.WithoutSection("2", found), "top\n[1]\nx=1\n\n# note\n[1]\nz=3\n[3]\nw=4\n");
    EXPECT_TRUE(found);
    // The result still contains [2], although the call before removed it: each call returns a new
    // text and leaves the object as it was. Again just the first section named 1 goes.
    EXPECT_EQ(text.WithoutSection("1", found), "top\n# note\n[2]\ny=2\n[1]\nz=3\n[3]\nw=4\n");
    // The flag is still true from the call before, so the function has to write false itself when
    // it finds nothing.
    EXPECT_EQ(text.WithoutSection("9", found), before);
    EXPECT_FALSE(found);
}

// Any line whose first character other than blanks is '[' ends a body, header or not: a store
// edited by hand keeps the lines after it, and they are not read as the section's pairs.
TEST(SectionText, ALineThatStartsWithABracketEndsTheSection) {
    // Three lines look like headers and are none: [2] is indented, [3] has text after its bracket,
    // and the last lacks the closing bracket. The pairs after them belong to no section.
    const std::string before = "[1]\nx=1\n  [2]\ny=2\n[3] ; note\nz=3\n\t[broken\nw=4\n[5]\nv=5\n";
    const kivo::SectionText text(before);
    EXPECT_THAT(Names(text), ElementsAre("1", "5"));
    EXPECT_THAT(Pairs(text, "1"), ElementsAre("x|1"));
    // If the body of section 1 ran on to [5], this replacement would delete all the lines between
    // them.
    EXPECT_EQ(text.WithSection("1", "[1]\nnew=1\n"),
              "[1]\nnew=1\n  [2]\ny=2\n[3] ; note\nz=3\n\t[broken\nw=4\n[5]\nv=5\n");
    bool found = false;
    EXPECT_EQ(text.WithoutSection("1", found),
              "  [2]\ny=2\n[3] ; note\nz=3\n\t[broken\nw=4\n[5]\nv=5\n");
    EXPECT_TRUE(found);
}

TEST(SectionText, ANewSectionIsAppendedOnALineOfItsOwn) {
    EXPECT_EQ(kivo::SectionText("").WithSection("5", "[5]\na=1\n"), "[5]\na=1\n");
    // The old text ends without a line break, so one is added first; otherwise the header would be
    // glued to b=2 and be lost as a header. Empty text gets no leading blank line, and a break
    // that is already there is not doubled.
    EXPECT_EQ(kivo::SectionText("[1]\nb=2").WithSection("5", "[5]\na=1\n"), "[1]\nb=2\n[5]\na=1\n");
    EXPECT_EQ(kivo::SectionText("[1]\nb=2\n").WithSection("5", "[5]\na=1\n"),
              "[1]\nb=2\n[5]\na=1\n");
}

// ----- field accessors -----

TEST(TaskFields, EveryAccessorRefusesAMissingTask) {
    kivo::test::LogCapture log;
    std::int32_t number = 0;
    char text[16];
    // The calls cover setters, getters, save, free and load. Freeing a null task is an error here,
    // unlike with the C library's free.
    const int results[] = {
        KIVOSchedTaskSetName(nullptr, "x"),
        KIVOSchedTaskSetRunHour(nullptr, 1),
        KIVOSchedTaskSetTypeWeekly(nullptr),
        KIVOSchedTaskGetId(nullptr, &number),
        KIVOSchedTaskGetCmd(nullptr, text, sizeof text),
        KIVOSchedTaskSave(nullptr),
        KIVOSchedTaskFree(nullptr),
        KIVOSchedTaskLoad(1, nullptr),
    };
    for (const int result : results) EXPECT_EQ(result, -1);
    // The code holds just what the last failing call set, so this line alone cannot vouch for the
    // others. The count of log lines below covers each call.
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    // The message is matched letter by letter and includes the parameter name pTask, so renaming
    // that parameter in an accessor could break this test.
    EXPECT_EQ(log.Matching("Invaild Argument (((void *)0) != pTask)=[0]").size(),
              std::size(results));
}

TEST(TaskFields, TextIsCutToItsFieldExceptTheCommandWhichIsRefusedWhole) {
    const TaskPtr task = NewTask();
    // A valid command goes in first, so that the refused one can be seen to leave it in place.
    // Cutting a command could turn it into a different one.
    ASSERT_EQ(KIVOSchedTaskSetCmd(task.get(), "/bin/true"), 0);
    const std::string longText(KIVO_SCHED_CMD_SIZE, 'c');
    kivo::test::LogCapture log;
    EXPECT_EQ(KIVOSchedTaskSetCmd(task.get(), longText.c_str()), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(task->szCmd, "/bin/true");
    // Dropping one character leaves KIVO_SCHED_CMD_SIZE - 1, the longest command that fits
    // together with its terminator.
    EXPECT_EQ(KIVOSchedTaskSetCmd(task.get(), longText.substr(1).c_str()), 0);

    EXPECT_EQ(KIVOSchedTaskSetWeek(task.get(), "0101010extra"), 0);
    EXPECT_STREQ(task->szWeek, "0101010");
}

TEST(TaskFields, ATextGetterCopiesNothingIntoABufferTooSmall) {
    const TaskPtr task = NewTask();
    ASSERT_EQ(KIVOSchedTaskSetName(task.get(), "Task 12"), 0);
    // "Task 12" has 7 characters and needs 8 bytes with its terminator, so this buffer fits
    // exactly and the one of 7 below is a single byte short.
    char exact[8] = "";
    EXPECT_EQ(KIVOSchedTaskGetName(task.get(), exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "Task 12");
    char small[7] = "keep";
    EXPECT_EQ(KIVOSchedTaskGetName(task.get(), small, sizeof small), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_ENOUGH_MEMORY);
    // The old content is still whole, so a caller never sees part of a name after a failure.
    EXPECT_STREQ(small, "keep");
}

// ----- running a task -----

TEST(TaskRun, TheStatusSaysHowTheCommandEnded) {
    const KIVO_SCHED_BACKEND* backend = kivo::FindTaskBackend(KIVO_SCHED_BACKEND_SCHEDULE);
    ASSERT_NE(backend, nullptr);
    const struct {
        // The commands need a shell: exit and $$ mean nothing without one. The last one has both
        // kinds of quotes, which must reach the shell unchanged.
        const char* command;
        int status;
        // A failed command leaves its exit code here and a killed one its signal number, 9 for
        // KILL. After a success the buffer is not touched, so it still holds the word it started
        // with.
        const char* comment;
    } cases[] = {
        {"exit 0", KIVO_SCHED_RUN_DONE, "none"},
        {"exit 3", KIVO_SCHED_RUN_FAILED, "3"},
        {"kill -KILL $$", KIVO_SCHED_RUN_KILLED, "9"},
        {"printf '%s' \"a'b\" >/dev/null", KIVO_SCHED_RUN_DONE, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const TaskPtr task = NewTask();
        std::strcpy(task->szCmd, c.command);
        char comment[16] = "none";
        EXPECT_EQ(backend->run(task.get(), comment, sizeof comment), c.status);
        EXPECT_STREQ(comment, c.comment);
    }
}

TEST(TaskBackends, KivoautopowerClaimsExactlyItsIdsAndRefusesWhatItDoesNotDo) {
    const KIVO_SCHED_BACKEND* power = kivo::FindTaskBackend(KIVO_SCHED_BACKEND_AUTOPOWER);
    ASSERT_NE(power, nullptr);
    ASSERT_NE(power->ownsId, nullptr);
    // The ordinary backend claims no range and leaves this pointer null, so callers must test it
    // before calling.
    EXPECT_EQ(kivo::FindTaskBackend(KIVO_SCHED_BACKEND_SCHEDULE)->ownsId, nullptr);
    // Both ends are tested from outside and inside: 60000000 and 99999999 belong to the range,
    // their outer neighbours do not. The negative id would slip in if the sign were ignored.
    for (const std::int32_t id : {59999999, 100000000, 1, -60000000, 0}) {
        EXPECT_FALSE(power->ownsId(id)) << id;
    }
    for (const std::int32_t id : {60000000, 75000000, 99999999})
        EXPECT_TRUE(power->ownsId(id)) << id;

    kivo::test::LogCapture log;
    const TaskPtr task = NewTask();
    // The pointer starts out set, so finding it null afterwards proves that the refused list call
    // cleared it. The memory stays with the unique_ptr.
    KIVO_SCHED_TASK* list = task.get();
    char comment[8];
    const int results[] = {power->sync(),
                           power->create(task.get()),
                           power->set(task.get()),
                           power->remove(60000000),
                           power->getDefault(task.get()),
                           power->run(task.get(), comment, sizeof comment),
                           power->list(&list)};
    for (const int result : results) EXPECT_EQ(result, -1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_NOT_SUPPORT);
    // As the error code reflects the last call alone, one log line for each call shows that all of
    // them were refused for this reason.
    EXPECT_EQ(log.Matching("kivoautopower does not support").size(), std::size(results));
}

}  // namespace
