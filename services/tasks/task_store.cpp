#include "services/tasks/task_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "corelib/api_boundary.h"
#include "corelib/atomic_rewrite.h"
#include "corelib/error.h"
#include "corelib/file_handle.h"
#include "corelib/keyvalue_file.h"
#include "corelib/keyvalue_line.h"
#include "corelib/log.h"
#include "corelib/memory_budget.h"
#include "corelib/process_exec.h"
#include "corelib/regular_file.h"
#include "corelib/section_text.h"
#include "services/tasks/crontab_schedule.h"
#include "services/tasks/task_params.h"
#include "services/tasks/task_trigger.h"

namespace kivo {

namespace {

constexpr std::uint32_t kLastHour = 23;
constexpr std::uint32_t kLastMinute = 59;
constexpr std::uint32_t kLastDay = 31;
constexpr std::uint32_t kLastMonth = 12;
constexpr int kDaysPerWeek = 7;
constexpr mode_t kStoreMode = 0644;
constexpr char kShell[] = "/bin/sh";

// A task of a listing: what id allocation and the crontab need.
struct ListedTask {
    std::int32_t id;
    std::string_view section;  // the name of the section it was read from (in the store text)
    int lineResult;            // of ComposeCronLine; 0 for a task that is not enabled
    std::string line;
};

struct Listing {
    std::vector<ListedTask> tasks;
    std::vector<std::int32_t> taken;  // ids of the tasks and of every section named by one
};

// A positive decimal id as a section name; 0 when the name is not one.
std::int32_t SectionId(std::string_view name) {
    if (name.empty() || name.size() > 10 || name[0] < '1' || name[0] > '9') return 0;
    std::int64_t id = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return 0;
        id = id * 10 + (c - '0');
    }
    return id <= std::numeric_limits<std::int32_t>::max() ? static_cast<std::int32_t>(id) : 0;
}

std::string IdText(std::int32_t id) {
    return std::to_string(id);
}

// Reads every task of the store text (the first section of each name) into the scratch task,
// computes its next trigger time and hands it to fn(sectionName, task). Tasks that cannot be
// read or placed in time are logged and left out; the result is how many were.
template <typename F>
int ForEachStoredTask(const SectionText& store, KIVO_SCHED_TASK* scratch, TaskFill fill,
                      NextTriggerClock& clock, F&& fn) {
    int leftOut = 0;
    std::unordered_set<std::string_view> seen;
    for (const SectionText::Section& section : store.Sections()) {
        const std::string_view name = store.Name(section);
        if (!seen.insert(name).second) continue;
        TaskValues values{};
        int hint = 0;
        store.ForEachPair(section, [&](std::string_view key, std::string_view value) {
            const int row = TaskParamIndex(key, hint);
            if (row < 0) return;
            values[static_cast<size_t>(row)] = value;
            hint = row + 1;
        });
        if (TaskFromValues(values, scratch, fill, CommandText::kBase64) < 0) {
            KIVO_LOG_ERR("%s:%d Init task from hash failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
            ++leftOut;
            continue;
        }
        scratch->backend = KIVO_SCHED_BACKEND_SCHEDULE;
        // A listing for the store's own use needs to know only that the time can be placed.
        const bool shown = fill == TaskFill::kAll;
        if (clock.Compute(*scratch, shown ? scratch->szNextTriggerTime : nullptr,
                          shown ? sizeof scratch->szNextTriggerTime : 0) < 0) {
            KIVO_LOG_ERR("%s:%d Failed to obtain next trigger time. id:[%ld]. [0x%04X %s:%d]",
                         static_cast<long>(scratch->id), KIVO_ERROR_RECORD);
            ++leftOut;
            continue;
        }
        fn(name, *scratch);
    }
    return leftOut;
}

// The scratch record of the listings: large, and needed once per process.
KIVO_SCHED_TASK* ScratchTask() {
    static KIVO_SCHED_TASK* scratch =
        static_cast<KIVO_SCHED_TASK*>(std::calloc(1, sizeof *scratch));
    return scratch;
}

// Lists the store's tasks; clean (when asked for) tells whether every task was listed with a
// valid crontab line, so that listing the same text again would record and log nothing.
bool ListStore(const SectionText& store, NextTriggerClock& clock, Listing& listing,
               bool* clean = nullptr) {
    KIVO_SCHED_TASK* scratch = ScratchTask();
    if (scratch == nullptr) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), false;
    }
    try {
        for (const SectionText::Section& section : store.Sections()) {
            if (const std::int32_t id = SectionId(store.Name(section)); id > 0) {
                listing.taken.push_back(id);
            }
        }
        bool lines = true;
        const int leftOut =
            ForEachStoredTask(store, scratch, TaskFill::kScheduleOnly, clock,
                              [&](std::string_view name, const KIVO_SCHED_TASK& task) {
                                  ListedTask listed{task.id, name, 0, {}};
                                  if (task.state == KIVO_SCHED_TASK_ENABLED) {
                                      listed.lineResult = ComposeCronLine(task, listed.line);
                                      lines = lines && listed.lineResult >= 0;
                                  }
                                  listing.taken.push_back(task.id);
                                  listing.tasks.push_back(std::move(listed));
                              });
        if (clean != nullptr) *clean = leftOut == 0 && lines;
    } catch (const std::bad_alloc&) {
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
        KIVO_LOG_ERR("%s:%d malloc KIVO_SCHED_TASK failed. key:[%s]", "list");
        return false;
    }
    return true;
}

