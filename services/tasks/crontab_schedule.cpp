#include "services/tasks/crontab_schedule.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "corelib/config_line_edit.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "corelib/regular_file.h"

namespace {

constexpr int kLastHour = 23;
constexpr int kLastMinute = 59;
constexpr int kWeekdayMask = 0x7F;
constexpr int kIgnoredWeekday = 7;  // cron's second Sunday: accepted, never stored
constexpr size_t kLineSize = 1024;

// The weekday mask of a crontab weekday field: "*" or decimal numbers joined by ",".
int ParseWeekdays(const char* text) {
    if (std::strcmp(text, "*") == 0) return kScheduleEveryWeekday;
    int mask = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (item.empty()) continue;
        const long day = std::strtol(item.c_str(), nullptr, 10);
        if (day >= 0 && day < kIgnoredWeekday) {
            mask |= 1 << day;
        } else if (day != kIgnoredWeekday) {
            KVLIBILog(LOG_ERR, "%s(%d): wday field exceeded. : %d", "KIVOScheduleGet", __LINE__,
                      static_cast<int>(std::clamp<long>(day, INT_MIN, INT_MAX)));
        }
    }
    return mask;
}

struct Hours {
    int hour = -1;
    int lastHour = -1;
    int repeatHours = -1;
};

// Whether the text is a decimal number and nothing else (a sign included, so that -1 reads as a
// number out of range).
bool IsWholeNumber(const char* text) {
    char* end = nullptr;
    errno = 0;
    (void)std::strtol(text, &end, 10);
    return end != text && *end == '\0' && errno == 0;
}

// The hours field: "*" (every hour), "hour-last/repeat" or a plain hour of at most two
// characters. False (logged) when the field is malformed or out of range. Any other form (a
// list, a step over every hour, a range with more after it) is refused as malformed: read as a
// number it would become another schedule.
bool ParseHours(const char* text, Hours& hours) {
    if (std::strcmp(text, "*") == 0) {
        hours.hour = 0;
        hours.lastHour = kLastHour;
        hours.repeatHours = 1;
        return true;
    }
    bool wellFormed = true;
    if (std::strchr(text, '-') != nullptr && std::strchr(text, '/') != nullptr) {
        int consumed = 0;
        // A range that does not scan is caught by the range check below.
        wellFormed = std::sscanf(text, "%d-%d/%d%n", &hours.hour, &hours.lastHour,
                                 &hours.repeatHours, &consumed) != 3 ||
                     text[consumed] == '\0';
    } else if (std::strlen(text) > 2 || !IsWholeNumber(text)) {
        wellFormed = false;
    } else {
        hours.hour = hours.lastHour = std::atoi(text);
        hours.repeatHours = 0;
    }
    if (!wellFormed) {
        KVLIBILog(LOG_ERR, "%s(%d): hour field format error. : %s", "KIVOScheduleGet", __LINE__,
                  text);
        return false;
    }
    // A range that ends before it starts has no run count; cron refuses it as well.
    if (static_cast<unsigned>(hours.hour) > kLastHour || hours.lastHour < 0 ||
        hours.lastHour > kLastHour || hours.lastHour < hours.hour || hours.repeatHours < 0 ||
        hours.repeatHours > kLastHour) {
        KVLIBILog(LOG_ERR, "%s(%d): hour field exceeded. : ", "KIVOScheduleGet", __LINE__);
        return false;
    }
    return true;
}

std::string CommandText(const KIVOSCHEDULE& schedule) {
    return std::string(schedule.szCommand, strnlen(schedule.szCommand, sizeof schedule.szCommand));
}

// The command becomes the end of one crontab line run as root: it must be there, end inside its
// field, and hold no line break (which would start another crontab line).
bool ValidCommand(const KIVOSCHEDULE& schedule) {
    const size_t length = strnlen(schedule.szCommand, sizeof schedule.szCommand);
    return length > 0 && length < sizeof schedule.szCommand &&
           std::memchr(schedule.szCommand, '\n', length) == nullptr;
}

