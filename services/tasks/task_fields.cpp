// The setters and getters of a task's fields.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "corelib/argument_check.h"
#include "corelib/error.h"
#include "corelib/log.h"
#include "services/tasks/task_scheduler.h"

namespace {

using Task = KIVO_SCHED_TASK;

template <typename T>
int SetValue(Task* pTask, T Task::*field, T value) {
    if (KIVO_BAD_ARGUMENT(nullptr != pTask, "((void *)0) != pTask")) return -1;
    pTask->*field = value;
    return 0;
}

template <size_t N>
int SetText(Task* pTask, char (Task::*field)[N], const char* szValue) {
    if (KIVO_BAD_ARGUMENT(nullptr != pTask, "((void *)0) != pTask") ||
        KIVO_BAD_ARGUMENT(nullptr != szValue, "((void *)0) != szValue")) {
        return -1;
    }
    std::snprintf(pTask->*field, N, "%s", szValue);
    return 0;
}

template <typename T>
int GetValue(const Task* pTask, T Task::*field, T* pValue) {
    if (KIVO_BAD_ARGUMENT(nullptr != pTask, "((void *)0) != pTask") ||
        KIVO_BAD_ARGUMENT(nullptr != pValue, "((void *)0) != pValue")) {
        return -1;
    }
    *pValue = pTask->*field;
    return 0;
}

template <size_t N>
int GetText(const Task* pTask, char (Task::*field)[N], char* szValue, int cbValue) {
    if (KIVO_BAD_ARGUMENT(nullptr != pTask, "((void *)0) != pTask") ||
        KIVO_BAD_ARGUMENT(nullptr != szValue, "((void *)0) != szValue") ||
        KIVO_BAD_ARGUMENT(0 < cbValue, "0 < cbValue")) {
        return -1;
    }
    const size_t length = strnlen(pTask->*field, N);
    if (length >= static_cast<size_t>(cbValue)) {
        return KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY), -1;
    }
    std::memcpy(szValue, pTask->*field, length);
    szValue[length] = '\0';
    return 0;
}

}  // namespace

int KIVOSchedTaskSetTypeOnce(Task* pTask) {
    return SetValue(pTask, &Task::type, KIVO_SCHED_TASK_ONCE);
}
int KIVOSchedTaskSetTypeDaily(Task* pTask) {
    return SetValue(pTask, &Task::type, KIVO_SCHED_TASK_DAILY);
}
int KIVOSchedTaskSetTypeWeekly(Task* pTask) {
    return SetValue(pTask, &Task::type, KIVO_SCHED_TASK_WEEKLY);
}
int KIVOSchedTaskSetTypeMonthly(Task* pTask) {
    return SetValue(pTask, &Task::type, KIVO_SCHED_TASK_MONTHLY);
}
int KIVOSchedTaskSetTypeYearly(Task* pTask) {
    return SetValue(pTask, &Task::type, KIVO_SCHED_TASK_YEARLY);
}
int KIVOSchedTaskSetState(Task* pTask, KIVO_SCHED_TASK_STATE state) {
    return SetValue(pTask, &Task::state, state);
}
int KIVOSchedTaskSetListable(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::listable, value);
}
int KIVOSchedTaskSetCanEditName(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::canEditName, value);
}
int KIVOSchedTaskSetCanEditOwner(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::canEditOwner, value);
}
int KIVOSchedTaskSetSimpleEditForm(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::simpleEditForm, value);
}
int KIVOSchedTaskSetCanRunAppSameTime(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::canRunAppSameTime, value);
}
int KIVOSchedTaskSetCanRunTaskSameTime(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::canRunTaskSameTime, value);
}
int KIVOSchedTaskSetCanRunFromUI(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::canRunFromUI, value);
}
int KIVOSchedTaskSetCanDeleteFromUI(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::canDeleteFromUI, value);
}
int KIVOSchedTaskSetCanEditFromUI(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::canEditFromUI, value);
}
int KIVOSchedTaskSetOwner(Task* pTask, std::uint32_t value) {
    return SetValue(pTask, &Task::owner, value);
}
int KIVOSchedTaskSetStartYear(Task* pTask, std::uint32_t value) {
    return SetValue(pTask, &Task::startYear, value);
}
int KIVOSchedTaskSetStartMonth(Task* pTask, std::uint32_t value) {
    return SetValue(pTask, &Task::startMonth, value);
}
int KIVOSchedTaskSetStartDay(Task* pTask, std::uint32_t value) {
    return SetValue(pTask, &Task::startDay, value);
}
int KIVOSchedTaskSetRunHour(Task* pTask, std::uint32_t value) {
    return SetValue(pTask, &Task::runHour, value);
}
int KIVOSchedTaskSetRunMin(Task* pTask, std::uint32_t value) {
    return SetValue(pTask, &Task::runMin, value);
}
int KIVOSchedTaskSetRepeatHour(Task* pTask, std::uint32_t value) {
    return SetValue(pTask, &Task::repeatHour, value);
}
int KIVOSchedTaskSetLastWorkHour(Task* pTask, std::uint32_t value) {
    return SetValue(pTask, &Task::lastWorkHour, value);
}
int KIVOSchedTaskSetId(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::id, value);
}
int KIVOSchedTaskSetBackend(Task* pTask, std::int32_t value) {
    return SetValue(pTask, &Task::backend, value);
}
int KIVOSchedTaskSetEditDialog(Task* pTask, const char* szValue) {
    return SetText(pTask, &Task::szEditDialog, szValue);
}
int KIVOSchedTaskSetEditForm(Task* pTask, const char* szValue) {
    return SetText(pTask, &Task::szEditForm, szValue);
}
int KIVOSchedTaskSetName(Task* pTask, const char* szValue) {
    return SetText(pTask, &Task::szName, szValue);
}
int KIVOSchedTaskSetAppArgs(Task* pTask, const char* szValue) {
    return SetText(pTask, &Task::szAppArgs, szValue);
}
int KIVOSchedTaskSetAppName(Task* pTask, const char* szValue) {
    return SetText(pTask, &Task::szAppName, szValue);
}
int KIVOSchedTaskSetApp(Task* pTask, const char* szValue) {
    return SetText(pTask, &Task::szApp, szValue);
}
int KIVOSchedTaskSetWeek(Task* pTask, const char* szValue) {
    return SetText(pTask, &Task::szWeek, szValue);
}
int KIVOSchedTaskSetAction(Task* pTask, const char* szValue) {
    return SetText(pTask, &Task::szAction, szValue);
}