// The store as it is now: its text and listing, read once for a whole operation.
struct Snapshot {
    std::shared_ptr<const SectionText> store;
    Listing listing;
};

// The zone and the minute a listing was made in: whether a task's next trigger time can be
// placed depends on nothing else but the store's text.
struct ListingTime {
    std::time_t minute = -1;
    long zoneOffset = 0;
    int daylightSaving = 0;
    std::string zoneNames;

    static ListingTime Of(std::time_t now) {
        // The clock's localtime_r has set up the zone; tzname and timezone describe it.
        return {now / 60, timezone, daylight, std::string(tzname[0]) + "/" + tzname[1]};
    }
    bool operator==(const ListingTime&) const = default;
};

// The last store this process listed cleanly (every task listed, every line valid), kept for a
// second read of the same text in the same minute and zone, as when a task is allocated and then
// saved: the listing is then taken as it was instead of being made again. Listing a clean store
// records and logs nothing, so reusing it changes nothing but the time taken. One store is kept,
// and only while its text is small beside the memory the process may use.
struct ListingMemo {
    std::shared_ptr<const SectionText> store;
    Listing listing;
    ListingTime time;
};

ListingMemo& LastListing() {
    static ListingMemo memo;
    return memo;
}

size_t ListingMemoLimit() {
    // A thirty-second of the memory the process may use, read once; 1 MiB when it is unknown.
    static const size_t limit = [] {
        const std::optional<std::uint64_t> usable = UsableMemoryBytes();
        return usable ? static_cast<size_t>(std::min<std::uint64_t>(
                            *usable / 32, std::numeric_limits<size_t>::max()))
                      : size_t{1} << 20;
    }();
    return limit;
}

bool ReadStore(std::string& content) {
    int read = ReadTaskStoreFile(kTaskWorkingCopyPath, content);
    // The working copy lives in /tmp: after a reboot only the persistent store is left, and
    // reading it keeps its tasks from being overwritten by a store of one task.
    if (read == 0) read = ReadTaskStoreFile(kTaskStorePath, content);
    if (read == 0) content.clear();
    return read >= 0;
}