bool ValidSchedule(const KIVOSCHEDULE& schedule) {
    return (schedule.wdays & kWeekdayMask) != 0 && schedule.hour >= 0 &&
           schedule.hour <= kLastHour && schedule.lastHour >= schedule.hour &&
           schedule.lastHour <= kLastHour && schedule.repeatHours >= 0 &&
           schedule.repeatHours <= kLastHour && schedule.minute >= 0 &&
           schedule.minute <= kLastMinute && ValidCommand(schedule);
}

std::string HoursField(const KIVOSCHEDULE& schedule) {
    if (schedule.repeatHours != 0 && schedule.hour != schedule.lastHour) {
        return std::to_string(schedule.hour) + "-" + std::to_string(schedule.lastHour) + "/" +
               std::to_string(schedule.repeatHours);
    }
    return std::to_string(schedule.hour);
}

std::string WeekdaysField(int wdays) {
    if (wdays == kScheduleEveryWeekday) return "*";
    std::string field;
    for (int day = 0; day < kIgnoredWeekday; ++day) {
        if ((wdays & (1 << day)) == 0) continue;
        if (!field.empty()) field += ',';
        field += std::to_string(day);
    }
    return field;
}

// The null and range checks shared by the two setters; logs under the caller's name.
bool CheckSchedule(const KIVOSCHEDULE* pSchedule, const char* szFunction) {
    if (pSchedule == nullptr) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        KVLIBILog(LOG_ERR, "%s(%d): PKIVOSCHEDULE is NULL", szFunction, __LINE__);
        return false;
    }
    if (!ValidSchedule(*pSchedule) || kivo::ScheduleLine(*pSchedule).empty()) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        KVLIBILog(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%s", szFunction, __LINE__,
                  pSchedule->hour, pSchedule->minute, pSchedule->repeatHours, pSchedule->lastHour,
                  CommandText(*pSchedule).c_str());
        return false;
    }
    return true;
}

int RemoveSchedule(const char* szFunction, const char* szCommand, int fReload) {
    if (szCommand == nullptr || szCommand[0] == '\0') {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    if (KIVOScheduleUpdateCrontab(szCommand, nullptr, fReload) < 0) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to remove schedule to /etc/crontab", szFunction, __LINE__);
        return -1;
    }
    return 0;
}

}  // namespace

namespace kivo {

std::string ScheduleLine(const KIVOSCHEDULE& schedule) {
    char line[kLineSize];
    const int length =
        std::snprintf(line, sizeof line, "%d\t%s\t*\t*\t%s\troot\t%s", schedule.minute,
                      HoursField(schedule).c_str(), WeekdaysField(schedule.wdays).c_str(),
                      CommandText(schedule).c_str());
    if (length < 0 || static_cast<size_t>(length) >= sizeof line) return {};
    return line;
}

int ParseScheduleLine(const char* szLine, PKIVOSCHEDULE pSchedule) {
    int minute = 0;
    char hoursText[kLineSize] = "";
    char weekdaysText[kLineSize] = "";
    char command[kLineSize] = "";
    (void)std::sscanf(szLine, "%d\t%1023s\t*\t*\t%1023s\troot\t%1023s", &minute, hoursText,
                      weekdaysText, command);
    if (hoursText[0] == '\0' || weekdaysText[0] == '\0') {
        KVLIBILog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is empty ",
                  "KIVOScheduleGet", __LINE__);
        return -1;
    }
    const int wdays = ParseWeekdays(weekdaysText);
    Hours hours;
    if (!ParseHours(hoursText, hours)) return -1;

    pSchedule->wdays = wdays;
    pSchedule->hour = hours.hour;
    pSchedule->lastHour = hours.lastHour;
    pSchedule->repeatHours = hours.repeatHours;
    pSchedule->minute = minute;
    pSchedule->runsPerDay =
        hours.repeatHours != 0 ? (hours.lastHour - hours.hour) / hours.repeatHours + 1 : 1;
    std::snprintf(pSchedule->szCommand, sizeof pSchedule->szCommand, "%s", command);
    return 1;
}