int KIVOSchedTaskSetCmd(Task* pTask, const char* szValue) {
    // A cut command would run something else than was asked for: it is refused whole.
    if (szValue != nullptr && std::strlen(szValue) >= KIVO_SCHED_CMD_SIZE) {
        KIVO_ERROR(ERR_NOT_ENOUGH_MEMORY);
        KIVO_LOG_ERR("%s:%d Command of %zu bytes does not fit [0x%04X %s:%d]", std::strlen(szValue),
                     KIVO_ERROR_RECORD);
        return -1;
    }
    return SetText(pTask, &Task::szCmd, szValue);
}

int KIVOSchedTaskGetType(const Task* pTask, KIVO_SCHED_TASK_TYPE* pValue) {
    return GetValue(pTask, &Task::type, pValue);
}
int KIVOSchedTaskGetState(const Task* pTask, KIVO_SCHED_TASK_STATE* pValue) {
    return GetValue(pTask, &Task::state, pValue);
}
int KIVOSchedTaskGetListable(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::listable, pValue);
}
int KIVOSchedTaskGetCanEditName(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::canEditName, pValue);
}
int KIVOSchedTaskGetCanEditOwner(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::canEditOwner, pValue);
}
int KIVOSchedTaskGetSimpleEditForm(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::simpleEditForm, pValue);
}
int KIVOSchedTaskGetCanRunAppSameTime(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::canRunAppSameTime, pValue);
}
int KIVOSchedTaskGetCanRunTaskSameTime(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::canRunTaskSameTime, pValue);
}
int KIVOSchedTaskGetCanRunFromUI(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::canRunFromUI, pValue);
}
int KIVOSchedTaskGetCanDeleteFromUI(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::canDeleteFromUI, pValue);
}
int KIVOSchedTaskGetCanEditFromUI(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::canEditFromUI, pValue);
}
int KIVOSchedTaskGetOwner(const Task* pTask, std::uint32_t* pValue) {
    return GetValue(pTask, &Task::owner, pValue);
}
int KIVOSchedTaskGetStartYear(const Task* pTask, std::uint32_t* pValue) {
    return GetValue(pTask, &Task::startYear, pValue);
}
int KIVOSchedTaskGetStartMonth(const Task* pTask, std::uint32_t* pValue) {
    return GetValue(pTask, &Task::startMonth, pValue);
}
int KIVOSchedTaskGetStartDay(const Task* pTask, std::uint32_t* pValue) {
    return GetValue(pTask, &Task::startDay, pValue);
}
int KIVOSchedTaskGetRunHour(const Task* pTask, std::uint32_t* pValue) {
    return GetValue(pTask, &Task::runHour, pValue);
}
int KIVOSchedTaskGetRunMin(const Task* pTask, std::uint32_t* pValue) {
    return GetValue(pTask, &Task::runMin, pValue);
}
int KIVOSchedTaskGetRepeatHour(const Task* pTask, std::uint32_t* pValue) {
    return GetValue(pTask, &Task::repeatHour, pValue);
}
int KIVOSchedTaskGetLastWorkHour(const Task* pTask, std::uint32_t* pValue) {
    return GetValue(pTask, &Task::lastWorkHour, pValue);
}
int KIVOSchedTaskGetId(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::id, pValue);
}
int KIVOSchedTaskGetBackend(const Task* pTask, std::int32_t* pValue) {
    return GetValue(pTask, &Task::backend, pValue);
}
int KIVOSchedTaskGetEditDialog(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szEditDialog, szValue, cbValue);
}
int KIVOSchedTaskGetEditForm(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szEditForm, szValue, cbValue);
}
int KIVOSchedTaskGetName(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szName, szValue, cbValue);
}
int KIVOSchedTaskGetAppArgs(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szAppArgs, szValue, cbValue);
}
int KIVOSchedTaskGetAppName(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szAppName, szValue, cbValue);
}
int KIVOSchedTaskGetApp(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szApp, szValue, cbValue);
}
int KIVOSchedTaskGetWeek(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szWeek, szValue, cbValue);
}
int KIVOSchedTaskGetCmd(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szCmd, szValue, cbValue);
}
int KIVOSchedTaskGetAction(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szAction, szValue, cbValue);
}
int KIVOSchedTaskGetNextTriggerTime(const Task* pTask, char* szValue, int cbValue) {
    return GetText(pTask, &Task::szNextTriggerTime, szValue, cbValue);
}
