// Saves one new weekly task into the appliance's task store, for the crash test. The save lies
// between two renamings of the thread that a system call trace shows:
// prctl(PR_SET_NAME, "save-begin") and prctl(PR_SET_NAME, "save-end"). Prints the save's
// result and the task's id.
//
//   task_save_driver [--replace-store-with FILE]
//
// With --replace-store-with, FILE is renamed over the working copy between the allocation (which
// lists the store) and the save, as another program's change of the store would land there.
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>

#include "services/tasks/task_scheduler.h"
#include "services/tasks/task_store.h"

int main(int argc, char** argv) {
    const char* replacement = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "--replace-store-with") == 0) {
        replacement = argv[2];
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: task_save_driver [--replace-store-with FILE]\n");
        return 2;
    }
    KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
    if (task == nullptr) return 2;
    if (replacement != nullptr && std::rename(replacement, kTaskWorkingCopyPath) != 0) return 2;
    const bool filled =
        KIVOSchedTaskSetName(task, "crash test") == 0 &&
        KIVOSchedTaskSetCmd(task, "/bin/echo \"a\tb\"") == 0 &&
        KIVOSchedTaskSetTypeWeekly(task) == 0 && KIVOSchedTaskSetWeek(task, "0101010") == 0 &&
        KIVOSchedTaskSetRunHour(task, 2) == 0 && KIVOSchedTaskSetRepeatHour(task, 6) == 0 &&
        KIVOSchedTaskSetLastWorkHour(task, 20) == 0 && KIVOSchedTaskSetRunMin(task, 5) == 0 &&
        KIVOSchedTaskSetApp(task, "KIVO.KDS.Test") == 0 &&
        KIVOSchedTaskSetAppName(task, "#test:app#") == 0 &&
        KIVOSchedTaskSetAction(task, "#test:action#") == 0;
    if (!filled) return 2;
    prctl(PR_SET_NAME, "save-begin");
    const int result = KIVOSchedTaskSave(task);
    prctl(PR_SET_NAME, "save-end");
    std::printf("%d %d\n", result, task->id);
    KIVOSchedTaskFree(task);
    return result == 0 ? 0 : 1;
}