void ReloadCrond() {
    if (KVLIBCFileExist(kCrondPidPath) != 1) return;
    // The pid is read and signalled directly: a pid file holding 0 or a negative number must
    // not turn into a signal to a whole process group.
    if (KVLIBCSignalByPidFile(kCrondPidPath, SIGHUP) != 0) {
        KVLIBILog(LOG_ERR, "%s (%d) Failed to hup crond", KIVO_MODULE, __LINE__);
    }
}

}  // namespace kivo

int KIVOScheduleUpdateCrontab(const char* szPattern, const char* szNewLine, int fReload) {
    // An empty pattern would match the first line of the file, whatever it schedules.
    if (szPattern == nullptr || szPattern[0] == '\0' ||
        (szNewLine != nullptr && std::strchr(szNewLine, '\n') != nullptr)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    switch (kivo::EditFirstMatchingLine(kCrontabPath, szPattern, szNewLine)) {
        case kivo::LineEditResult::kDone:
            break;
        case kivo::LineEditResult::kGetFailed:
            KVLIBILog(LOG_ERR, "%s (%d) Failed to get line in crontab (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
        case kivo::LineEditResult::kAddFailed:
            KVLIBILog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
        case kivo::LineEditResult::kSetFailed:
            KVLIBILog(LOG_ERR, "%s (%d) Failed to set line in crontab (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
        case kivo::LineEditResult::kRemoveFailed:
            KVLIBILog(LOG_ERR, "%s (%d) Failed to remove line in crontab (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
    }
    // crond skips a crontab that others may write; the rewrite gives the file the old mode.
    // Only a regular file at the name gets the mode: a link that no edit replaced would carry
    // it to whatever file it names.
    const kivo::Fd crontab =
        kivo::OpenRegularFile(kCrontabPath, O_RDONLY, kivo::LinkPolicy::kRefuse);
    if (crontab) (void)fchmod(crontab.get(), 0644);
    if (fReload == 1) kivo::ReloadCrond();
    return 0;
}

int KIVOScheduleGet(const char* szCommand, PKIVOSCHEDULE pSchedule) {
    if (szCommand == nullptr || szCommand[0] == '\0' || pSchedule == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    char line[kLineSize] = "";
    const int found = KVLIBCFileGetLine(kCrontabPath, szCommand, line, sizeof line, 0);
    if (found < 0) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to get schedule line from /etc/crontab", "KIVOScheduleGet",
                  __LINE__);
        return -1;
    }
    if (found == 0) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), 0;
    }
    return kivo::ParseScheduleLine(line, pSchedule);
}

int KIVOScheduleSetNoHup(const KIVOSCHEDULE* pSchedule, int fAdd) {
    if (!CheckSchedule(pSchedule, "KIVOScheduleSetNoHup")) return -1;
    const std::string line = kivo::ScheduleLine(*pSchedule);
    if (fAdd != 0) {
        if (KVLIBCFileAddLine(kCrontabPath, nullptr, line.c_str(), KVLIB_FLAG_INSERT_AFTER) <= 0) {
            KVLIBILog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", KIVO_MODULE,
                      __LINE__, static_cast<unsigned>(KVLIBCErrorCode()));
            return -1;
        }
        return 0;
    }
    if (KIVOScheduleUpdateCrontab(CommandText(*pSchedule).c_str(), line.c_str(), 0) < 0) {
        KVLIBILog(LOG_ERR, "%s(%d): fail to set the schedule to /etc/crontab",
                  "KIVOScheduleSetNoHup", __LINE__);
        return -1;
    }
    return 0;
}

int KIVOScheduleSet(const KIVOSCHEDULE* pSchedule, int fAdd) {
    if (!CheckSchedule(pSchedule, "KIVOScheduleSet")) return -1;
    if (KIVOScheduleSetNoHup(pSchedule, fAdd) < 0) return -1;
    kivo::ReloadCrond();
    return 0;
}

int KIVOScheduleRemove(const char* szCommand) {
    return RemoveSchedule("KIVOScheduleRemove", szCommand, 1);
}

int KIVOScheduleRemoveNoHup(const char* szCommand) {
    return RemoveSchedule("KIVOScheduleRemoveNoHup", szCommand, 0);
}
