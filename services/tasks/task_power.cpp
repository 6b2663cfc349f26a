#include "services/tasks/task_power.h"

#include <string>
#include <utility>

#include "corelib/api_boundary.h"
#include "corelib/error.h"
#include "corelib/log.h"
#include "services/tasks/task_store.h"

namespace kivo {

namespace {

constexpr std::int32_t kIdUnit = 10000000;
constexpr std::int32_t kFirstUnit = 6;
constexpr std::int32_t kLastUnit = 9;

int Refuse(const char* operation) {
    KIVO_ERROR(ERR_NOT_SUPPORT);
    KIVO_LOG_ERR("%s:%d kivoautopower does not support %s. [0x%04X %s:%d]", operation,
                 KIVO_ERROR_RECORD);
    return -1;
}

int PowerSync() {
    return Refuse("sync");
}

int PowerCreate(KIVO_SCHED_TASK*) {
    return Refuse("create");
}

int PowerSet(KIVO_SCHED_TASK*) {
    return Refuse("set");
}

int PowerRemove(std::int32_t) {
    return Refuse("remove");
}

int PowerGetDefault(KIVO_SCHED_TASK*) {
    return Refuse("get default");
}

int PowerRun(const KIVO_SCHED_TASK*, char*, int) {
    return Refuse("run");
}

int PowerList(KIVO_SCHED_TASK** head) {
    if (head != nullptr) *head = nullptr;
    return Refuse("list");
}

int PowerGetById(std::int32_t id, KIVO_SCHED_TASK* task) {
    task->state = KIVO_SCHED_TASK_NOT_EXISTED;
    task->backend = KIVO_SCHED_BACKEND_AUTOPOWER;
    std::string content;
    const int read = ReadTaskStoreFile(kAutopowerTaskPath, content);
    if (read <= 0) return read;
    return TaskFromStoreText(std::move(content), id, KIVO_SCHED_BACKEND_AUTOPOWER, task);
}

constexpr KIVO_SCHED_BACKEND kAutopowerBackend = {
    KIVO_SCHED_BACKEND_AUTOPOWER,
    "kivoautopower",
    PowerSync,
    PowerCreate,
    PowerSet,
    PowerRemove,
    PowerGetDefault,
    AutopowerOwnsId,
    [](std::int32_t id, KIVO_SCHED_TASK* task) {
        return AtApiBoundary(-1, [&] { return PowerGetById(id, task); });
    },
    PowerRun,
    PowerList,
};

}  // namespace

const KIVO_SCHED_BACKEND& AutopowerBackend() {
    return kAutopowerBackend;
}

bool AutopowerOwnsId(std::int32_t id) {
    const std::int32_t unit = id / kIdUnit;
    return id > 0 && unit >= kFirstUnit && unit <= kLastUnit;
}

}  // namespace kivo
