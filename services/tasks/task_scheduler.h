// The task scheduler library: tasks of the appliance's task scheduler, their backends and the
// hook programs run around edits.
//
// A task is a record with a name, an owner, a schedule (once, daily, weekly, monthly or yearly,
// with a run time and optional hourly repetition), the command it runs and presentation data for
// the web interface. Tasks are kept by backends, registered once per process on first use:
//   -2 kivoschedule   tasks kept in the task store and started from /etc/crontab (task_store.h)
//   -3 kivoautopower  power-on/off schedule tasks, ids 60,000,000 to 99,999,999 (task_power.h)
//
// Callers allocate a task (filled with the backend's defaults), set fields, save it (id -1
// creates a task and allocates its id; any other id edits the stored task) and load tasks by id.
// Every operation returns 0 or -1 and records the cause of a failure in the error record.
#pragma once

#include <cstddef>
#include <cstdint>

enum KIVO_SCHED_TASK_STATE : std::int32_t {
    KIVO_SCHED_TASK_DISABLED = 0,
    KIVO_SCHED_TASK_ENABLED = 1,
    KIVO_SCHED_TASK_NOT_EXISTED = 2,
};

enum KIVO_SCHED_TASK_TYPE : std::int32_t {
    KIVO_SCHED_TASK_ONCE = 0,
    KIVO_SCHED_TASK_DAILY = 1,
    KIVO_SCHED_TASK_WEEKLY = 2,
    KIVO_SCHED_TASK_MONTHLY = 3,
    KIVO_SCHED_TASK_YEARLY = 4,
};

inline constexpr std::int32_t KIVO_SCHED_BACKEND_SCHEDULE = -2;
inline constexpr std::int32_t KIVO_SCHED_BACKEND_AUTOPOWER = -3;
inline constexpr std::int32_t KIVO_SCHED_TASK_NEW_ID = -1;

inline constexpr std::size_t KIVO_SCHED_NAME_SIZE = 4096;
inline constexpr std::size_t KIVO_SCHED_TRIGGER_SIZE = 1024;
inline constexpr std::size_t KIVO_SCHED_WEEK_SIZE = 8;
inline constexpr std::size_t KIVO_SCHED_TEXT_SIZE = 1024;
inline constexpr std::size_t KIVO_SCHED_APP_ARGS_SIZE = 4096;
inline constexpr std::size_t KIVO_SCHED_CMD_SIZE = 16384;

struct KIVO_SCHED_TASK {
    KIVO_SCHED_TASK* next;  // chains the tasks of a task list
    std::int32_t backend;
    std::int32_t id;  // -1: not stored yet
    std::uint32_t owner;
    char szName[KIVO_SCHED_NAME_SIZE];
    char szNextTriggerTime[KIVO_SCHED_TRIGGER_SIZE];  // "YYYY-MM-DD hh:mm" or "N/A"
    KIVO_SCHED_TASK_STATE state;
    KIVO_SCHED_TASK_TYPE type;
    char szWeek[KIVO_SCHED_WEEK_SIZE];  // Sunday first; '0' not on that weekday
    std::uint32_t startYear;
    std::uint32_t startMonth;
    std::uint32_t startDay;
    std::uint32_t runHour;
    std::uint32_t runMin;
    std::uint32_t repeatHour;    // hours between runs within a day; 0: once a day
    std::uint32_t lastWorkHour;  // last hour a repeated run may start
    char szEditDialog[KIVO_SCHED_TEXT_SIZE];
    char szEditForm[KIVO_SCHED_TEXT_SIZE];
    std::int32_t simpleEditForm;
    std::int32_t listable;
    std::int32_t canEditName;
    std::int32_t canEditOwner;
    std::int32_t canRunAppSameTime;
    std::int32_t canRunTaskSameTime;
    std::int32_t canRunFromUI;
    std::int32_t canDeleteFromUI;
    std::int32_t canEditFromUI;
    char szApp[KIVO_SCHED_TEXT_SIZE];
    char szAppName[KIVO_SCHED_TEXT_SIZE];
    char szAppArgs[KIVO_SCHED_APP_ARGS_SIZE];
    char szAction[KIVO_SCHED_TEXT_SIZE];
    char szCmd[KIVO_SCHED_CMD_SIZE];
};
using PKIVO_SCHED_TASK = KIVO_SCHED_TASK*;

