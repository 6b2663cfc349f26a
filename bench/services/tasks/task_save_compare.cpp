// Saving a new task into task stores of 10, 100 and 1,000 tasks, beside the bare file work the
// save stands for: the store written twice (to the persistent store and the working copy) and
// the crontab with its new line, each through a temporary file, fsync, rename and a sync of the
// directory, as every durable replacement must. Both run in turn, alternating which goes first, on
// the same files restored before every run; each size prints min/median/max of both and the ratio
// of the medians.
//
// Two kinds of save, one table each:
//   a store new to the process  every run's store text differs (a comment line names the run),
//                               so the save lists the store from its text;
//   after an allocation         the task is allocated first (untimed), which reads the store,
//                               as the configuration migration does before every save; the save
//                               then finds the store as the allocation listed it.
//
//   task_save_compare [--runs R] [--tmpfs] [--dir DIR]
//
// The store and the crontab have the appliance's fixed paths: the program enters a private mount
// namespace and a root of its own (so it needs root), made in DIR (default /var/tmp) on DIR's own
// file system, so syncs cost what they cost there; /tmp is a memory file system, as on the
// appliance. --tmpfs puts the whole root on a memory file system.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "services/tasks/task_params.h"
#include "services/tasks/task_scheduler.h"
#include "services/tasks/task_store.h"

namespace {

constexpr char kCrontab[] = "/etc/crontab";
constexpr char kCrontabHeader[] = "#minute\thour\tmday\tmonth\twday\twho\tcommand\n";
constexpr int kSizes[] = {10, 100, 1000};

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "task_save_compare: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void WriteWhole(const char* path, const std::string& content) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        close(fd) != 0) {
        Die(std::string("write ") + path);
    }
}

std::string ReadWhole(const char* path) {
    std::string content;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) Die(std::string("open ") + path);
    char buffer[64 * 1024];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
    close(fd);
    return content;
}

// A root of its own with the appliance's directories, entered with chroot in a private mount
// namespace, and left (and removed) at the end.
class BenchRoot {
  public:
    BenchRoot(const std::string& base, bool memory) {
        std::string pattern = base + "/kivo-task-bench-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp in " + base);
        dir_ = pattern;
        if (unshare(CLONE_NEWNS) != 0) Die("unshare (run as root)");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("private mounts");
        if (memory && mount("tmpfs", dir_.c_str(), "tmpfs", 0, "mode=0755") != 0) Die("tmpfs");
        for (const char* sub : {"/etc", "/tmp", "/usr/kivo/etc", "/var/run"}) {
            std::filesystem::create_directories(dir_ + sub);
        }
        if (mount("tmpfs", (dir_ + "/tmp").c_str(), "tmpfs", 0, "mode=1777") != 0)
            Die("tmpfs /tmp");
        oldRoot_ = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (oldRoot_ < 0 || chdir(dir_.c_str()) != 0 || chroot(".") != 0) Die("chroot");
    }
    ~BenchRoot() {
        (void)umount2("/tmp", MNT_DETACH);
        if (fchdir(oldRoot_) != 0 || chroot(".") != 0) return;
        close(oldRoot_);
        (void)umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    BenchRoot(const BenchRoot&) = delete;
    BenchRoot& operator=(const BenchRoot&) = delete;

  private:
    std::string dir_;
    int oldRoot_ = -1;
};

// A task as the migration makes them: a weekly backup task.
KIVO_SCHED_TASK* NewTask(int id) {
    auto* task = static_cast<KIVO_SCHED_TASK*>(std::calloc(1, sizeof(KIVO_SCHED_TASK)));
    task->id = id;
    task->backend = KIVO_SCHED_BACKEND_SCHEDULE;
    std::snprintf(task->szName, sizeof task->szName, "backup set %d", id);
    task->state = KIVO_SCHED_TASK_ENABLED;
    task->type = KIVO_SCHED_TASK_WEEKLY;
    std::strcpy(task->szWeek, "0101010");
    task->runHour = 2;
    task->runMin = 5;
    task->repeatHour = 6;
    task->lastWorkHour = 20;
    std::strcpy(task->szEditDialog, "KIVO.KDS.TaskScheduler.EditDialog");
    task->canRunAppSameTime = 1;
    task->canRunTaskSameTime = 1;
    task->listable = 1;
    std::strcpy(task->szApp, "KIVO.KDS.BackupApp.LocalBackup");
    std::strcpy(task->szAppName, "#backup:app_name#");
    std::strcpy(task->szAction, "#tree:leaf_usbbkp#");
    std::snprintf(task->szCmd, sizeof task->szCmd, "/usr/kivo/bin/kivolocalbkp -a \"set %d\"", id);
    return task;
}

struct Files {
    std::string store;
    std::string crontab;
    std::string newSection;  // what a save of the next task adds
    std::string newLine;
};

