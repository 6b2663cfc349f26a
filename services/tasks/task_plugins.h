// Hook programs of the task scheduler: other packages learn of task changes by installing
// programs for an event ("task_edit", "task_create") in /usr/libexec/<event> or
// /usr/local/libexec/<event>.
//
// A hook is a regular file of one of those directories (taken in name order, the first directory
// first). It is asked for the version of the module interface it was written for by running it
// with the single argument "--sdk-mod-ver"; it must print "<major>.<minor>" with the major version
// of this module (task_scheduler 1.0) and a minor version not above its minor version, within
// 2 seconds; other files are left alone.
//
// The hooks run in a child process whose environment holds only
//   PATH  /sbin:/bin:/usr/sbin:/usr/bin:/usr/kivo/sbin:/usr/kivo/bin:/usr/local/sbin:/usr/local/bin
//   RESULT  0 before the change, the change's result after it
//   for the stored task (ORG_, absent when there is none) and the new task (NEW_):
//   <P>TASK_ID, <P>BACKEND, <P>OWNER, <P>NAME, <P>STATE and <P>TYPE (the numbers), <P>APP,
//   <P>YEAR, <P>MONTH, <P>DAY, <P>HOUR, <P>MIN, <P>REPEAT_HOUR, <P>LAST_WORK_HOUR, <P>WEEK
// each with the single argument "--pre" (before the change) or "--post" (after it) and at most
// 2 seconds to finish (then it is killed). A failing hook is logged and changes nothing.
#pragma once

#include <string>
#include <vector>

#include "services/tasks/task_scheduler.h"

namespace kivo {

// Phases as the log names them.
enum class TaskHookPhase : int { kPre = 4, kPost = 5 };

class TaskHooks {
  public:
    // Finds and asks the hooks of the event.
    explicit TaskHooks(const char* szEvent);

    // Runs every accepted hook for the phase. 0, or -1 when the child that runs them could not
    // be created or failed ("Plugin action Failed"); a hook's own failure only logs.
    int Run(TaskHookPhase phase, int result, const KIVO_SCHED_TASK* pOrg,
            const KIVO_SCHED_TASK* pNew) const;

    [[nodiscard]] const std::vector<std::string>& Accepted() const { return hooks_; }

  private:
    std::vector<std::string> hooks_;
};

}  // namespace kivo
