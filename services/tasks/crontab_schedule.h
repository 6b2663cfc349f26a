// Schedules kept as lines of the system crontab /etc/crontab, each run as root at given minutes,
// hours and weekdays:
//
//   minute TAB hours TAB * TAB * TAB weekdays TAB root TAB command
//
// A schedule is identified by its command: the first line (comments aside) that contains the
// command text is the schedule of that command. Changes reach crond through a hang-up signal to
// the process named in /var/run/crond.pid.
#pragma once

#include <string>

inline constexpr char kCrontabPath[] = "/etc/crontab";
inline constexpr char kCrondPidPath[] = "/var/run/crond.pid";

inline constexpr int kScheduleEveryWeekday = 127;
inline constexpr int kScheduleCommandSize = 1024;

struct KIVOSCHEDULE {
    int wdays;        // bit n: runs on weekday n (0 Sunday ... 6 Saturday); 127 every day
    int hour;         // first (or only) hour, 0-23
    int repeatHours;  // hours between runs within a day, 0-23; 0 runs once a day
    int lastHour;     // last hour a repeated run may start, 0-23, not below hour
    int minute;       // minute of every run, 0-59
    int runsPerDay;   // derived on read
    char szCommand[kScheduleCommandSize];
};
using PKIVOSCHEDULE = KIVOSCHEDULE*;

// Reads the schedule of a command. 1 found and parsed; 0 no line contains the command
// (ERR_KEY_NOT_FOUND); -1 error. Only the first word of the line's command is stored. The hours
// field is "*" (read as every hour: hour 0, last hour 23, repeat 1), "hour-last/repeat" or one
// hour; any other form (a list such as 2,14, a step such as */2) is an error, logged, never read
// as some other schedule.
int KIVOScheduleGet(const char* szCommand, PKIVOSCHEDULE pSchedule);
// Writes a schedule: fAdd 1 appends a new line; 0 replaces the line of its command (or appends
// one when there is none). 0 or -1.
int KIVOScheduleSetNoHup(const KIVOSCHEDULE* pSchedule, int fAdd);
// As KIVOScheduleSetNoHup, then asks crond to reload.
int KIVOScheduleSet(const KIVOSCHEDULE* pSchedule, int fAdd);
// Removes the first line containing the command, asking crond to reload (or not). 0 or -1.
int KIVOScheduleRemove(const char* szCommand);
int KIVOScheduleRemoveNoHup(const char* szCommand);
// The raw editor: replaces the first line containing the pattern with the new line (appending
// it when none matches), or deletes that line when there is no new line; then makes the file
// mode 0644 (when the name holds a regular file: a link that no edit replaced is left as it is,
// and so is the file it names) and, with fReload 1, asks crond to reload. 0 or -1.
int KIVOScheduleUpdateCrontab(const char* szPattern, const char* szNewLine, int fReload);

namespace kivo {

// Sends crond its reload signal when its pid file exists; best effort (a failure is logged).
void ReloadCrond();

// The crontab line of a schedule, without a newline; empty when it would not fit the 1024-byte
// line buffer (a cut line would run a cut command). The schedule's fields are not checked.
std::string ScheduleLine(const KIVOSCHEDULE& schedule);

// Reads one crontab line of the schedule form into the schedule, as KIVOScheduleGet does with
// the line it finds (only the first word of the command is stored). 1, or -1 with a log line
// for a line whose hours or weekdays field is empty, malformed or out of range.
int ParseScheduleLine(const char* szLine, PKIVOSCHEDULE pSchedule);

}  // namespace kivo