bool TakeSnapshot(Snapshot& snapshot, std::time_t now) {
    std::string content;
    if (!ReadStore(content)) return false;
    NextTriggerClock clock(now);
    const ListingTime time = ListingTime::Of(now);
    ListingMemo& memo = LastListing();
    if (memo.store && memo.time == time && memo.store->Text() == content) {
        snapshot.store = memo.store;
        snapshot.listing = memo.listing;
        return true;
    }
    memo = ListingMemo{};
    snapshot.store = std::make_shared<const SectionText>(std::move(content));
    bool clean = false;
    if (!ListStore(*snapshot.store, clock, snapshot.listing, &clean)) return false;
    if (clean && snapshot.store->Text().size() <= ListingMemoLimit()) {
        memo = ListingMemo{snapshot.store, snapshot.listing, time};
    }
    return true;
}

// Reads an open file of the size its status gave to its end. False (logged) on a read error.
bool ReadRest(const Fd& fd, const struct stat& status, const char* path, std::string& content) {
    content.clear();
    if (!ReadAll(fd.get(), static_cast<size_t>(status.st_size), content)) {
        KIVO_ERROR(ERR_READ_FAILED);
        KIVO_LOG_ERR("%s:%d Cannot read [%s]: %s", path, std::strerror(errno));
        return false;
    }
    return true;
}

// Opens a file of the scheduler for reading: a regular file only, and something else at the name
// is never opened (corelib/regular_file.h). An empty Fd on failure, logged and recorded, except a
// missing file when that is no failure (errno ENOENT then).
Fd OpenSchedulerFile(const char* path, LinkPolicy links, bool missingIsFailure,
                     struct stat& status) {
    Fd fd = OpenRegularFile(path, O_RDONLY, links);
    if (!fd) {
        const int error = errno;
        if (error == ENOENT && !missingIsFailure) return fd;
        KIVO_ERROR(ERR_OPEN_FAILED);
        if (error == EISDIR || error == EINVAL) {
            KIVO_LOG_ERR("%s:%d Refused [%s]: %s", path,
                         error == EISDIR ? "it is a directory" : "it is not a regular file");
        } else {
            KIVO_LOG_ERR("%s:%d Cannot open [%s]: %s", path,
                         error == ELOOP ? "it is a symbolic link" : std::strerror(error));
        }
        errno = error;
        return fd;
    }
    if (fstat(fd.get(), &status) != 0) {
        KIVO_ERROR(ERR_STAT_FAILED);
        return Fd();
    }
    return fd;
}

// The system crontab: a regular file (it may be reached through a link). False (logged) when
// it is missing, something else, or unreadable.
bool ReadCrontab(std::string& content) {
    struct stat status {};
    const Fd fd = OpenSchedulerFile(kCrontabPath, LinkPolicy::kFollow, true, status);
    return fd && ReadRest(fd, status, kCrontabPath, content);
}

void AskCrondToReload() {
    if (KVLIBCFileExist(kCrondPidPath) != 1) return;
    if (KVLIBCSignalByPidFile(kCrondPidPath, SIGHUP) != 0) {
        KIVO_LOG_ERR("%s:%d Failed to hup crond.");
    }
}

// The crontab with the task lines of the listing: every line of /etc/crontab that is not the
// task scheduler's, then the lines of the enabled tasks in id order. A task without a valid line
// is logged and left out, so that one bad stored task does not stop every other task's save;
// only when it is the task being written (ownId) does the change fail. False (logged) when the
// crontab cannot be read or the own task has no valid line.
bool ComposeCrontab(Listing listing, std::string& crontab, const std::int32_t* ownId = nullptr) {
    std::stable_sort(listing.tasks.begin(), listing.tasks.end(),
                     [](const ListedTask& a, const ListedTask& b) { return a.id < b.id; });
    std::string old;
    if (!ReadCrontab(old)) return false;
    crontab.clear();
    crontab.reserve(old.size() + listing.tasks.size() * 48);
    std::string_view rest(old);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end == std::string_view::npos ? end : end + 1);
        rest.remove_prefix(line.size());
        if (line.find(kTaskRunnerPath) != std::string_view::npos) continue;
        crontab += line;
    }
    if (!crontab.empty() && crontab.back() != '\n') crontab += '\n';
    for (const ListedTask& task : listing.tasks) {
        if (task.lineResult < 0) {
            KIVO_ERROR(ERR_BAD_PARAMETERS);
            KIVO_LOG_ERR("%s:%d Failed to convert task [%ld] to cron line. [0x%04X %s:%d]",
                         static_cast<long>(task.id), KIVO_ERROR_RECORD);
            if (ownId != nullptr && *ownId == task.id) return false;
            continue;
        }
        if (task.lineResult == 0) continue;
        crontab += task.line;
        crontab += '\n';
    }
    return true;
}

