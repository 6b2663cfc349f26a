#include "services/tasks/task_plugins.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/file_util.h"
#include "corelib/log.h"
#include "corelib/process_exec.h"
#include "corelib/string_list.h"

namespace kivo {

namespace {

constexpr int kModuleMajor = 1;
constexpr int kModuleMinor = 0;
constexpr unsigned long kHookSeconds = 2;
constexpr char kHookPath[] =
    "/sbin:/bin:/usr/sbin:/usr/bin:/usr/kivo/sbin:/usr/kivo/bin:/usr/local/sbin:/usr/local/bin";
constexpr const char* kHookDirectories[] = {"/usr/libexec/", "/usr/local/libexec/"};
constexpr size_t kVersionOutputLimit = 256;

std::vector<std::string> RegularFilesOf(const std::string& directory) {
    std::vector<std::string> names;
    if (KVLIBCFileCheckDir(directory.c_str()) != 1) return names;
    SzListOwner list(KVLIBCSzListAlloc(1024));
    if (!list) return names;
    const int count =
        KVLIBCFileEnumDir(directory.c_str(), nullptr, list.address(), KVLIB_ENUM_FILES);
    for (int i = 0; i < count; ++i) {
        if (const char* name = KVLIBCSzListGet(list.get(), i); name != nullptr) {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// True when the hook answers the version question with a version this module accepts.
bool SpeaksThisModule(const std::string& hook) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    // Read once the hook has ended, whatever it left in the pipe.
    (void)fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);
    const char* const argv[] = {hook.c_str(), "--sdk-mod-ver", nullptr};
    ChildSetup setup;
    setup.outputFd = writeEnd.get();
    setup.dropNamedLocks = true;
    setup.newSession = true;
    setup.directory = "/";
    setup.pathOnlyEnvironment = true;
    const ChildOutcome outcome = RunWithTimeout(hook.c_str(), argv, setup, kHookSeconds);
    writeEnd.Reset();
    if (!outcome.waited || outcome.timedOut || ExitCodeOf(outcome.status) != 0) return false;
    char output[kVersionOutputLimit] = "";
    const ssize_t length = read(readEnd.get(), output, sizeof output - 1);
    if (length <= 0) return false;
    output[length] = '\0';
    int major = 0;
    int minor = 0;
    return std::sscanf(output, "%d.%d", &major, &minor) == 2 && major == kModuleMajor &&
           minor <= kModuleMinor;
}

using Variables = std::vector<std::pair<std::string, std::string>>;

void AddTask(Variables& variables, const char* prefix, const KIVO_SCHED_TASK& task) {
    auto add = [&](const char* name, std::string value) {
        variables.emplace_back(std::string(prefix) + name, std::move(value));
    };
    add("TASK_ID", std::to_string(task.id));
    add("BACKEND", std::to_string(task.backend));
    add("OWNER", std::to_string(task.owner));
    add("NAME", std::string(task.szName, strnlen(task.szName, sizeof task.szName)));
    add("STATE", std::to_string(task.state));
    add("TYPE", std::to_string(task.type));
    add("APP", std::string(task.szApp, strnlen(task.szApp, sizeof task.szApp)));
    add("YEAR", std::to_string(task.startYear));
    add("MONTH", std::to_string(task.startMonth));
    add("DAY", std::to_string(task.startDay));
    add("HOUR", std::to_string(task.runHour));
    add("MIN", std::to_string(task.runMin));
    add("REPEAT_HOUR", std::to_string(task.repeatHour));
    add("LAST_WORK_HOUR", std::to_string(task.lastWorkHour));
    add("WEEK", std::string(task.szWeek, strnlen(task.szWeek, sizeof task.szWeek)));
}

// The child's work: its environment made of the variables alone, then every hook in turn.
[[noreturn]] void RunHooksInChild(const std::vector<std::string>& hooks, TaskHookPhase phase,
                                  const Variables& variables) {
    if (clearenv() != 0) _exit(1);
    for (const auto& [name, value] : variables) {
        if (setenv(name.c_str(), value.c_str(), 1) != 0) _exit(1);
    }
    const char* argument = phase == TaskHookPhase::kPre ? "--pre" : "--post";
    for (const std::string& hook : hooks) {
        if (KVLIBCTimedExec(kHookSeconds, hook.c_str(), argument, nullptr) != 0) {
            KIVO_LOG_ERR("%s:%d Fail to execute service plugin script (%s %d) [0x%04X %s:%d]",
                         hook.c_str(), static_cast<int>(phase), KIVO_ERROR_RECORD);
        }
    }
    _exit(0);
}

}  // namespace

TaskHooks::TaskHooks(const char* szEvent) {
    for (const char* base : kHookDirectories) {
        const std::string directory = std::string(base) + szEvent;
        for (const std::string& name : RegularFilesOf(directory)) {
            std::string hook = directory + "/" + name;
            if (SpeaksThisModule(hook)) hooks_.push_back(std::move(hook));
        }
    }
}

int TaskHooks::Run(TaskHookPhase phase, int result, const KIVO_SCHED_TASK* pOrg,
                   const KIVO_SCHED_TASK* pNew) const {
    if (hooks_.empty()) return 0;
    Variables variables = {{"PATH", kHookPath},
                           {"RESULT", std::to_string(phase == TaskHookPhase::kPre ? 0 : result)}};
    if (pOrg != nullptr) AddTask(variables, "ORG_", *pOrg);
    if (pNew != nullptr) AddTask(variables, "NEW_", *pNew);

    WaitableChildren waitable;
    const pid_t child = KVLIBCForkCloseIO();
    if (child == 0) RunHooksInChild(hooks_, phase, variables);
    const ChildOutcome outcome = child < 0 ? ChildOutcome{} : WaitChild(child);
    if (!outcome.waited || ExitCodeOf(outcome.status) != 0) {
        KIVO_ERROR(ERR_OP_FAILURE);
        KIVO_LOG_ERR("%s:%d Plugin action Failed [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    return 0;
}

}  // namespace kivo
