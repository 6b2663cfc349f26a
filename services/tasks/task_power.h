// The kivoautopower backend of the task scheduler (id -3): the power-on and power-off schedules,
// each mirrored as a task with an id from 60,000,000 to 99,999,999 (the id divided by
// 10,000,000 is 6 to 9).
//
// Its tasks are kept in /usr/kivo/etc/autopower_tasks, a store of the task store's format
// (task_store.h): one section per task, named by its id, with the stored fields of the parameter
// table and the command in Base64. A missing file holds no task.
//
// The configuration migration only ever loads these tasks by id; every other operation (sync,
// create, set, remove, defaults, run, list) belongs to the power schedule service and is refused
// here with ERR_NOT_SUPPORT and a log line, so nothing reports work it did not do.
#pragma once

#include <cstdint>

#include "services/tasks/task_scheduler.h"

inline constexpr char kAutopowerTaskPath[] = "/usr/kivo/etc/autopower_tasks";

namespace kivo {

// The backend record of kivoautopower (id -3).
const KIVO_SCHED_BACKEND& AutopowerBackend();

// True for the ids the backend holds.
bool AutopowerOwnsId(std::int32_t id);

}  // namespace kivo