bool WriteCrontab(const std::string& crontab) {
    // The crontab may be a link: the file it names gives owner and mode, and the link is replaced.
    if (ReplaceWholeFile(kCrontabPath, crontab) != 0) return false;
    AskCrondToReload();
    return true;
}

// Replaces both store files; false (logged) when either cannot be replaced.
bool WriteStore(const std::string& store) {
    WholeFileOptions options;
    options.newFileMode = kStoreMode;
    options.refuseSymbolicLink = true;
    for (const char* path : {kTaskStorePath, kTaskWorkingCopyPath}) {
        if (ReplaceWholeFile(path, store, options) != 0) {
            KIVO_LOG_ERR("%s:%d Save sched conf failed. [%s] [0x%04X %s:%d]", path,
                         KIVO_ERROR_RECORD);
            return false;
        }
    }
    return true;
}

// Writes the new store (the old one with the task's section replaced or removed) and mirrors it
// into the crontab. The listing is the old store's with the tasks of that section replaced by
// the new one's. 0, or -1 (logged).
int CommitChange(Snapshot& snapshot, std::int32_t id, const std::string& newStore,
                 const std::string& newSection) {
    const std::string idText = IdText(id);
    Listing listing = std::move(snapshot.listing);
    std::erase_if(listing.tasks, [&](const ListedTask& task) { return task.section == idText; });
    const SectionText added(newSection);  // the listing refers to its text
    if (!newSection.empty()) {
        NextTriggerClock clock(std::time(nullptr));
        Listing addedListing;
        if (!ListStore(added, clock, addedListing)) return -1;
        for (ListedTask& task : addedListing.tasks) listing.tasks.push_back(std::move(task));
    }
    std::string crontab;
    if (!ComposeCrontab(std::move(listing), crontab, newSection.empty() ? nullptr : &id)) {
        KIVO_LOG_ERR("%s:%d sync task list failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        KIVO_LOG_ERR("%s:%d sync crontab failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    if (!WriteStore(newStore)) {
        KIVO_LOG_ERR("%s:%d set task failed. [%ld] [0x%04X %s:%d]", static_cast<long>(id),
                     KIVO_ERROR_RECORD);
        return -1;
    }
    if (!WriteCrontab(crontab)) {
        KIVO_LOG_ERR("%s:%d sync task list failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        KIVO_LOG_ERR("%s:%d sync crontab failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    return 0;
}

int WriteTask(Snapshot& snapshot, KIVO_SCHED_TASK* task) {
    std::string section;
    if (AppendTaskSection(section, *task) < 0) {
        KIVO_LOG_ERR("%s:%d set task failed. [%ld] [0x%04X %s:%d]", static_cast<long>(task->id),
                     KIVO_ERROR_RECORD);
        return -1;
    }
    const std::string newStore = snapshot.store->WithSection(IdText(task->id).c_str(), section);
    return CommitChange(snapshot, task->id, newStore, section);
}

bool ListFailed() {
    KIVO_LOG_ERR("%s:%d get task list failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
    return false;
}

int ScheduleSync() {
    Snapshot snapshot;
    if (!TakeSnapshot(snapshot, std::time(nullptr))) return ListFailed(), -1;
    std::string crontab;
    if (!ComposeCrontab(std::move(snapshot.listing), crontab)) {
        KIVO_LOG_ERR("%s:%d sync task list failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    if (!WriteCrontab(crontab)) {
        KIVO_LOG_ERR("%s:%d sync task list failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    return 0;
}

int ScheduleCreate(KIVO_SCHED_TASK* task) {
    Snapshot snapshot;
    if (!TakeSnapshot(snapshot, std::time(nullptr))) return ListFailed(), -1;
    const std::int32_t id = AllocateTaskId(snapshot.listing.taken);
    if (id < 0) {
        KIVO_ERROR(ERR_OP_FAILURE);
        KIVO_LOG_ERR("%s:%d Alloc id slot failed. num:[%d] [0x%04X %s:%d]",
                     static_cast<int>(snapshot.listing.taken.size()), KIVO_ERROR_RECORD);
        return -1;
    }
    const bool named = task->szName[0] == '\0';
    if (named) std::snprintf(task->szName, sizeof task->szName, "Task %ld", static_cast<long>(id));
    task->id = id;
    if (WriteTask(snapshot, task) < 0) {
        // Nothing was stored: the task stays new, so saving it again creates it.
        task->id = KIVO_SCHED_TASK_NEW_ID;
        if (named) task->szName[0] = '\0';
        return -1;
    }
    return 0;
}

int ScheduleSet(KIVO_SCHED_TASK* task) {
    Snapshot snapshot;
    if (!TakeSnapshot(snapshot, std::time(nullptr))) return ListFailed(), -1;
    return WriteTask(snapshot, task);
}

int ScheduleRemove(std::int32_t id) {
    Snapshot snapshot;
    if (!TakeSnapshot(snapshot, std::time(nullptr))) return ListFailed(), -1;
    bool found = false;
    const std::string newStore = snapshot.store->WithoutSection(IdText(id).c_str(), found);
    if (!found) return 0;
    return CommitChange(snapshot, id, newStore, {}) < 0 ? -1 : 1;
}

int ScheduleGetDefault(KIVO_SCHED_TASK* task) {
    Snapshot snapshot;
    if (!TakeSnapshot(snapshot, std::time(nullptr))) return ListFailed(), -1;
    const std::int32_t next = AllocateTaskId(snapshot.listing.taken);
    const std::string name = "Task " + std::to_string(next);
    TaskValues values{};
    const std::pair<const char*, std::string_view> defaults[] = {
        {"id", "-1"},        {"name", name},       {"run hour", "0"},  {"run min", "0"},
        {"start year", "0"}, {"start month", "0"}, {"start day", "0"}, {"app", ""},
        {"app name", ""},    {"action", ""},       {"cmd", ""},        {"state", "enabled"},
        {"type", "daily"},
    };
    for (const auto& [key, value] : defaults) {
        values[static_cast<size_t>(TaskParamIndex(key))] = value;
    }
    if (TaskFromValues(values, task, TaskFill::kAll, CommandText::kPlain) < 0) return -1;
    task->szNextTriggerTime[0] = '\0';
    return 0;
}

int ScheduleGetById(std::int32_t id, KIVO_SCHED_TASK* task) {
    task->state = KIVO_SCHED_TASK_NOT_EXISTED;
    task->backend = KIVO_SCHED_BACKEND_SCHEDULE;
    std::string content;
    if (!ReadStore(content)) return -1;
    return TaskFromStoreText(std::move(content), id, KIVO_SCHED_BACKEND_SCHEDULE, task);
}

int ScheduleList(KIVO_SCHED_TASK** head) {
    if (head == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    *head = nullptr;
    std::string content;
    if (!ReadStore(content)) return -1;
    const SectionText store(std::move(content));
    KIVO_SCHED_TASK* scratch = ScratchTask();
    if (scratch == nullptr) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    NextTriggerClock clock(std::time(nullptr));
    KIVO_SCHED_TASK** tail = head;
    int count = 0;
    bool failed = false;
    ForEachStoredTask(store, scratch, TaskFill::kAll, clock,
                      [&](std::string_view name, const KIVO_SCHED_TASK& task) {
                          if (failed) return;
                          auto* copy = static_cast<KIVO_SCHED_TASK*>(std::malloc(sizeof task));
                          if (copy == nullptr) {
                              const std::string key(name);
                              KIVO_ERROR(ERR_OUT_OF_MEMORY);
                              KIVO_LOG_ERR("%s:%d malloc KIVO_SCHED_TASK failed. key:[%s]",
                                           key.c_str());
                              failed = true;
                              return;
                          }
                          std::memcpy(copy, &task, sizeof task);
                          copy->next = nullptr;
                          *tail = copy;
                          tail = &copy->next;
                          ++count;
                      });
    if (failed) {
        FreeTaskList(*head);
        *head = nullptr;
        return -1;
    }
    return count;
}

int ScheduleRun(const KIVO_SCHED_TASK* task, char* comment, int cbComment) {
    auto note = [&](int value) {
        if (comment != nullptr && cbComment > 0) {
            std::snprintf(comment, static_cast<size_t>(cbComment), "%d", value);
        }
    };
    if (task == nullptr || access(kShell, X_OK) != 0) return KIVO_SCHED_RUN_NOT_STARTED;
    const char* const argv[] = {"sh", "-c", task->szCmd, nullptr};
    const ChildOutcome outcome = RunToEnd(kShell, argv, ChildSetup{});
    if (!outcome.started || !outcome.waited) return KIVO_SCHED_RUN_NOT_STARTED;
    if (WIFSIGNALED(outcome.status)) {
        note(WTERMSIG(outcome.status));
        return KIVO_SCHED_RUN_KILLED;
    }
    const int status = WEXITSTATUS(outcome.status);
    if (status == 0) return KIVO_SCHED_RUN_DONE;
    note(status);
    return KIVO_SCHED_RUN_FAILED;
}

// The operations as the registry calls them: nothing thrown inside gets out.
constexpr KIVO_SCHED_BACKEND kScheduleBackend = {
    KIVO_SCHED_BACKEND_SCHEDULE,
    "kivoschedule",
    [] { return AtApiBoundary(-1, [] { return ScheduleSync(); }); },
    [](KIVO_SCHED_TASK* task) { return AtApiBoundary(-1, [&] { return ScheduleCreate(task); }); },
    [](KIVO_SCHED_TASK* task) { return AtApiBoundary(-1, [&] { return ScheduleSet(task); }); },
    [](std::int32_t id) { return AtApiBoundary(-1, [&] { return ScheduleRemove(id); }); },
    [](KIVO_SCHED_TASK* task) {
        return AtApiBoundary(-1, [&] { return ScheduleGetDefault(task); });
    },
    nullptr,
    [](std::int32_t id, KIVO_SCHED_TASK* task) {
        return AtApiBoundary(-1, [&] { return ScheduleGetById(id, task); });
    },
    [](const KIVO_SCHED_TASK* task, char* comment, int cbComment) {
        return AtApiBoundary(static_cast<int>(KIVO_SCHED_RUN_NOT_STARTED),
                             [&] { return ScheduleRun(task, comment, cbComment); });
    },
    [](KIVO_SCHED_TASK** head) { return AtApiBoundary(-1, [&] { return ScheduleList(head); }); },
};

}  // namespace

const KIVO_SCHED_BACKEND& ScheduleBackend() {
    return kScheduleBackend;
}

int ComposeCronLine(const KIVO_SCHED_TASK& task, std::string& line) {
    const std::uint32_t lastHour = std::max(task.lastWorkHour, task.runHour);
    if (task.runMin > kLastMinute || task.runHour > kLastHour || task.repeatHour > kLastHour ||
        (task.repeatHour != 0 && lastHour > kLastHour)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const bool startDayValid = task.startDay >= 1 && task.startDay <= kLastDay;
    const bool startMonthValid = task.startMonth >= 1 && task.startMonth <= kLastMonth;
    std::string built;
    built.reserve(96);
    auto number = [&](std::int64_t value) {
        char digits[24];
        built.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    auto text = [&](std::string_view piece) { built.append(piece); };
    number(task.runMin);
    text("\t");
    number(task.runHour);
    if (task.repeatHour != 0) {
        for (std::uint32_t hour = task.runHour + task.repeatHour; hour <= lastHour;
             hour += task.repeatHour) {
            text(",");
            number(hour);
        }
    }
    text("\t");
    switch (task.type) {
        case KIVO_SCHED_TASK_ONCE:
        case KIVO_SCHED_TASK_YEARLY:
            if (!startDayValid || !startMonthValid) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
            number(task.startDay);
            text("\t");
            number(task.startMonth);
            text("\t*");
            break;
        case KIVO_SCHED_TASK_MONTHLY:
            if (!startDayValid) return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
            number(task.startDay);
            text("\t*\t*");
            break;
        case KIVO_SCHED_TASK_WEEKLY: {
            text("*\t*\t");
            const size_t weekdays = built.size();
            const size_t length = strnlen(task.szWeek, sizeof task.szWeek);
            for (int day = 0; day < kDaysPerWeek; ++day) {
                if (static_cast<size_t>(day) >= length || task.szWeek[day] == '0') continue;
                if (built.size() != weekdays) text(",");
                number(day);
            }
            if (built.size() == weekdays) return 0;
            break;
        }
        case KIVO_SCHED_TASK_DAILY:
        default:
            text("*\t*\t*");
            break;
    }
    text("\troot\t");
    text(kTaskRunnerPath);
    text(" --run id=");
    number(task.id);
    line = std::move(built);
    return 1;
}

std::int32_t AllocateTaskId(const std::vector<std::int32_t>& taken) {
    // The smallest free id from 1 on. Of n taken ids one of 1 to n + 1 is always free, so only
    // those are marked: one pass, no sort.
    std::vector<bool> used(taken.size() + 2, false);
    for (const std::int32_t id : taken) {
        if (id >= 1 && static_cast<size_t>(id) < used.size()) used[static_cast<size_t>(id)] = true;
    }
    return static_cast<std::int32_t>(std::find(used.begin() + 1, used.end(), false) - used.begin());
}

int TaskFromStoreText(std::string content, std::int32_t id, std::int32_t backend,
                      KIVO_SCHED_TASK* task) {
    const SectionText store(std::move(content));
    const SectionText::Section* section = store.Find(IdText(id).c_str());
    if (section == nullptr) return 0;
    TaskValues values{};
    store.ForEachPair(*section, [&](std::string_view key, std::string_view value) {
        const int row = TaskParamIndex(key);
        if (row >= 0) values[static_cast<size_t>(row)] = value;
    });
    if (TaskFromValues(values, task, TaskFill::kAll, CommandText::kBase64) < 0) {
        KIVO_LOG_ERR("%s:%d Init task from hash failed. [0x%04X %s:%d]", KIVO_ERROR_RECORD);
        return -1;
    }
    task->backend = backend;
    NextTriggerClock clock(std::time(nullptr));
    if (clock.Compute(*task, task->szNextTriggerTime, sizeof task->szNextTriggerTime) < 0) {
        KIVO_LOG_ERR("%s:%d Failed to obtain next trigger time. id:[%ld]. [0x%04X %s:%d]",
                     static_cast<long>(id), KIVO_ERROR_RECORD);
        return -1;
    }
    return 1;
}

int ReadTaskStoreFile(const char* szPath, std::string& content) {
    struct stat status {};
    const Fd fd = OpenSchedulerFile(szPath, LinkPolicy::kRefuse, false, status);
    if (!fd) return errno == ENOENT ? 0 : -1;
    if (status.st_uid != geteuid()) {
        KIVO_ERROR(ERR_OPEN_FAILED);
        KIVO_LOG_ERR("%s:%d Refused [%s]: %s", szPath, "another user owns it");
        return -1;
    }
    return ReadRest(fd, status, szPath, content) ? 1 : -1;
}

}  // namespace kivo
