#include "migration/task_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/api_boundary.h"
#include "corelib/durability.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/log.h"
#include "corelib/regular_file.h"
#include "corelib/section_file.h"
#include "corelib/string_list.h"
#include "services/storage/disk_location.h"
#include "services/storage/lun_backup_config.h"
#include "services/tasks/crontab_schedule.h"
#include "services/tasks/task_scheduler.h"

namespace {

constexpr char kSmartTasksPath[] = "/usr/kivo/etc/smarttasks.info";
constexpr char kSmartTestTool[] = "/usr/kivo/bin/kivo_smart_test";
constexpr char kSmartctl[] = "/usr/kivo/bin/smartctl";
constexpr char kPoweroff[] = "/sbin/poweroff";
constexpr char kPoweroffCheck[] = "/usr/kivo/bin/kivo_poweroff_feasible_check";
constexpr size_t kSmartLineSize = 4095;
constexpr size_t kSmartWordLimit = 15;
constexpr int kEveryWeekday = 0x7F;
constexpr int kDaysPerWeek = 7;
constexpr int kSectionListSize = 1024;
constexpr int kScheduleIdSize = 1024;
constexpr char kSectionPairFormat[] = "\t%s=\"%s\"\n";
constexpr char kBackupAppName[] = "#backup:app_name#";
constexpr char kSmartApp[] = "KIVO.KDS.TaskScheduler.SMART";

struct BackupKind {
    const char* file;
    const char* tool;
    const char* pattern;  // the tool, then the set's name
    const char* app;
    const char* action;
};

constexpr BackupKind kBackupKinds[] = {
    {"/etc/kivolocalbkp.conf", "/usr/kivo/bin/kivolocalbkp", "%s -a \"%s\"",
     "KIVO.KDS.BackupApp.LocalBackup", "#tree:leaf_usbbkp#"},
    {"/etc/kivonetbkp.conf", "/usr/kivo/bin/kivonetbkp", "%s -a \"%s\"",
     "KIVO.KDS.BackupApp.NetBackup", "#netbackup:netbkp_subject#"},
    {"/etc/kivonetbkps3.conf", "/usr/kivo/bin/kivonetbkps3", "%s --s3add \"%s\"",
     "KIVO.KDS.BackupApp.S3Backup", "#netbackup:netbkp_s3_main_subject#"},
    {"/usr/kivo/etc/lunbkp/lunbkptask.conf", "/usr/kivo/bin/kivolunbkp", "%s --eq \"%s\"",
     "KIVO.KDS.BackupApp.LUNBackup", "#lunbkp:local_lunbkp#"},
    {"/usr/kivo/etc/lunbkp/lunbkptask.conf", "/usr/kivo/bin/kivolunbkp", "%s --eq \"%s\"",
     "KIVO.KDS.BackupApp.LUNBackup", "#lunbkp:net_lunbkp#"},
};

struct TaskFree {
    void operator()(KIVO_SCHED_TASK* task) const { (void)KIVOSchedTaskFree(task); }
};
using TaskOwner = std::unique_ptr<KIVO_SCHED_TASK, TaskFree>;

struct ListFree {
    void operator()(KIVO_SCHED_TASK* head) const { kivo::FreeTaskList(head); }
};
using TaskListOwner = std::unique_ptr<KIVO_SCHED_TASK, ListFree>;

// The text with each "%s" of the pattern filled in turn (a pattern is data, not a printf format).
std::string FillPattern(std::string_view pattern, std::string_view first, std::string_view second) {
    std::string out;
    const std::string_view fills[] = {first, second};
    size_t used = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 2, "%s") == 0 && used < 2) {
            out += fills[used++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// The set's name as the inside of a double-quoted shell word: the task runner starts the command
// with the shell, so '"', '\\', '$' and '`' in a name must not end the word or run anything.
std::string InsideDoubleQuotes(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out;
}

// The command a backup task runs. Names without shell-special characters give exactly the
// command of the old crontab line.
std::string BackupTaskCommand(const char* pattern, const char* tool, const char* section) {
    return FillPattern(pattern, tool, InsideDoubleQuotes(section));
}

// Writes the crontab lines of the stored tasks anew (a failure is logged by the backend).
void SyncTaskCrontab() {
    const KIVO_SCHED_BACKEND* backend = kivo::FindTaskBackend(KIVO_SCHED_BACKEND_SCHEDULE);
    if (backend != nullptr) (void)backend->sync();
}

std::string WeekOfMask(unsigned mask) {
    std::string week(kDaysPerWeek, '0');
    for (int day = 0; day < kDaysPerWeek; ++day) {
        if ((mask & (1u << day)) != 0) week[static_cast<size_t>(day)] = '1';
    }
    return week;
}

// ----- SMART test schedules -----

struct SmartLine {
    std::string disks;
    std::string kind;
    unsigned mask = 0;
    int hour = 0;
    int minute = 0;
};

bool IsPlainWord(std::string_view word) {
    if (word.empty() || word.size() > kSmartWordLimit) return false;
    for (const char c : word) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

bool IsScanSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c, int base) {
    int value = base;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    return value < base ? value : -1;
}

// Scans a line as the C library's formatted input does with a layout of "%s", "%x", "%d", white
// space and literal characters: a conversion skips the white space before it, a blank in the
// layout skips any white space (none too), and whatever follows the last conversion is not
// looked at. Numbers that do not fit their type are refused rather than wrapped.
class LineScanner {
  public:
    explicit LineScanner(std::string_view line) : rest_(line) {}

    // "%s": a run of characters other than white space.
    bool Word(std::string_view& word) {
        SkipSpace();
        size_t length = 0;
        while (length < rest_.size() && !IsScanSpace(rest_[length])) ++length;
        if (length == 0) return false;
        word = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return true;
    }
    // "%x": an optionally signed hexadecimal number with an optional 0x, as an unsigned int.
    bool Hex(unsigned& value) {
        SkipSpace();
        const bool negative = Sign();
        if (rest_.size() > 2 && rest_[0] == '0' && (rest_[1] == 'x' || rest_[1] == 'X') &&
            DigitValue(rest_[2], 16) >= 0) {
            rest_.remove_prefix(2);
        }
        std::uint64_t number = 0;
        if (!Digits(16, 0xFFFFFFFFu, number)) return false;
        value = static_cast<unsigned>(negative ? 0u - number : number);
        return true;
    }
    // "%d": an optionally signed decimal number.
    bool Decimal(int& value) {
        SkipSpace();
        const bool negative = Sign();
        std::uint64_t number = 0;
        if (!Digits(10, static_cast<std::uint64_t>(INT32_MAX) + (negative ? 1 : 0), number)) {
            return false;
        }
        value = static_cast<int>(negative ? -static_cast<std::int64_t>(number)
                                          : static_cast<std::int64_t>(number));
        return true;
    }
    bool Space() {
        SkipSpace();
        return true;
    }
    bool Literal(char c) {
        if (rest_.empty() || rest_.front() != c) return false;
        rest_.remove_prefix(1);
        return true;
    }

  private:
    void SkipSpace() {
        while (!rest_.empty() && IsScanSpace(rest_.front())) rest_.remove_prefix(1);
    }
    bool Sign() {
        if (rest_.empty() || (rest_.front() != '-' && rest_.front() != '+')) return false;
        const bool negative = rest_.front() == '-';
        rest_.remove_prefix(1);
        return negative;
    }
    // At least one digit; false also when the number grows past the limit.
    bool Digits(int base, std::uint64_t limit, std::uint64_t& number) {
        size_t count = 0;
        for (; count < rest_.size(); ++count) {
            const int digit = DigitValue(rest_[count], base);
            if (digit < 0) break;
            number = number * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
            if (number > limit) return false;
        }
        rest_.remove_prefix(count);
        return count > 0;
    }

    std::string_view rest_;
};

// One schedule line in the layout "%s\t%s\t%x\t%d:%d": the disk, the test kind, the hexadecimal
// weekday mask and hour:minute; what follows the minute (a fifth field, say) is not looked at,
// and numbers may have leading zeros ("030"). The disk and the kind become part of the task's
// command, so each must be a plain word; a line that does not fill every field, or names no
// time of day, gives no schedule. Empty when the line is such a schedule, else what is wrong.
const char* ParseSmartLine(std::string_view line, SmartLine& parsed) {
    LineScanner scan(kivo::CText(line));
    std::string_view disks;
    std::string_view kind;
    unsigned mask = 0;
    int hour = -1;
    int minute = -1;
    if (!scan.Word(disks) || !scan.Space() || !scan.Word(kind) || !scan.Space() ||
        !scan.Hex(mask) || !scan.Space() || !scan.Decimal(hour) || !scan.Literal(':') ||
        !scan.Decimal(minute)) {
        return "not in the layout disk, kind, weekdays, hour:minute";
    }
    if (!IsPlainWord(disks)) return "bad disk name";
    if (!IsPlainWord(kind)) return "bad test type";
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return "bad time";
    parsed.disks = disks;
    parsed.kind = kind;
    parsed.mask = mask;
    parsed.hour = hour;
    parsed.minute = minute;
    return nullptr;
}

// Reads the next line (NUL bytes included) of at most kSmartLineSize - 1 bytes; a longer one is
// read to its end and reported as too long. False at the end of the file.
bool NextSmartLine(FILE* file, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    int c = std::fgetc(file);
    if (c == EOF) return false;
    for (; c != EOF && c != '\n'; c = std::fgetc(file)) {
        if (line.size() + 1 < kSmartLineSize) {
            line += static_cast<char>(c);
        } else {
            tooLong = true;
        }
    }
    return true;
}

std::string SmartTaskName(const std::string& disks) {
    KIVO_DISK_LOCATION location{};
    if (KIVODiskLocationGet(disks.c_str(), &location) == 0) {
        switch (location.kind) {
            case KIVO_DISK_INTERNAL:
                return "Test on disk " + std::to_string(location.number);
            case KIVO_DISK_EXPANSION:
                return std::string("Test on ") + location.szUnit + " disk " +
                       std::to_string(location.number);
            case KIVO_DISK_ESATA:
                return "Test on eSata";
        }
    }
    return "Test on " + disks;
}

// Fills the task (holding its defaults) with one SMART test schedule. False when a setter fails.
bool FillSmartTask(KIVO_SCHED_TASK* task, const SmartLine& line) {
    const bool quick = line.kind == "quick";
    const std::string name = SmartTaskName(line.disks);
    const std::string week = WeekOfMask(line.mask);
    const std::string command =
        std::string(kSmartTestTool) + " --type=" + line.kind + " --disk=sel " + line.disks;
    const std::string appArgs = "{\"selected_disks\":\"" + line.disks +
                                "\",\"test_range\":\"sel\",\"test_style\":\"" + line.kind + "\"}";
    const auto hour = static_cast<std::uint32_t>(line.hour);
    const int type = line.mask == kEveryWeekday ? KIVOSchedTaskSetTypeDaily(task)
                                                : KIVOSchedTaskSetTypeWeekly(task);
    return type == 0 && KIVOSchedTaskSetName(task, name.c_str()) == 0 &&
           KIVOSchedTaskSetState(task, KIVO_SCHED_TASK_ENABLED) == 0 &&
           KIVOSchedTaskSetOwner(task, 0) == 0 && KIVOSchedTaskSetWeek(task, week.c_str()) == 0 &&
           KIVOSchedTaskSetRunHour(task, hour) == 0 &&
           KIVOSchedTaskSetRunMin(task, static_cast<std::uint32_t>(line.minute)) == 0 &&
           KIVOSchedTaskSetRepeatHour(task, 0) == 0 &&
           KIVOSchedTaskSetLastWorkHour(task, hour) == 0 &&
           KIVOSchedTaskSetSimpleEditForm(task, 0) == 0 &&
           KIVOSchedTaskSetCanEditName(task, 1) == 0 &&
           KIVOSchedTaskSetCanEditOwner(task, 0) == 0 &&
           KIVOSchedTaskSetCanRunAppSameTime(task, 1) == 0 &&
           KIVOSchedTaskSetCanRunFromUI(task, 1) == 0 && KIVOSchedTaskSetListable(task, 1) == 0 &&
           KIVOSchedTaskSetApp(task, kSmartApp) == 0 &&
           KIVOSchedTaskSetAppName(task, "#smart:smart_toolbar_smart_test#") == 0 &&
           KIVOSchedTaskSetAppArgs(task, appArgs.c_str()) == 0 &&
           KIVOSchedTaskSetAction(task, quick ? "\"#smart:smart_desc_quick_sel#\""
                                              : "\"#smart:smart_desc_extend_sel#\"") == 0 &&
           KIVOSchedTaskSetCmd(task, command.c_str()) == 0;
}

enum class ListOpen { kOpened, kNoList, kUnreadable };

// The schedule list, when it is a regular file. kNoList when there is none, or something else
// stands at its path; kUnreadable for a regular file that cannot be opened.
ListOpen OpenSmartTasks(kivo::File& file) {
    kivo::Fd fd = kivo::OpenRegularFile(kSmartTasksPath, O_RDONLY);
    if (!fd) {
        // Nothing there, or no list at all (a folder, a FIFO, a device): a regular file that
        // cannot be opened is a list that cannot be read.
        const int error = errno;
        return error == ENOENT || error == EISDIR || error == EINVAL ? ListOpen::kNoList
                                                                     : ListOpen::kUnreadable;
    }
    file = kivo::File(fdopen(fd.get(), "r"));
    if (!file) return ListOpen::kUnreadable;
    (void)fd.release();
    return ListOpen::kOpened;
}

bool TrimmedEmpty(std::string_view text) {
    for (const char c : text) {
        if (!IsScanSpace(c)) return false;
    }
    return true;
}

// The line as it may go into the log: printable ASCII as it is, any other byte as \xHH, and at
// most kLoggedLineLimit bytes of it.
std::string LoggedText(std::string_view line) {
    constexpr size_t kLoggedLineLimit = 256;
    std::string text;
    for (const char c : line.substr(0, kLoggedLineLimit)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    if (line.size() > kLoggedLineLimit) text += "...";
    return text;
}

// What makes a SMART test task the one a schedule line converts into.
struct SmartTaskKey {
    std::string name, cmd, appArgs, week;
    std::uint32_t runHour = 0;
    std::uint32_t runMin = 0;
    int type = 0;
    bool operator==(const SmartTaskKey&) const = default;
};

SmartTaskKey KeyOf(const KIVO_SCHED_TASK& task) {
    return {task.szName,
            task.szCmd,
            task.szAppArgs,
            task.szWeek,
            task.runHour,
            task.runMin,
            static_cast<int>(task.type)};
}

// The SMART test tasks of the store: a run cut short leaves the tasks it saved while the
// schedule list is still there, and the next run must not make them again.
std::vector<SmartTaskKey> StoredSmartTasks() {
    std::vector<SmartTaskKey> keys;
    const KIVO_SCHED_BACKEND* backend = kivo::FindTaskBackend(KIVO_SCHED_BACKEND_SCHEDULE);
    KIVO_SCHED_TASK* head = nullptr;
    if (backend == nullptr || backend->list(&head) < 0) return keys;
    const TaskListOwner list(head);
    for (const KIVO_SCHED_TASK* task = head; task != nullptr; task = task->next) {
        if (std::strcmp(task->szApp, kSmartApp) == 0) keys.push_back(KeyOf(*task));
    }
    return keys;
}

// What became of the lines of the schedule list.
struct SmartConversion {
    bool failed = false;  // a task could not be made or saved (the lines after it were not read)
    int unconverted = 0;  // lines that hold text but no schedule a task can take
};

// Converts every line into a task; a line whose task is stored already (each stored task serves
// one line) is not saved again. A line that gives no schedule is logged with its text and
// counted; a blank line holds nothing.
SmartConversion ConvertSmartLines(FILE* file) {
    SmartConversion result;
    TaskOwner task(KIVOSchedTaskAlloc());
    if (!task) {
        KIVO_LOG_ERR("%s:%d Failed to new task. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        result.failed = true;
        return result;
    }
    std::vector<SmartTaskKey> stored = StoredSmartTasks();
    bool takenOver = false;
    std::string text;
    bool tooLong = false;
    for (int number = 1;; ++number) {
        if (KIVOSchedTaskLoad(KIVO_SCHED_TASK_NEW_ID, task.get()) < 0) {
            KIVO_LOG_ERR("%s:%d Load default task failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
            result.failed = true;
            return result;
        }
        if (!NextSmartLine(file, text, tooLong)) {
            // A task taken over may have been stored without its crontab line.
            if (takenOver) SyncTaskCrontab();
            return result;
        }
        SmartLine line;
        const char* problem = tooLong ? "line too long" : ParseSmartLine(text, line);
        if (problem != nullptr) {
            if (TrimmedEmpty(text) && !tooLong) continue;
            ++result.unconverted;
            KIVO_LOG_ERR("%s:%d smarttasks.info line %d is not converted (%s): [%s]", number,
                         problem, LoggedText(text).c_str());
            continue;
        }
        if (!FillSmartTask(task.get(), line)) {
            KIVO_LOG_ERR("%s:%d Save task failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
            result.failed = true;
            return result;
        }
        const auto made = std::find(stored.begin(), stored.end(), KeyOf(*task));
        if (made != stored.end()) {
            stored.erase(made);
            takenOver = true;
            continue;
        }
        if (KIVOSchedTaskSave(task.get()) < 0) {
            KIVO_LOG_ERR("%s:%d Save task failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
            result.failed = true;
            return result;
        }
    }
}

// ----- backup schedules -----

int ReadScheduleId(const char* file, const char* section, long& id) {
    char value[kScheduleIdSize] = "";
    if (KVLIBCFileGetSectionValue(file, section, "schedule_id", value, sizeof value) != 0) {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    id = std::strtol(value, &end, 10);
    return end != value && errno == 0 ? 1 : 0;
}

// Writes key=value into the set's section unless it holds that value already (so a second run
// leaves the file as it is). 0 or -1.
int SetSectionValue(const char* file, const char* section, const char* key, const char* value) {
    char current[kScheduleIdSize] = "";
    if (KVLIBCFileGetSectionValue(file, section, key, current, sizeof current) == 0 &&
        std::strcmp(current, value) == 0) {
        return 0;
    }
    return KVLIBCFileSetSectionValue(file, section, key, value, kSectionPairFormat);
}

// A LUN set's destination type: "0" local, "1" network. A failure is logged only.
void WriteDestinationType(const char* file, const char* section, int kind) {
    if (kind != KIVO_BACKUP_LUN_LOCAL && kind != KIVO_BACKUP_LUN_NETWORK) return;
    const char* destination = kind == KIVO_BACKUP_LUN_LOCAL ? "0" : "1";
    if (SetSectionValue(file, section, "dest_type", destination) != 0) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileSetSectionValue() failed!! task=[%s], kivoerr=[0x%04X]",
                     section, static_cast<unsigned>(KVLIBCErrorCode()));
    }
}

// The id of a task an earlier run made for the set (same command and application), or -1.
std::int32_t TaskMadeBefore(const std::string& command, const BackupKind& kind) {
    const KIVO_SCHED_BACKEND* backend = kivo::FindTaskBackend(KIVO_SCHED_BACKEND_SCHEDULE);
    KIVO_SCHED_TASK* head = nullptr;
    if (backend == nullptr || backend->list(&head) < 0) return -1;
    const TaskListOwner list(head);
    for (const KIVO_SCHED_TASK* task = head; task != nullptr; task = task->next) {
        if (command == task->szCmd && std::strcmp(task->szApp, kind.app) == 0) return task->id;
    }
    return -1;
}

// Makes the backup task of a crontab schedule. Its id, or -1 (logged).
std::int32_t MakeBackupTask(const KIVOSCHEDULE& schedule, const std::string& command,
                            const char* section, const BackupKind& kind) {
    TaskOwner task(KIVOSchedTaskAlloc());
    if (!task) {
        KIVO_LOG_ERR("%s:%d Failed to new task. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    KIVO_SCHED_TASK* t = task.get();
    const std::string week = WeekOfMask(static_cast<unsigned>(schedule.wdays));
    bool filled =
        KIVOSchedTaskSetId(t, KIVO_SCHED_TASK_NEW_ID) == 0 &&
        KIVOSchedTaskSetCmd(t, command.c_str()) == 0 &&
        KIVOSchedTaskSetState(t, KIVO_SCHED_TASK_ENABLED) == 0 &&
        KIVOSchedTaskSetName(t, section) == 0 && KIVOSchedTaskSetAppName(t, kBackupAppName) == 0 &&
        KIVOSchedTaskSetApp(t, kind.app) == 0 && KIVOSchedTaskSetAction(t, kind.action) == 0 &&
        KIVOSchedTaskSetWeek(t, week.c_str()) == 0 && KIVOSchedTaskSetTypeWeekly(t) == 0 &&
        KIVOSchedTaskSetRunHour(t, static_cast<std::uint32_t>(schedule.hour)) == 0 &&
        KIVOSchedTaskSetRunMin(t, static_cast<std::uint32_t>(schedule.minute)) == 0;
    if (filled && schedule.lastHour > 0) {
        filled =
            KIVOSchedTaskSetLastWorkHour(t, static_cast<std::uint32_t>(schedule.lastHour)) == 0;
    }
    if (filled && schedule.repeatHours > 0) {
        filled =
            KIVOSchedTaskSetRepeatHour(t, static_cast<std::uint32_t>(schedule.repeatHours)) == 0;
    }
    filled = filled && KIVOSchedTaskSetCanRunAppSameTime(t, 1) == 0 &&
             KIVOSchedTaskSetCanRunTaskSameTime(t, 1) == 0 &&
             KIVOSchedTaskSetCanRunFromUI(t, 0) == 0 && KIVOSchedTaskSetOwner(t, 0) == 0 &&
             KIVOSchedTaskSetCanEditName(t, 0) == 0 && KIVOSchedTaskSetCanEditOwner(t, 0) == 0;
    if (!filled || KIVOSchedTaskSave(t) < 0) {
        KIVO_LOG_ERR("%s:%d Save task failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    std::int32_t id = -1;
    if (KIVOSchedTaskGetId(t, &id) < 0) {
        KIVO_LOG_ERR("%s:%d Get schedule id failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    return id;
}

// The list goes only once every schedule in it is stored as a task: a list with a line that could
// not be converted, or whose tasks could not all be saved, stays (the next run takes over the
// tasks made, so it makes none twice), and so do the old smartctl crontab lines, which may still
// be what runs the schedule that was not converted.
int ConvertSmartTasks() {
    kivo::File file;
    const ListOpen opened = OpenSmartTasks(file);
    if (opened == ListOpen::kNoList) {
        (void)kivo::UnlinkDurably(kSmartTasksPath);
        return 0;
    }
    SmartConversion result;
    if (opened == ListOpen::kUnreadable) {
        KIVO_LOG_ERR("%s:%d Cannot open [%s]: %s", kSmartTasksPath, std::strerror(errno));
        result.failed = true;
    } else {
        result = ConvertSmartLines(file.get());
        file = kivo::File();
    }
    if (!result.failed && result.unconverted == 0) {
        KIVOSCHEDULE schedule{};
        while (KIVOScheduleGet(kSmartctl, &schedule) == 1) {
            if (KIVOScheduleRemoveNoHup(kSmartctl) < 0) break;
            schedule = KIVOSCHEDULE{};
        }
        (void)kivo::UnlinkDurably(kSmartTasksPath);
        return 0;
    }
    if (result.unconverted > 0) {
        KIVO_LOG_ERR("%s:%d smarttasks.info kept: %d of its lines are not converted",
                     result.unconverted);
    } else {
        KIVO_LOG_ERR("%s:%d smarttasks.info kept: its schedules are not all stored");
    }
    KIVO_LOG_ERR("%s:%d Failed to move smarttasks.info to task scheduler");
    return -1;
}

// Whether the crontab holds this very line (as its first line that contains it).
bool CrontabHoldsLine(const std::string& line) {
    char found[1024] = "";
    return !line.empty() &&
           KVLIBCFileGetLine(kCrontabPath, line.c_str(), found, sizeof found, 0) > 0 &&
           line == found;
}

int ConvertPoweroffLines() {
    for (;;) {
        KIVOSCHEDULE schedule{};
        const int found = KIVOScheduleGet(kPoweroff, &schedule);
        if (found < 0) {
            KIVO_LOG_ERR("%s:%d Failed to get poweroff task");
            return -1;
        }
        if (found == 0) return 0;
        // The new line goes in before the old one goes out, so a failure leaves the schedule
        // in place (still on /sbin/poweroff) rather than losing it; a run cut short between the
        // two left the new line already, which is not added twice.
        std::snprintf(schedule.szCommand, sizeof schedule.szCommand, "%s", kPoweroffCheck);
        const bool added = CrontabHoldsLine(kivo::ScheduleLine(schedule));
        if ((!added && KIVOScheduleSetNoHup(&schedule, 1) < 0) ||
            KIVOScheduleRemoveNoHup(kPoweroff) < 0) {
            KIVO_LOG_ERR("%s:%d Failed to convert poweroff task [0x%04X %s:%d]", KIVO_ERROR_RECORD);
            return -1;
        }
    }
}

int ConvertBackupSet(const char* szCommand, const char* szFile, const char* szSection, int kind) {
    if (szCommand == nullptr || szFile == nullptr || szSection == nullptr || kind < 0 ||
        kind > KIVO_BACKUP_LUN_NETWORK) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const BackupKind& backup = kBackupKinds[kind];
    long id = -1;
    // A set converted before keeps its task: its crontab line is gone, which must not read as
    // "no schedule". A LUN set still gets its destination type, which a run cut short between
    // the two keys has not written yet.
    if (ReadScheduleId(szFile, szSection, id) == 1 && id >= 1) {
        WriteDestinationType(szFile, szSection, kind);
        return 0;
    }
    id = -1;

    const std::string command = BackupTaskCommand(backup.pattern, backup.tool, szSection);
    KIVOSCHEDULE schedule{};
    int found = KIVOScheduleGet(szCommand, &schedule);
    // A line whose weekdays read as none (cron's 7 alone) would become a task that never runs,
    // and the line that does run would go: it stays, unconverted.
    if (found == 1 && (schedule.wdays & kEveryWeekday) == 0) {
        KIVO_LOG_ERR("%s:%d Schedule of [%s] names no weekday; left in /etc/crontab", szSection);
        found = 0;
    }
    if (const std::int32_t before = TaskMadeBefore(command, backup); before >= 1) {
        id = before;
        // A run cut short may have stored the task without writing its crontab line yet.
        SyncTaskCrontab();
        if (found == 1) (void)KIVOScheduleRemove(szCommand);
    } else if (found == 1) {
        id = MakeBackupTask(schedule, command, szSection, backup);
        if (id < 0) return -1;
        (void)KIVOScheduleRemove(szCommand);
    }

    char value[32];
    std::snprintf(value, sizeof value, "%ld", id);
    if (SetSectionValue(szFile, szSection, "schedule_id", value) != 0) {
        KIVO_LOG_ERR("%s:%d KVLIBCFileSetSectionValue() failed!! task=[%s], kivoerr=[0x%04X]",
                     szSection, static_cast<unsigned>(KVLIBCErrorCode()));
        return -1;
    }
    WriteDestinationType(szFile, szSection, kind);
    return 0;
}

int ConvertBackupSchedules() {
    for (int kind = KIVO_BACKUP_LOCAL; kind <= KIVO_BACKUP_LUN_LOCAL; ++kind) {
        const BackupKind& backup = kBackupKinds[kind];
        kivo::SzListOwner sections(KVLIBCSzListAlloc(kSectionListSize));
        if (!sections) return -1;
        const int count = KVLIBCFileExist(backup.file) == 1
                              ? KVLIBCFileEnumSection(backup.file, sections.address())
                              : 0;
        for (int i = 0; i < count; ++i) {
            const char* section = KVLIBCSzListGet(sections.get(), i);
            if (section == nullptr) continue;
            int entryKind = kind;
            if (kind == KIVO_BACKUP_LUN_LOCAL) {
                auto record = std::make_unique<KIVO_LUNBKP_TASK>();
                if (KIVOLunBkpTaskGet(section, record.get()) != 0) {
                    KIVO_LOG_ERR("%s:%d Failed to get task config, task = %s", section);
                    continue;
                }
                if (KIVOLunBkpTaskIsNetwork(record.get()) == 1) entryKind = KIVO_BACKUP_LUN_NETWORK;
            }
            const std::string command = FillPattern(backup.pattern, backup.tool, section);
            (void)ConvertBackupSet(command.c_str(), backup.file, section, entryKind);
        }
    }
    return 0;
}

int RenewBackupCommands(const char* szFile, const char* szTool, const char* szPattern) {
    if (szFile == nullptr || szTool == nullptr || szPattern == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    kivo::SzListOwner sections(KVLIBCSzListAlloc(kSectionListSize));
    if (!sections) {
        KIVO_LOG_ERR("%s:%d Out of memory.");
        return -1;
    }
    // No configuration file: no backup set of that kind, nothing to convert.
    if (KVLIBCFileExist(szFile) != 1) return 0;
    const int count = KVLIBCFileEnumSection(szFile, sections.address());
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const char* section = KVLIBCSzListGet(sections.get(), i);
        long id = 0;
        if (section == nullptr || ReadScheduleId(szFile, section, id) != 1 || id < 1) continue;
        TaskOwner task(KIVOSchedTaskAlloc());
        if (!task) {
            KIVO_LOG_ERR("%s:%d Failed to malloc task");
            return -1;
        }
        // A set whose task is gone is reported; the other sets are still converted.
        if (id > INT32_MAX || KIVOSchedTaskLoad(static_cast<std::int32_t>(id), task.get()) < 0) {
            KIVO_LOG_ERR("%s:%d Failed to load schedule.");
            result = -1;
            continue;
        }
        const std::string command = FillPattern(szPattern, szTool, InsideDoubleQuotes(section));
        if (KIVOSchedTaskSetCmd(task.get(), command.c_str()) < 0 ||
            KIVOSchedTaskSetCanRunAppSameTime(task.get(), 1) < 0 ||
            KIVOSchedTaskSetCanRunTaskSameTime(task.get(), 1) < 0 ||
            KIVOSchedTaskSave(task.get()) < 0) {
            KIVO_LOG_ERR("%s:%d Save task failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        }
    }
    return result;
}

int RenewAllBackupCommands() {
    const char* const failures[] = {
        "UpdateBackupSchedSetting() failed, local backup.",
        "UpdateBackupSchedSetting() failed, network backup.",
        "UpdateBackupSchedSetting() failed, s3 backup",
        "UpdateBackupSchedSetting() failed, lun backup",
    };
    for (int kind = KIVO_BACKUP_LOCAL; kind <= KIVO_BACKUP_LUN_LOCAL; ++kind) {
        const BackupKind& backup = kBackupKinds[kind];
        if (RenewBackupCommands(backup.file, backup.tool, backup.pattern) < 0) {
            KIVO_LOG_ERR("%s:%d %s", failures[kind]);
        }
    }
    return 0;
}

}  // namespace

int UpdateSmartTasks() {
    return AtApiBoundary(-1, [] { return ConvertSmartTasks(); });
}

int UpdatePoweroffTasks() {
    return AtApiBoundary(-1, [] { return ConvertPoweroffLines(); });
}

int MigrateBackupSchedToTask() {
    return AtApiBoundary(-1, [] { return ConvertBackupSchedules(); });
}

int MigrateBackupSchedEntry(const char* szCommand, const char* szFile, const char* szSection,
                            int kind) {
    return AtApiBoundary(-1, [&] { return ConvertBackupSet(szCommand, szFile, szSection, kind); });
}

int UpdateBackupSchedSetting(const char* szFile, const char* szTool, const char* szPattern) {
    return AtApiBoundary(-1, [&] { return RenewBackupCommands(szFile, szTool, szPattern); });
}

int UpdateBackupSchedSettings() {
    return AtApiBoundary(0, [] { return RenewAllBackupCommands(); });
}
