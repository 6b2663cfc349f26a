#include "services/tasks/task_trigger.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "corelib/error.h"
#include "corelib/log.h"

namespace kivo {

namespace {

constexpr int kDaysPerWeek = 7;

struct Date {
    std::int64_t year;
    std::int64_t month;  // 1-12, or beyond to run over into the next year
    std::int64_t day;    // 1-31, or beyond to run over into the next month
};

bool Before(const Date& a, const Date& b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    return a.day < b.day;
}

bool SameDate(const Date& a, const Date& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

// A weekday is on unless its character is '0'; a week text too short to have one is off.
bool RunsOnWeekday(const KIVO_SCHED_TASK& task, int weekday) {
    const size_t length = strnlen(task.szWeek, sizeof task.szWeek);
    return static_cast<size_t>(weekday) < length && task.szWeek[weekday] != '0';
}

bool FitsInt(std::int64_t value) {
    return value >= INT_MIN && value <= INT_MAX;
}

void Format(const std::tm& time, char* out, size_t size) {
    if (out == nullptr) return;
    std::snprintf(out, size, "%04u-%02u-%02u %02u:%02u", static_cast<unsigned>(time.tm_year + 1900),
                  static_cast<unsigned>(time.tm_mon + 1), static_cast<unsigned>(time.tm_mday),
                  static_cast<unsigned>(time.tm_hour), static_cast<unsigned>(time.tm_min));
}

static_assert(sizeof(std::time_t) >= 8, "dates of the task store need a 64-bit time");

// A date and time whose normalisation cannot fail: years from 1900 to 9900 and day, hour and
// minute counts that run over by at most a few thousand years.
bool WithinCalendar(const std::tm& asked) {
    return asked.tm_year >= 0 && asked.tm_year <= 8000 && asked.tm_mon >= 0 &&
           asked.tm_mon <= 1200 && asked.tm_mday >= -1000 && asked.tm_mday <= 100000 &&
           asked.tm_hour >= 0 && asked.tm_hour <= 10000 && asked.tm_min >= 0 &&
           asked.tm_min <= 10000;
}

bool SameAsked(const std::tm& a, const std::tm& b) {
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
           a.tm_hour == b.tm_hour && a.tm_min == b.tm_min;
}

}  // namespace

NextTriggerClock::NextTriggerClock(std::time_t now) : now_(now) {
    errno = 0;
    haveToday_ = localtime_r(&now_, &today_) != nullptr;
    todayError_ = errno != 0 ? errno : EOVERFLOW;
}

int NextTriggerClock::Compute(const KIVO_SCHED_TASK& task, char* szOut, size_t cbOut) {
    if (!haveToday_) {
        KIVO_ERROR(ERR_SYS_UNKNOWN);
        KIVO_LOG_ERR("%s:%d localtime failed. %s", std::strerror(todayError_));
        return -1;
    }
    const Date today{today_.tm_year + 1900LL, today_.tm_mon + 1LL, today_.tm_mday};
    const Date start{task.startYear, task.startMonth, task.startDay};

    // Local date and time through the calendar: a day or month beyond its range runs over.
    auto at = [&](const Date& date, std::int64_t hour) -> int {
        std::tm asked{};
        if (!FitsInt(date.year - 1900) || !FitsInt(date.month - 1) || !FitsInt(date.day) ||
            !FitsInt(hour) || !FitsInt(task.runMin)) {
            KIVO_ERROR(ERR_BAD_PARAMETERS);
            KIVO_LOG_ERR("%s:%d date normalization failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
            return -1;
        }
        asked.tm_year = static_cast<int>(date.year - 1900);
        asked.tm_mon = static_cast<int>(date.month - 1);
        asked.tm_mday = static_cast<int>(date.day);
        asked.tm_hour = static_cast<int>(hour);
        asked.tm_min = static_cast<int>(task.runMin);
        asked.tm_isdst = -1;
        // Only whether the time can be placed is asked: within these bounds the calendar always
        // can (a 64-bit time reaches far beyond year 10000), so the costly normalisation is left
        // out.
        if (szOut == nullptr && WithinCalendar(asked)) return 0;
        if (!haveLast_ || !SameAsked(asked, lastAsked_)) {
            std::tm normalised = asked;
            errno = 0;
            if (mktime(&normalised) == static_cast<std::time_t>(-1) && errno != 0) {
                KIVO_ERROR(ERR_SYS_UNKNOWN);
                KIVO_LOG_ERR("%s:%d date normalization failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
                return -1;
            }
            lastAsked_ = asked;
            lastNormalised_ = normalised;
            haveLast_ = true;
        }
        Format(lastNormalised_, szOut, cbOut);
        return 0;
    };

    enum class Next { kToday, kOnwards };
    Next next = Next::kToday;
    switch (task.type) {
        case KIVO_SCHED_TASK_ONCE:
        case KIVO_SCHED_TASK_MONTHLY:
        case KIVO_SCHED_TASK_YEARLY:
            if (Before(today, start)) return at(start, task.runHour);
            if (!SameDate(today, start)) {
                const bool monthDay =
                    task.type == KIVO_SCHED_TASK_MONTHLY && today.day == start.day;
                const bool yearDay = task.type == KIVO_SCHED_TASK_YEARLY &&
                                     today.month == start.month && today.day == start.day;
                if (!monthDay && !yearDay) next = Next::kOnwards;
            }
            break;
        case KIVO_SCHED_TASK_WEEKLY:
            if (!RunsOnWeekday(task, today_.tm_wday)) next = Next::kOnwards;
            break;
        case KIVO_SCHED_TASK_DAILY:
        default:
            break;
    }

    if (next == Next::kToday) {
        const std::int64_t nowTime = today_.tm_hour * 100LL + today_.tm_min;
        const std::int64_t last = std::max<std::int64_t>(task.lastWorkHour, task.runHour);
        // Every hour from 24 on is later than now, so the walk ends within a day's hours.
        for (std::int64_t hour = task.runHour; hour <= last; hour += task.repeatHour) {
            if (hour * 100 + task.runMin > nowTime) return at(today, hour);
            if (task.repeatHour == 0) break;
        }
    }

    switch (task.type) {
        case KIVO_SCHED_TASK_ONCE:
            if (szOut != nullptr) std::snprintf(szOut, cbOut, "%s", kNoTriggerTime);
            return 0;
        case KIVO_SCHED_TASK_WEEKLY:
            for (int ahead = 1; ahead <= kDaysPerWeek; ++ahead) {
                if (RunsOnWeekday(task, (today_.tm_wday + ahead) % kDaysPerWeek)) {
                    return at({today.year, today.month, today.day + ahead}, task.runHour);
                }
            }
            if (szOut != nullptr) std::snprintf(szOut, cbOut, "%s", kNoTriggerTime);
            return 0;
        case KIVO_SCHED_TASK_MONTHLY:
            return at(
                {today.year, today.day < start.day ? today.month : today.month + 1, start.day},
                task.runHour);
        case KIVO_SCHED_TASK_YEARLY: {
            const bool ahead =
                today.month < start.month || (today.month == start.month && today.day < start.day);
            return at({ahead ? today.year : today.year + 1, start.month, start.day}, task.runHour);
        }
        case KIVO_SCHED_TASK_DAILY:
        default:
            return at({today.year, today.month, today.day + 1}, task.runHour);
    }
}

}  // namespace kivo
