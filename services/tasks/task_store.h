// The task store of the kivoschedule backend, and the crontab lines that start its tasks.
//
// Files:
//   /usr/kivo/etc/scheduled_tasks  the persistent store, which survives a reboot
//   /tmp/scheduled_tasks           the working copy, which every read uses
// Both are sectioned files with one section per task, named by the task's id in decimal and
// holding one "key=value" line (no quotes) for every stored field of the parameter table
// (task_params.h), in the table's order, the command in Base64:
//
//   [3]
//   id=3
//   can edit owner=0
//   ...
//   cmd=L3Vzci9raXZvL2Jpbi9raXZvX3NtYXJ0X3Rlc3QgLS10eXBlPXF1aWNr
//   state=enabled
//   type=weekly
//
// A missing working copy reads as the persistent store, or as an empty store when that is
// missing too. A store file must be a regular file of this process's user: a symbolic link, a
// directory or another user's file (the working copy lies in world-writable /tmp) is refused.
//
// A task that cannot be read (a required key missing, a number that is not one, a command that
// is not Base64) or whose next trigger time cannot be computed is left out of listings and has
// no crontab line, but its id stays taken: a new task gets 1 when no id is taken or the smallest
// is 2 or more, else the first id after a gap, else the largest plus one, counting the ids of
// the listed tasks and every section named by a positive decimal number.
//
// Every enabled task has one line in /etc/crontab (fields separated by tabs):
//   run min and hour   "<run min>\t<run hour>"; with repetition the hours run hour, run hour +
//                      repeat hour, ... up to the larger of last work hour and run hour, joined
//                      by ","
//   day fields         once, yearly "<start day>\t<start month>\t*"; monthly "<start day>\t*\t*";
//                      weekly "*\t*\t<weekdays>" (the numbers of the weekdays whose week
//                      character is not '0', joined by ","); daily "*\t*\t*"
//   command            "root\t/tmp/kivoschedtask --run id=<id>"
// Lines holding /tmp/kivoschedtask belong to the task scheduler: a sync writes them all anew, in
// id order, after every other line of the file, which it keeps. A weekly task without a weekday
// never runs and has no line. A task whose fields make no valid line (run min above 59, an hour
// above 23, a start day or month out of range) is logged ("Failed to convert task [<id>] to
// cron line.") and has no line either: the other tasks' lines are written all the same, and
// only saving that very task fails.
//
// A change reads the store once, builds the new store and the new crontab in memory (so a
// crontab that cannot be read or a saved task without a valid line fails before anything is
// written), then replaces the persistent store, the working copy and /etc/crontab, in that
// order, each whole through corelib's rewrite protocol (corelib/atomic_rewrite.h: synced, then
// renamed over the old file, the directory synced), and asks crond to reload. A symbolic link
// in place of a store file is refused; the crontab may be one (its file gives owner and mode).
//
// Run (the task runner's operation): the command runs with /bin/sh -c; the status is 3 when it
// exits 0, 4 when it cannot be started, 6 with the signal number as the comment when it was
// killed, 7 with the exit status as the comment otherwise.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "services/tasks/task_scheduler.h"

inline constexpr char kTaskStorePath[] = "/usr/kivo/etc/scheduled_tasks";
inline constexpr char kTaskWorkingCopyPath[] = "/tmp/scheduled_tasks";
inline constexpr char kTaskRunnerPath[] = "/tmp/kivoschedtask";

enum KIVO_SCHED_RUN_STATUS : int {
    KIVO_SCHED_RUN_DONE = 3,
    KIVO_SCHED_RUN_NOT_STARTED = 4,
    KIVO_SCHED_RUN_KILLED = 6,
    KIVO_SCHED_RUN_FAILED = 7,
};

namespace kivo {

// The backend record of kivoschedule (id -2).
const KIVO_SCHED_BACKEND& ScheduleBackend();

// The crontab line of a task into line: 1 composed, 0 the task never runs (a weekly task without
// a weekday), -1 its fields make no valid line (ERR_BAD_PARAMETERS).
int ComposeCronLine(const KIVO_SCHED_TASK& task, std::string& line);

// The id a new task gets when the taken ids are these (any order; ids below 1 do not count): the
// smallest id from 1 that is not taken.
std::int32_t AllocateTaskId(const std::vector<std::int32_t>& taken);

// Fills the task from the section of that id in a store's text, with the given backend and its
// next trigger time: 1 found, 0 no such section, -1 it cannot be read (logged).
int TaskFromStoreText(std::string content, std::int32_t id, std::int32_t backend,
                      KIVO_SCHED_TASK* task);

// Reads a store file with the checks above into content: 1 read, 0 no such file, -1 refused or
// unreadable (ERR_OPEN_FAILED, ERR_READ_FAILED; logged).
int ReadTaskStoreFile(const char* szPath, std::string& content);

}  // namespace kivo
