// One save of a new task in the simulated appliance, killed at every system call it makes
// (strace injection): the persistent store, the working copy and /etc/crontab are each exactly
// as before or exactly as after, and a temporary file left behind is removed by the next save.
// And a save after an allocation in the same process: what it lists is the store as it is at the
// save, also when another program changed it after the allocation listed it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "task_fixtures.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::RunResult;
using kivo::test::kCrontabHeader;
using kivo::test::StoredTask;
using kivo::test::TaskCronLine;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr char kDriver[] = "/usr/bin/task_save_driver";
constexpr char kStrace[] = "/usr/bin/strace";
constexpr const char* kFiles[] = {"/usr/kivo/etc/scheduled_tasks", "/tmp/scheduled_tasks",
                                  "/etc/crontab"};

struct Files {
    std::map<std::string, std::string> content;
    bool operator==(const Files&) const = default;
};

Files Read(Appliance& appliance) {
    Files files;
    for (const char* path : kFiles) {
        files.content[path] = appliance.Exists(path) ? appliance.ReadFile(path) : "<none>";
    }
    return files;
}

void Restore(Appliance& appliance, const Files& files) {
    for (const auto& [path, content] : files.content) {
        if (content == "<none>") {
            if (appliance.Exists(path)) appliance.Remove(path);
        } else {
            appliance.WriteFile(path, content, 0644);
        }
    }
}