// A new task: zero-filled, backend kivoschedule, then filled with that backend's defaults.
// None on failure. Free it with KIVOSchedTaskFree.
KIVO_SCHED_TASK* KIVOSchedTaskAlloc();
// 0; -1 for no task.
int KIVOSchedTaskFree(KIVO_SCHED_TASK* pTask);
// Fills the task with the defaults of its backend (id -1) or with the stored task of that id,
// asking every backend that may hold it. 0, or -1 (ERR_KEY_NOT_FOUND when no backend has it).
int KIVOSchedTaskLoad(std::int32_t id, KIVO_SCHED_TASK* pTask);
// Stores the task: id -1 creates it (the backend allocates its id and stores it in the task),
// any other id replaces the stored task of that id, running the task_edit hooks before and
// after. 0 or -1.
int KIVOSchedTaskSave(KIVO_SCHED_TASK* pTask);

// Setters: 0, or -1 with ERR_BAD_PARAMETERS for no task. Text setters cut the text to the field
// size, except the command, which is refused when it does not fit (a cut command would run
// something else).
int KIVOSchedTaskSetTypeOnce(KIVO_SCHED_TASK* pTask);
int KIVOSchedTaskSetTypeDaily(KIVO_SCHED_TASK* pTask);
int KIVOSchedTaskSetTypeWeekly(KIVO_SCHED_TASK* pTask);
int KIVOSchedTaskSetTypeMonthly(KIVO_SCHED_TASK* pTask);
int KIVOSchedTaskSetTypeYearly(KIVO_SCHED_TASK* pTask);
int KIVOSchedTaskSetState(KIVO_SCHED_TASK* pTask, KIVO_SCHED_TASK_STATE state);
int KIVOSchedTaskSetListable(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetCanEditName(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetCanEditOwner(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetSimpleEditForm(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetCanRunAppSameTime(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetCanRunTaskSameTime(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetCanRunFromUI(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetCanDeleteFromUI(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetCanEditFromUI(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetOwner(KIVO_SCHED_TASK* pTask, std::uint32_t value);
int KIVOSchedTaskSetStartYear(KIVO_SCHED_TASK* pTask, std::uint32_t value);
int KIVOSchedTaskSetStartMonth(KIVO_SCHED_TASK* pTask, std::uint32_t value);
int KIVOSchedTaskSetStartDay(KIVO_SCHED_TASK* pTask, std::uint32_t value);
int KIVOSchedTaskSetRunHour(KIVO_SCHED_TASK* pTask, std::uint32_t value);
int KIVOSchedTaskSetRunMin(KIVO_SCHED_TASK* pTask, std::uint32_t value);
int KIVOSchedTaskSetRepeatHour(KIVO_SCHED_TASK* pTask, std::uint32_t value);
int KIVOSchedTaskSetLastWorkHour(KIVO_SCHED_TASK* pTask, std::uint32_t value);
int KIVOSchedTaskSetId(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetBackend(KIVO_SCHED_TASK* pTask, std::int32_t value);
int KIVOSchedTaskSetEditDialog(KIVO_SCHED_TASK* pTask, const char* szValue);
int KIVOSchedTaskSetEditForm(KIVO_SCHED_TASK* pTask, const char* szValue);
int KIVOSchedTaskSetName(KIVO_SCHED_TASK* pTask, const char* szValue);
int KIVOSchedTaskSetAppArgs(KIVO_SCHED_TASK* pTask, const char* szValue);
int KIVOSchedTaskSetAppName(KIVO_SCHED_TASK* pTask, const char* szValue);
int KIVOSchedTaskSetApp(KIVO_SCHED_TASK* pTask, const char* szValue);
int KIVOSchedTaskSetWeek(KIVO_SCHED_TASK* pTask, const char* szValue);
int KIVOSchedTaskSetCmd(KIVO_SCHED_TASK* pTask, const char* szValue);
int KIVOSchedTaskSetAction(KIVO_SCHED_TASK* pTask, const char* szValue);

// Getters: 0, or -1 (ERR_BAD_PARAMETERS for no task or no place for the value). Text getters
// copy into a buffer of cbValue bytes; a text that does not fit gives ERR_NOT_ENOUGH_MEMORY and
// nothing is copied.
int KIVOSchedTaskGetType(const KIVO_SCHED_TASK* pTask, KIVO_SCHED_TASK_TYPE* pValue);
int KIVOSchedTaskGetState(const KIVO_SCHED_TASK* pTask, KIVO_SCHED_TASK_STATE* pValue);
int KIVOSchedTaskGetListable(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetCanEditName(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetCanEditOwner(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetSimpleEditForm(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetCanRunAppSameTime(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetCanRunTaskSameTime(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetCanRunFromUI(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetCanDeleteFromUI(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetCanEditFromUI(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetOwner(const KIVO_SCHED_TASK* pTask, std::uint32_t* pValue);
int KIVOSchedTaskGetStartYear(const KIVO_SCHED_TASK* pTask, std::uint32_t* pValue);
int KIVOSchedTaskGetStartMonth(const KIVO_SCHED_TASK* pTask, std::uint32_t* pValue);
int KIVOSchedTaskGetStartDay(const KIVO_SCHED_TASK* pTask, std::uint32_t* pValue);
int KIVOSchedTaskGetRunHour(const KIVO_SCHED_TASK* pTask, std::uint32_t* pValue);
int KIVOSchedTaskGetRunMin(const KIVO_SCHED_TASK* pTask, std::uint32_t* pValue);
int KIVOSchedTaskGetRepeatHour(const KIVO_SCHED_TASK* pTask, std::uint32_t* pValue);
int KIVOSchedTaskGetLastWorkHour(const KIVO_SCHED_TASK* pTask, std::uint32_t* pValue);
int KIVOSchedTaskGetId(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetBackend(const KIVO_SCHED_TASK* pTask, std::int32_t* pValue);
int KIVOSchedTaskGetEditDialog(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetEditForm(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetName(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetAppArgs(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetAppName(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetApp(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetWeek(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetCmd(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetAction(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);
int KIVOSchedTaskGetNextTriggerTime(const KIVO_SCHED_TASK* pTask, char* szValue, int cbValue);

// A storage backend. The operations, in this order: sync (mirror the tasks where they take
// effect), create (allocates the id), set, remove (1 removed, 0 nothing to remove), get default,
// owns id (optional: none means the backend is asked about every id), get by id (1 found,
// 0 not found, -1 error), run (a status code and a comment, see task_store.h) and list (the
// number of tasks chained through next, or -1; free each with KIVOSchedTaskFree).
struct KIVO_SCHED_BACKEND {
    std::int32_t id;
    const char* szName;
    int (*sync)();
    int (*create)(KIVO_SCHED_TASK* pTask);
    int (*set)(KIVO_SCHED_TASK* pTask);
    int (*remove)(std::int32_t id);
    int (*getDefault)(KIVO_SCHED_TASK* pTask);
    bool (*ownsId)(std::int32_t id);
    int (*getById)(std::int32_t id, KIVO_SCHED_TASK* pTask);
    int (*run)(const KIVO_SCHED_TASK* pTask, char* szComment, int cbComment);
    int (*list)(KIVO_SCHED_TASK** ppHead);
};

namespace kivo {

inline constexpr int kMaxTaskBackends = 16;

// The registered backend of that id, or none (the registry is filled on first use; a failed
// registration leaves it empty).
const KIVO_SCHED_BACKEND* FindTaskBackend(std::int32_t id);

// Frees every task of a list chained through next.
void FreeTaskList(KIVO_SCHED_TASK* pHead);

}  // namespace kivo
