// The next trigger time of a task: when, after now, the task's schedule starts it next, in local
// time, as "YYYY-MM-DD hh:mm", or "N/A" when it never will.
//
//   once, monthly, yearly  before the start date: the start date at the run time. On the start
//                          date (monthly: on the start day of any later month; yearly: on the
//                          start month and day of any later year): today's runs, else onwards.
//                          Otherwise onwards.
//   weekly                 today's runs when today is one of its weekdays, else onwards.
//   daily                  today's runs, else onwards.
// Today's runs are at run hour, run hour + repeat hour, ... up to the larger of last work hour
// and run hour (only run hour without repetition), each at run min; the first one later than
// now (to the minute) is next. Onwards: once never again; daily tomorrow; weekly the first of
// the next seven days that is one of its weekdays (none: never); monthly the start day of this
// month when still ahead, else of next month; yearly the start month and day of this year when
// still ahead, else of next year, each at run hour:run min. Dates are normalised through the
// local calendar, so a start day past the end of a month runs over into the next.
#pragma once

#include <ctime>
#include <string>

#include "services/tasks/task_scheduler.h"

namespace kivo {

inline constexpr char kNoTriggerTime[] = "N/A";

// Computes next trigger times for many tasks against one "now".
class NextTriggerClock {
  public:
    explicit NextTriggerClock(std::time_t now);

    // Writes the next trigger time of the task into szOut (none: only checks that there is one
    // to write). 0, or -1 (logged) when the local calendar cannot place it ("localtime failed.",
    // "date normalization failed.").
    int Compute(const KIVO_SCHED_TASK& task, char* szOut, size_t cbOut);

  private:
    std::time_t now_;
    bool haveToday_ = false;
    int todayError_ = 0;
    std::tm today_{};
    // The last date normalised, which tasks with the same schedule share.
    std::tm lastAsked_{};
    std::tm lastNormalised_{};
    bool haveLast_ = false;
};

}  // namespace kivo