// Names beside the three files that a replacement left: "<file>.tmp.<pid>".
std::vector<std::string> Temporaries(Appliance& appliance) {
    const RunResult found = appliance.Shell(
        "ls -a /usr/kivo/etc /tmp /etc | grep -E '^(scheduled_tasks|crontab)\\.' || true");
    std::vector<std::string> names;
    std::istringstream lines(found.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

ApplianceOptions StoreOfTwoTasks() {
    ApplianceOptions options;
    options.volumes = {};
    options.programs[kDriver] = KIVO_TASK_SAVE_DRIVER;
    options.programs[kStrace] = kStrace;
    const std::string store = StoredTask(1) + StoredTask(2, "disabled");
    options.files[kFiles[0]] = store;
    options.files[kFiles[1]] = store;
    options.files[kFiles[2]] = kCrontabHeader + "0\t4\t*\t*\t*\troot\t/usr/bin/logrotate\n" +
                               TaskCronLine("0\t1\t*\t*\t*", 1);
    return options;
}

// A sanitizer build's leak check cannot run under a tracer.
kivo::sim::RunOptions Traced() {
    kivo::sim::RunOptions options;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return options;
}

// The invocations, per system call, that one save makes: after how many calls of that name
// before it the save's own begin, and how many it makes.
struct SaveCalls {
    std::map<std::string, int> before;
    std::map<std::string, int> during;
};

SaveCalls CountSaveCalls(const std::string& trace) {
    SaveCalls calls;
    std::istringstream lines(trace);
    enum { kBefore, kDuring, kAfter } phase = kBefore;
    for (std::string line; std::getline(lines, line);) {
        const size_t open = line.find('(');
        if (open == std::string::npos || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) {
            continue;
        }
        const std::string name = line.substr(0, open);
        if (line.find("\"save-end\"") != std::string::npos) phase = kAfter;
        if (phase == kBefore) ++calls.before[name];
        if (phase == kDuring) ++calls.during[name];
        if (line.find("\"save-begin\"") != std::string::npos) phase = kDuring;
    }
    return calls;
}

TEST(TaskSaveCrash, KilledAtAnyCallEachFileIsOldOrNewAndTheNextSaveClearsWhatWasLeft) {
    if (!std::filesystem::exists(kStrace)) GTEST_SKIP() << "needs strace";
    Appliance appliance(StoreOfTwoTasks());
    const Files before = Read(appliance);

    const RunResult counted =
        appliance.Run({kStrace, "-qq", "-o", "/tmp/trace.txt", kDriver}, Traced());
    ASSERT_EQ(counted.status, 0) << counted.Describe();
    EXPECT_EQ(counted.out, "0 3\n");
    const Files after = Read(appliance);
    EXPECT_THAT(after.content.at("/usr/kivo/etc/scheduled_tasks"),
                HasSubstr(StoredTask(1) + StoredTask(2, "disabled") + "[3]\n"));
    EXPECT_EQ(after.content.at("/etc/crontab"),
              kCrontabHeader + "0\t4\t*\t*\t*\troot\t/usr/bin/logrotate\n" +
                  TaskCronLine("0\t1\t*\t*\t*", 1) + TaskCronLine("5\t2,8,14,20\t*\t*\t1,3,5", 3));
    const SaveCalls calls = CountSaveCalls(appliance.ReadFile("/tmp/trace.txt"));
    int total = 0;
    for (const auto& [name, count] : calls.during) total += count;
    ASSERT_GT(total, 20) << appliance.ReadFile("/tmp/trace.txt");

    int endedBefore = 0;
    int endedAfter = 0;
    int leftTemporaries = 0;
    for (const auto& [name, count] : calls.during) {
        const int first = calls.before.count(name) != 0 ? calls.before.at(name) + 1 : 1;
        for (int n = first; n < first + count; ++n) {
            SCOPED_TRACE(name + " #" + std::to_string(n));
            Restore(appliance, before);
            const RunResult killed = appliance.Run(
                {kStrace, "-qq", "-o", "/dev/null", "-e",
                 "inject=" + name + ":signal=SIGKILL:when=" + std::to_string(n), kDriver},
                Traced());
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.Describe();

            const Files found = Read(appliance);
            int asAfter = 0;
            for (const char* path : kFiles) {
                const std::string& content = found.content.at(path);
                EXPECT_TRUE(content == before.content.at(path) || content == after.content.at(path))
                    << path << " is neither old nor new:\n"
                    << content;
                asAfter += content == after.content.at(path) ? 1 : 0;
            }
            if (asAfter == 0) ++endedBefore;
            if (asAfter == 3) ++endedAfter;

            const std::vector<std::string> left = Temporaries(appliance);
            if (left.empty()) continue;
            ++leftTemporaries;
            // Only the name a replacement gets right before its rename can stay behind.
            EXPECT_EQ(left.size(), 1u);
            EXPECT_THAT(left.front(), MatchesRegex("(scheduled_tasks|crontab)\\.tmp\\.[0-9]+"))
                << left.front();
            const RunResult next = appliance.Run({kDriver});
            EXPECT_EQ(next.status, 0) << next.Describe();
            EXPECT_THAT(Temporaries(appliance), IsEmpty());
        }
    }
    EXPECT_GT(endedBefore, 0);
    EXPECT_GT(endedAfter, 0);
    std::printf("kill points: %d, all files old %d, all new %d, a temporary left %d\n", total,
                endedBefore, endedAfter, leftTemporaries);
}

TEST(TaskSaveCrash, WithoutACrontabASaveFailsBeforeWritingAnything) {
    Appliance appliance(StoreOfTwoTasks());
    appliance.Remove("/etc/crontab");
    const Files before = Read(appliance);
    const RunResult saved = appliance.Run({kDriver});
    EXPECT_EQ(saved.status, 1) << saved.Describe();
    EXPECT_EQ(saved.out, "-1 -1\n");
    EXPECT_TRUE(Read(appliance) == before);
    std::vector<std::string> logged;
    for (const auto& line : appliance.LogLines()) logged.push_back(line.text);
    EXPECT_THAT(logged, ::testing::Contains(HasSubstr("Cannot open [/etc/crontab]")));
    EXPECT_THAT(logged, ::testing::Contains(HasSubstr("sync crontab failed.")));
    EXPECT_THAT(logged, ::testing::Contains(HasSubstr("Add task failed.")));
    EXPECT_THAT(Temporaries(appliance), IsEmpty());
}

// The allocation lists the store; the save lists it again only when its text changed meanwhile.
// A save that went by the allocation's listing would give the new task an id another program has
// just taken (and overwrite that task) and leave that program's tasks out of the crontab.
TEST(TaskSaveAfterAllocation, ListsTheStoreAsItIsAtTheSave) {
    const std::string header = kCrontabHeader + "0\t4\t*\t*\t*\troot\t/usr/bin/logrotate\n";
    const std::string changed = StoredTask(1) + StoredTask(2) + StoredTask(3);
    const struct {
        const char* name;
        std::vector<std::string> argv;
        std::string out;
        std::string storeStart;  // the store afterwards starts with this, then the new task
        std::string crontab;
    } cases[] = {
        {"unchanged",
         {kDriver},
         "0 3\n",
         StoredTask(1) + StoredTask(2, "disabled") + "[3]\n",
         header + TaskCronLine("0\t1\t*\t*\t*", 1) + TaskCronLine("5\t2,8,14,20\t*\t*\t1,3,5", 3)},
        {"changed by another program",
         {kDriver, "--replace-store-with", "/tmp/next_store"},
         "0 4\n",
         changed + "[4]\n",
         header + TaskCronLine("0\t1\t*\t*\t*", 1) + TaskCronLine("0\t2\t*\t*\t*", 2) +
             TaskCronLine("0\t3\t*\t*\t*", 3) + TaskCronLine("5\t2,8,14,20\t*\t*\t1,3,5", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Appliance appliance(StoreOfTwoTasks());
        appliance.WriteFile("/tmp/next_store", changed, 0644);
        const RunResult saved = appliance.Run(c.argv);
        ASSERT_EQ(saved.status, 0) << saved.Describe();
        EXPECT_EQ(saved.out, c.out);
        const Files after = Read(appliance);
        EXPECT_THAT(after.content.at("/tmp/scheduled_tasks"), ::testing::StartsWith(c.storeStart));
        EXPECT_EQ(after.content.at("/usr/kivo/etc/scheduled_tasks"),
                  after.content.at("/tmp/scheduled_tasks"));
        EXPECT_EQ(after.content.at("/etc/crontab"), c.crontab);
    }
}

// A store with a task that cannot be read is listed anew at every read, so each listing logs the
// task it leaves out, as it would without the allocation before it.
TEST(TaskSaveAfterAllocation, AStoreWithATaskLeftOutIsListedAtEveryRead) {
    ApplianceOptions options = StoreOfTwoTasks();
    const std::string broken = "[7]\nid=7\nname=broken\nstate=enabled\n";  // no run time
    options.files[kFiles[1]] = StoredTask(1) + StoredTask(2, "disabled") + broken;
    Appliance appliance(options);
    const RunResult saved = appliance.Run({kDriver});
    ASSERT_EQ(saved.status, 0) << saved.Describe();
    EXPECT_EQ(saved.out, "0 3\n");
    // The allocation's listing and the save's.
    EXPECT_THAT(appliance.LogMatching("Init task from hash failed."), ::testing::SizeIs(2));
}

}  // namespace