Files Prepare(int tasks) {
    Files files;
    files.crontab = std::string(kCrontabHeader) + "0\t4\t*\t*\t*\troot\t/usr/bin/logrotate\n";
    for (int id = 1; id <= tasks + 1; ++id) {
        KIVO_SCHED_TASK* task = NewTask(id);
        std::string line;
        (void)kivo::ComposeCronLine(*task, line);
        std::string& section = id <= tasks ? files.store : files.newSection;
        if (kivo::AppendTaskSection(section, *task) != 0) Die("compose a task");
        (id <= tasks ? files.crontab : files.newLine) += line + "\n";
        std::free(task);
    }
    return files;
}

// The files before a run; a store text of its own for every run when asked.
void Restore(const Files& files, int run = -1) {
    const std::string store =
        run < 0 ? files.store : "# run " + std::to_string(run) + "\n" + files.store;
    WriteWhole(kTaskStorePath, store);
    WriteWhole(kTaskWorkingCopyPath, store);
    WriteWhole(kCrontab, files.crontab);
    sync();
}

// One durable replacement: temporary file, fsync, rename, directory fsync.
void ReplaceDurably(const char* path, const std::string& content) {
    std::string name = std::string(path) + ".XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0 ||
        write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fsync(fd) != 0 || fchmod(fd, 0644) != 0 || close(fd) != 0 ||
        rename(name.c_str(), path) != 0) {
        Die(std::string("bare rewrite of ") + path);
    }
    const std::string directory = std::filesystem::path(path).parent_path();
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) Die("sync of " + directory);
}

// The bare work: both store files and the crontab, each replaced durably.
void Bare(const Files& files) {
    const std::string store = ReadWhole(kTaskWorkingCopyPath) + files.newSection;
    ReplaceDurably(kTaskStorePath, store);
    ReplaceDurably(kTaskWorkingCopyPath, store);
    ReplaceDurably(kCrontab, ReadWhole(kCrontab) + files.newLine);
}

double Milliseconds(std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

struct Spread {
    double min, median, max;
};

Spread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

enum class Kind { kNewStore, kAfterAllocation };

// One size of one kind: prints its line, returns the ratio of the medians.
double Measure(Kind kind, int tasks, int runs) {
    static int restored = 0;  // numbers the store texts of kNewStore
    const Files files = Prepare(tasks);
    Restore(files);
    KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
    if (task == nullptr) Die("allocate a task");
    KIVO_SCHED_TASK* model = NewTask(-1);
    std::vector<double> saves;
    std::vector<double> bares;
    for (int run = 0; run < runs; ++run) {
        for (int side = 0; side < 2; ++side) {
            const bool saveNow = (run + side) % 2 == 0;
            Restore(files, kind == Kind::kNewStore ? restored++ : -1);
            if (saveNow && kind == Kind::kAfterAllocation) {
                KIVO_SCHED_TASK* allocated = KIVOSchedTaskAlloc();
                if (allocated == nullptr) Die("allocate a task");
                KIVOSchedTaskFree(allocated);
            }
            const auto start = std::chrono::steady_clock::now();
            if (saveNow) {
                std::memcpy(task, model, sizeof *task);
                if (KIVOSchedTaskSave(task) != 0 || task->id != tasks + 1) Die("save");
            } else {
                Bare(files);
            }
            const double elapsed = Milliseconds(std::chrono::steady_clock::now() - start);
            (saveNow ? saves : bares).push_back(elapsed);
        }
    }
    std::free(model);
    KIVOSchedTaskFree(task);
    const Spread save = SpreadOf(saves);
    const Spread bare = SpreadOf(bares);
    const double ratio = save.median / bare.median;
    std::printf("%6d  %8.3f %8.3f %8.3f    %8.3f %8.3f %8.3f    %.2f\n", tasks, save.min,
                save.median, save.max, bare.min, bare.median, bare.max, ratio);
    return ratio;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    bool memory = false;
    std::string base = "/var/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--tmpfs") {
            memory = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            base = argv[++i];
        } else {
            std::fprintf(stderr, "usage: task_save_compare [--runs R] [--tmpfs] [--dir DIR]\n");
            return 2;
        }
    }
    BenchRoot root(base, memory);
    std::printf("store and crontab on %s, working copy on tmpfs, %d runs per size\n",
                memory ? "tmpfs" : base.c_str(), runs);
    for (const Kind kind : {Kind::kNewStore, Kind::kAfterAllocation}) {
        std::printf("\n%s\n",
                    kind == Kind::kNewStore ? "a store new to the process" : "after an allocation");
        std::printf("%6s  %28s  %28s  %s\n", "tasks", "save ms (min/median/max)",
                    "bare ms (min/median/max)", "ratio");
        double worst = 0;
        for (const int tasks : kSizes) worst = std::max(worst, Measure(kind, tasks, runs));
        std::printf("largest ratio of medians (save / bare): %.2f\n", worst);
    }
    return 0;
}
