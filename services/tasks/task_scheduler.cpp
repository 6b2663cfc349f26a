#include "services/tasks/task_scheduler.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "corelib/api_boundary.h"
#include "corelib/argument_check.h"
#include "corelib/error.h"
#include "corelib/log.h"
#include "services/tasks/task_plugins.h"
#include "services/tasks/task_power.h"
#include "services/tasks/task_store.h"

namespace {

struct Registration {
    const char* initName;
    const KIVO_SCHED_BACKEND& (*backend)();
};

// Registered in this order on first use.
constexpr Registration kRegistrations[] = {
    {"kivoschedule_init", kivo::ScheduleBackend},
    {"kivoautopower_init", kivo::AutopowerBackend},
};

struct Registry {
    std::array<KIVO_SCHED_BACKEND, kivo::kMaxTaskBackends> entries{};
    int count = 0;
};

bool Register(Registry& registry, const KIVO_SCHED_BACKEND& backend) {
    if (registry.count >= kivo::kMaxTaskBackends) {
        KIVO_LOG_ERR("%s:%d Too many backends");
        return false;
    }
    // A backend needs every operation but the id predicate.
    if (backend.sync == nullptr || backend.create == nullptr || backend.set == nullptr ||
        backend.remove == nullptr || backend.getDefault == nullptr || backend.getById == nullptr ||
        backend.run == nullptr || backend.list == nullptr) {
        return false;
    }
    registry.entries[static_cast<size_t>(registry.count++)] = backend;
    return true;
}

// The registry, filled once; empty when any backend failed to register.
const Registry& Backends() {
    static const Registry registry = [] {
        Registry filled;
        for (const Registration& registration : kRegistrations) {
            if (!Register(filled, registration.backend())) {
                KIVO_LOG_ERR("%s:%d Backend init failed on backends %s.", registration.initName);
                return Registry{};
            }
        }
        return filled;
    }();
    return registry;
}

struct TaskDeleter {
    void operator()(KIVO_SCHED_TASK* task) const { std::free(task); }
};
using TaskOwner = std::unique_ptr<KIVO_SCHED_TASK, TaskDeleter>;

KIVO_SCHED_TASK* NewZeroedTask() {
    return static_cast<KIVO_SCHED_TASK*>(std::calloc(1, sizeof(KIVO_SCHED_TASK)));
}

KIVO_SCHED_TASK* AllocDefaultTask() {
    TaskOwner task(NewZeroedTask());
    if (!task) {
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
        KIVO_LOG_ERR("%s:%d Allocate KIVO_SCHED_TASK failed. %s", std::strerror(ENOMEM));
        return nullptr;
    }
    task->backend = KIVO_SCHED_BACKEND_SCHEDULE;
    const KIVO_SCHED_BACKEND* backend = kivo::FindTaskBackend(task->backend);
    if (backend == nullptr) KIVO_ERROR(ERR_KEY_NOT_FOUND);
    if (backend == nullptr || backend->getDefault(task.get()) < 0) {
        KIVO_LOG_ERR("%s:%d Init task to default failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return nullptr;
    }
    return task.release();
}

int SaveNew(KIVO_SCHED_TASK* pTask) {
    const KIVO_SCHED_BACKEND* backend = kivo::FindTaskBackend(pTask->backend);
    if (backend == nullptr) {
        KIVO_ERROR(ERR_KEY_NOT_FOUND);
        KIVO_LOG_ERR("%s:%d No %s backend (%ld) is found for task [%ld] ", "create",
                     static_cast<long>(pTask->backend), static_cast<long>(pTask->id));
        (void)kivo::TaskHooks("task_create").Run(kivo::TaskHookPhase::kPost, -1, nullptr, pTask);
        KIVO_LOG_ERR("%s:%d Add task failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    const int result = backend->create(pTask);
    if (result < 0) {
        KIVO_LOG_ERR("%s:%d Failed to %s for backend [%ld] id:[%ld] [0x%04X %s:%d]", "create",
                     static_cast<long>(pTask->backend), static_cast<long>(pTask->id),
                     KIVO_ERROR_RECORD);
        KIVO_LOG_ERR("%s:%d Add task failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
    }
    return result;
}

int SaveEdit(KIVO_SCHED_TASK* pTask) {
    const long id = pTask->id;
    TaskOwner stored(NewZeroedTask());
    if (!stored) {
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
        KIVO_LOG_ERR("%s:%d Allocate KIVO_SCHED_TASK failed. %s", std::strerror(ENOMEM));
        return -1;
    }
    if (KIVOSchedTaskLoad(pTask->id, stored.get()) < 0) {
        KIVO_LOG_ERR("%s:%d get task failed. id:[%ld] [0x%04X %s:%d]", id, KIVO_ERROR_RECORD);
        KIVO_LOG_ERR("%s:%d Set task failed. [%ld] [0x%04X %s:%d]", id, KIVO_ERROR_RECORD);
        return -1;
    }
    const kivo::TaskHooks hooks("task_edit");
    if (hooks.Run(kivo::TaskHookPhase::kPre, 0, stored.get(), pTask) < 0) {
        KIVO_LOG_ERR("%s:%d Fail to execute task plugin (PRE)");
    }
    int result = -1;
    const KIVO_SCHED_BACKEND* backend = kivo::FindTaskBackend(pTask->backend);
    if (backend == nullptr) {
        KIVO_ERROR(ERR_KEY_NOT_FOUND);
        KIVO_LOG_ERR("%s:%d No %s backend (%ld) is found for task [%ld] ", "edit",
                     static_cast<long>(pTask->backend), id);
    } else {
        result = backend->set(pTask);
        if (result < 0) {
            KIVO_LOG_ERR("%s:%d Failed to %s for backend [%ld] id:[%ld] [0x%04X %s:%d]", "edit",
                         static_cast<long>(pTask->backend), id, KIVO_ERROR_RECORD);
        }
    }
    if (hooks.Run(kivo::TaskHookPhase::kPost, result, stored.get(), pTask) < 0) {
        KIVO_LOG_ERR("%s:%d Fail to execute task plugin (POST)");
    }
    if (result < 0) {
        KIVO_LOG_ERR("%s:%d Set task failed. [%ld] [0x%04X %s:%d]", id, KIVO_ERROR_RECORD);
    }
    return result;
}

}  // namespace

namespace kivo {

const KIVO_SCHED_BACKEND* FindTaskBackend(std::int32_t id) {
    const Registry& registry = Backends();
    for (int i = 0; i < registry.count; ++i) {
        if (registry.entries[static_cast<size_t>(i)].id == id) {
            return &registry.entries[static_cast<size_t>(i)];
        }
    }
    return nullptr;
}

void FreeTaskList(KIVO_SCHED_TASK* pHead) {
    while (pHead != nullptr) {
        KIVO_SCHED_TASK* next = pHead->next;
        std::free(pHead);
        pHead = next;
    }
}

}  // namespace kivo

KIVO_SCHED_TASK* KIVOSchedTaskAlloc() {
    return AtApiBoundary(static_cast<KIVO_SCHED_TASK*>(nullptr), [] { return AllocDefaultTask(); });
}

int KIVOSchedTaskFree(KIVO_SCHED_TASK* pTask) {
    if (KIVO_BAD_ARGUMENT(nullptr != pTask, "((void *)0) != pTask")) return -1;
    std::free(pTask);
    return 0;
}

int KIVOSchedTaskLoad(std::int32_t id, KIVO_SCHED_TASK* pTask) {
    if (KIVO_BAD_ARGUMENT(nullptr != pTask, "((void *)0) != pTask") ||
        KIVO_BAD_ARGUMENT(id >= KIVO_SCHED_TASK_NEW_ID, "-1 <= id")) {
        return -1;
    }
    if (id == KIVO_SCHED_TASK_NEW_ID) {
        const KIVO_SCHED_BACKEND* backend = kivo::FindTaskBackend(pTask->backend);
        if (backend == nullptr) KIVO_ERROR(ERR_KEY_NOT_FOUND);
        if (backend == nullptr || backend->getDefault(pTask) < 0) {
            KIVO_LOG_ERR("%s:%d get default task failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
            return -1;
        }
        return 0;
    }
    const Registry& registry = Backends();
    for (int i = 0; i < registry.count; ++i) {
        const KIVO_SCHED_BACKEND& backend = registry.entries[static_cast<size_t>(i)];
        if (backend.ownsId != nullptr && !backend.ownsId(id)) continue;
        const int found = backend.getById(id, pTask);
        if (found < 0) {
            KIVO_LOG_ERR("%s:%d Failed to get_by_id for backend [%d] id:[%ld] [0x%04X %s:%d]",
                         static_cast<int>(backend.id), static_cast<long>(id), KIVO_ERROR_RECORD);
            return -1;
        }
        if (found == 1) return 0;
    }
    KIVO_ERROR(ERR_KEY_NOT_FOUND);
    KIVO_LOG_ERR("%s:%d No %s backend is found for task [%ld] ", "get_by_id",
                 static_cast<long>(id));
    return -1;
}

int KIVOSchedTaskSave(KIVO_SCHED_TASK* pTask) {
    if (KIVO_BAD_ARGUMENT(nullptr != pTask, "((void *)0) != pTask")) return -1;
    return AtApiBoundary(
        -1, [&] { return pTask->id == KIVO_SCHED_TASK_NEW_ID ? SaveNew(pTask) : SaveEdit(pTask); });
}
