// What other processes on the appliance can do to an update: start a second updater beside it,
// or plant links and FIFOs at its status file names in /tmp. The shipped updater runs whole
// default-mode updates in the simulated appliance (flash, disk, volume, system log).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/appliance.h"
#include "sim/package_builder.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::Board;
using kivo::sim::FisEntry;
using kivo::sim::RunResult;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

constexpr char kPackageDir[] = "/volume1/upd@te";
constexpr char kRefusal[] = "another update is running (/var/run/kivoupdate.lock is locked)";
constexpr char kRunningMessage[] =
    "extramsg=\"Another update is in progress. Please wait until it has finished.\"\n";

#define SKIP_WITHOUT_REAL_ROOT() \
    if (!kivo::sim::HaveRealRoot()) GTEST_SKIP() << "needs real root: a loop device for the disk"

// Partition name -> device on the normal board.
const std::map<std::string, std::string> kDevices = {
    {"RedBoot", "mtd0"}, {"zImage", "mtd1"},  {"rd.gz", "mtd2"},          {"AllLib.tgz", "mtd3"},
    {"vendor", "mtd4"},  {"kivocfg", "mtd5"}, {"RedBoot config", "mtd6"},
};

// An appliance with build 1000 installed and the package of build 1001 in /volume1/upd@te.
struct Installed {
    Appliance appliance;
    kivo::sim::PackageSpec package;
    Bytes imageBefore;
    std::vector<FisEntry> fisBefore;

    explicit Installed(const std::optional<std::string>& ubootScript = std::nullopt)
        : appliance(Options()),
          package(kivo::sim::PackageOf(kivo::sim::StandardRelease(Board::Normal, 1001))) {
        package.ubootScript = ubootScript;
        kivo::sim::BuildPackage(appliance, kPackageDir, package);
        imageBefore = appliance.Flash().Image();
        fisBefore = appliance.Flash().FisTable();
    }

    static ApplianceOptions Options() {
        ApplianceOptions options;
        kivo::sim::Install(options, kivo::sim::StandardRelease(Board::Normal, 1000));
        options.disk = kivo::sim::StandardDisk();
        return options;
    }

    [[nodiscard]] const FisEntry& Before(const std::string& name) const {
        return *std::find_if(fisBefore.begin(), fisBefore.end(),
                             [&](const FisEntry& e) { return e.name == name; });
    }

    // The flash holds exactly the old release: every byte and every directory record.
    void ExpectExactlyOld() {
        EXPECT_TRUE(appliance.Flash().Image() == imageBefore) << appliance.Flash().Map();
        ExpectDirectory([](const std::string&) { return std::optional<std::size_t>(); });
    }

    // The flash holds exactly the new release: every partition the package has an image for
    // holds it, followed by erased bytes, with its data length in the directory; every other
    // partition and record is as it was.
    void ExpectExactlyNew() {
        const auto newLength = [this](const std::string& name) -> std::optional<std::size_t> {
            const auto image = package.images.find(kivo::sim::ImageFileName(Board::Normal, name));
            if (image == package.images.end() || name == "RedBoot") return std::nullopt;
            return image->second.size();
        };
        auto& flash = appliance.Flash();
        for (const auto& [name, device] : kDevices) {
            SCOPED_TRACE(name);
            const auto length = newLength(name);
            Bytes expected;
            if (length) {
                expected = package.images.at(kivo::sim::ImageFileName(Board::Normal, name));
                expected.resize(Before(name).size, 0xFF);
            } else {
                const std::size_t offset = Before(name).flashBase - fisBefore.front().flashBase;
                expected.assign(
                    imageBefore.begin() + static_cast<std::ptrdiff_t>(offset),
                    imageBefore.begin() + static_cast<std::ptrdiff_t>(offset + Before(name).size));
            }
            EXPECT_TRUE(flash.Contents(device) == expected);
        }
        ExpectDirectory(newLength);
    }

    void ExpectDirectory(
        const std::function<std::optional<std::size_t>(const std::string&)>& newLength) {
        const auto fis = appliance.Flash().FisTable();
        ASSERT_EQ(fis.size(), fisBefore.size());
        for (std::size_t i = 0; i < fis.size(); ++i) {
            SCOPED_TRACE(fis[i].name);
            const auto length = newLength(fis[i].name);
            EXPECT_EQ(fis[i].name, fisBefore[i].name);
            EXPECT_EQ(fis[i].flashBase, fisBefore[i].flashBase);
            EXPECT_EQ(fis[i].size, fisBefore[i].size);
            EXPECT_EQ(fis[i].dataLength, length ? *length : fisBefore[i].dataLength);
        }
    }

    kivo::sim::PendingRun StartUpdate() {
        kivo::sim::RunOptions options;
        options.timeout = 120s;
        return appliance.Start({std::string(kPackageDir) + "/updater"}, options);
    }
};

// The progress record up to its second colon, "" when there is none yet.
std::string Progress(Appliance& appliance) {
    if (!appliance.Exists("/tmp/update.progress")) return "";
    std::string record = appliance.ReadFile("/tmp/update.progress");
    const auto first = record.find(':');
    const auto second = first == std::string::npos ? first : record.find(':', first + 1);
    return second == std::string::npos ? "" : record.substr(0, second + 1);
}

// ---------------------------------------------------------------------------------------------
// One update at a time.

// While an update waits in its boot loader script (stage P), a second update, a flash-only run,
// a configuration upgrade and a disk check wait for the lock a while and then refuse with 41.
// None of them writes a progress record, an update log line or the flash; the running update
// then finishes as if alone.
TEST(OneUpdateAtATime, RunsThatChangeTheApplianceRefuseWhileAnUpdateRuns) {
    SKIP_WITHOUT_REAL_ROOT();
    Installed installed(
        "touch /tmp/hook.waiting\n"
        "while [ ! -e /tmp/hook.go ]; do sleep 0.05; done\n");
    Appliance& appliance = installed.appliance;
    const auto first = installed.StartUpdate();
    const auto waitingSince = std::chrono::steady_clock::now();
    while (!appliance.Exists("/tmp/hook.waiting")) {
        ASSERT_FALSE(appliance.TryWait(first)) << "the update ended before its hook";
        ASSERT_LT(std::chrono::steady_clock::now() - waitingSince, 60s);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(Progress(appliance), "P:0:");
    const std::string progressBefore = appliance.ReadFile("/tmp/update.progress");
    const std::string updateLogBefore = appliance.ReadFile("/var/log/kivoupdate.log");
    struct stat progressStatus {};
    ASSERT_EQ(stat(appliance.HostPath("/tmp/update.progress").c_str(), &progressStatus), 0);

    const std::vector<std::vector<std::string>> refused = {
        {std::string(kPackageDir) + "/updater"},
        {std::string(kPackageDir) + "/updater", "-r", "/volume1"},
        {std::string(kPackageDir) + "/updater", "-g"},
        {std::string(kPackageDir) + "/updater", "-c", "before_service_start", "-p",
         "/etc.defaults/VERSION"},
        {std::string(kPackageDir) + "/updater", "-d", "/volume1"},
    };
    for (const auto& argv : refused) {
        SCOPED_TRACE(testing::PrintToString(argv));
        const std::size_t refusalsBefore = appliance.LogMatching(kRefusal).size();
        appliance.Remove("/tmp/update.message");
        const RunResult second = appliance.Run(argv);
        EXPECT_EQ(second.status, 41) << second.Describe();
        EXPECT_THAT(appliance.LogMatching(kRefusal), SizeIs(refusalsBefore + 1));
        EXPECT_EQ(appliance.ReadFile("/tmp/update.message"), kRunningMessage);
        EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), progressBefore);
        struct stat status {};
        ASSERT_EQ(stat(appliance.HostPath("/tmp/update.progress").c_str(), &status), 0);
        EXPECT_EQ(status.st_ino, progressStatus.st_ino);
        EXPECT_EQ(status.st_mtim.tv_sec, progressStatus.st_mtim.tv_sec);
        EXPECT_EQ(status.st_mtim.tv_nsec, progressStatus.st_mtim.tv_nsec);
        EXPECT_EQ(appliance.ReadFile("/var/log/kivoupdate.log"), updateLogBefore);
        EXPECT_TRUE(appliance.Flash().Image() == installed.imageBefore);
    }
    // A help or option-error run is answered, and leaves the running update's records alone.
    const struct {
        const char* option;
        int status;
    } bystanders[] = {{"-h", 0}, {"-z", 255}};
    for (const auto& bystander : bystanders) {
        SCOPED_TRACE(bystander.option);
        const RunResult run =
            appliance.Run({std::string(kPackageDir) + "/updater", bystander.option});
        EXPECT_EQ(run.status, bystander.status) << run.Describe();
        EXPECT_EQ(appliance.ReadFile("/tmp/update.progress"), progressBefore);
        EXPECT_EQ(appliance.ReadFile("/var/log/kivoupdate.log"), updateLogBefore);
    }
    // Nothing of the refused runs reached the flash or the migration.
    EXPECT_THAT(appliance.LogMatching("Original version number before upgrade"), IsEmpty());
    for (const auto& window : appliance.Flash().Status().windows) {
        EXPECT_EQ(window.erases, 0u) << window.device;
    }

    appliance.WriteFile("/tmp/hook.go", "");
    const RunResult result = appliance.Wait(first);
    ASSERT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(Progress(appliance), "R:0:");
    installed.ExpectExactlyNew();
    EXPECT_THAT(appliance.LogMatching("Congratulation"), SizeIs(1));

    // The lock went with the update: the next run gets it (an event without steps: nothing to do).
    const RunResult again = appliance.Run({std::string(kPackageDir) + "/updater", "-c",
                                           "before_scemd_start", "-p", "/etc.defaults/VERSION"});
    EXPECT_EQ(again.status, 0) << again.Describe();
}

// Where the second update starts relative to the first: at once, or once the first has reached
// a progress record (stage letter, then value) or logged a line.
struct Trigger {
    const char* name;
    char stage = 'A';
    int value = -1000;          // at or past this record; -1000 with stage A: at once
    const char* log = nullptr;  // or once this line fragment has been logged
};

bool Reached(Appliance& appliance, const Trigger& trigger) {
    if (trigger.log != nullptr) return !appliance.LogMatching(trigger.log).empty();
    if (trigger.stage == 'A' && trigger.value == -1000) return true;
    const std::string record = Progress(appliance);
    if (record.size() < 3) return false;
    static const std::string kOrder = "APCR";
    const auto stage = kOrder.find(record[0]);
    const auto wanted = kOrder.find(trigger.stage);
    if (stage != wanted) return stage != std::string::npos && stage > wanted;
    return std::stoi(record.substr(2)) >= trigger.value;
}

// The boot loader script of the race's package: it lets the update that runs it first through
// and holds back the one after it until the test says go, so the test can look at what the first
// left before the second touches the flash.
constexpr char kHoldBackTheSecond[] =
    "if mkdir /tmp/hook.first 2>/dev/null; then exit 0; fi\n"
    "touch /tmp/hook.second\n"
    "while [ ! -e /tmp/hook.go ]; do sleep 0.05; done\n";

struct RaceOutcome {
    RunResult winner;                  // the update that took the lock first
    std::optional<RunResult> refused;  // the other one, when it gave up waiting for the lock
    std::optional<kivo::sim::PendingRun> heldBack;  // or the other one, waiting in its script
};

// Starts a full update, then a second one when the trigger fires (or the first has ended), and
// returns once one of them has ended and the other has either ended too or is held back.
RaceOutcome Race(Installed& installed, const Trigger& trigger) {
    Appliance& appliance = installed.appliance;
    const auto first = installed.StartUpdate();
    std::optional<RunResult> firstDone;
    while (!firstDone && !Reached(appliance, trigger)) {
        firstDone = appliance.TryWait(first);
        std::this_thread::sleep_for(2ms);
    }
    const auto second = installed.StartUpdate();
    std::optional<RunResult> secondDone;
    const auto since = std::chrono::steady_clock::now();
    for (;;) {
        if (!firstDone) firstDone = appliance.TryWait(first);
        if (!secondDone) secondDone = appliance.TryWait(second);
        if ((firstDone && secondDone) ||
            ((firstDone || secondDone) && appliance.Exists("/tmp/hook.second"))) {
            break;
        }
        if (std::chrono::steady_clock::now() - since > 240s) {
            ADD_FAILURE() << "neither update ended";
            firstDone = appliance.Wait(first);
            secondDone = appliance.Wait(second);
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    RaceOutcome outcome;
    if (firstDone && secondDone) {
        const bool firstRefused = firstDone->status == 41;
        outcome.winner = firstRefused ? *secondDone : *firstDone;
        outcome.refused = firstRefused ? *firstDone : *secondDone;
    } else {
        outcome.winner = firstDone ? *firstDone : *secondDone;
        outcome.heldBack = firstDone ? second : first;
    }
    return outcome;
}

// Lines of the update log that start or end a run, in their order: S for "Start of the
// update...", E for the success or failure line.
std::string RunBoundaries(Appliance& appliance) {
    std::string order;
    const std::string log = appliance.ReadFile("/var/log/kivoupdate.log");
    std::size_t begin = 0;
    while (begin < log.size()) {
        const std::size_t end = std::min(log.find('\n', begin), log.size());
        const std::string_view line(log.data() + begin, end - begin);
        if (line.ends_with("\tStart of the update...")) order += 'S';
        if (line.find("Congratulation!!") != std::string_view::npos ||
            line.find("Failed to accomplish the update!") != std::string_view::npos) {
            order += 'E';
        }
        begin = end + 1;
    }
    return order;
}

// Two whole updates started on one appliance, the second at ten different moments of the first:
// never both at once. The one that gets the lock runs as if alone; the other waits for it and
// runs after it has ended, or refuses with 41 when it had to wait too long. Held back in its
// boot loader script, before any flash work, the second finds the flash exactly new, or, with a
// read-back that always differs (so the first update rolls back), exactly old; let go (with the
// fault gone), it updates the flash to exactly new.
TEST(OneUpdateAtATime, TwoConcurrentUpdatesLeaveTheFlashExactlyOldOrNew) {
    SKIP_WITHOUT_REAL_ROOT();
    // Ten moments for each outcome; each is reached while the first update still runs.
    const std::vector<Trigger> kUpToTheKernel = {
        {"at once"},
        {"during the analysis", 'A', 10},
        {"after the analysis", 'A', 100},
        {"during the backup", 'P', 30},
        {"late in the backup", 'P', 50},
        {"writing the kernel", 'P', 61},
    };
    std::vector<Trigger> kWhenItSucceeds = kUpToTheKernel;
    kWhenItSucceeds.insert(kWhenItSucceeds.end(), {{"writing the ramdisk", 'P', 75},
                                                   {"writing the library", 'P', 90},
                                                   {"staging", 'C', 0},
                                                   {"after staging the archive", 'C', 70}});
    std::vector<Trigger> kWhenVerifyFails = kUpToTheKernel;
    kWhenVerifyFails.insert(
        kWhenVerifyFails.end(),
        {{"writing the ramdisk", 'P', 76},
         {"second attempt on the ramdisk", 'A', 0, "Try to Erase MTD Partition(/dev/mtd2), [1/3]"},
         {"last attempt on the ramdisk", 'A', 0, "Try to Verify MTD Partition(/dev/mtd2), [2/3]"},
         {"rolling back", 'A', 0, "UPDTRollBack("}});
    for (const bool verifyFails : {false, true}) {
        int alone = 0;
        int after = 0;
        int refusals = 0;
        for (const auto& trigger : verifyFails ? kWhenVerifyFails : kWhenItSucceeds) {
            SCOPED_TRACE(std::string(verifyFails ? "verify fails, " : "") + trigger.name);
            Installed installed(kHoldBackTheSecond);
            Appliance& appliance = installed.appliance;
            // The backup reads the byte as it is; every later read of it sees one bit flipped.
            if (verifyFails) appliance.Flash().Control("flip mtd2 0x2001 3 nth=2 always");
            RaceOutcome outcome = Race(installed, trigger);
            const int expected = verifyFails ? 20 : 0;
            EXPECT_EQ(outcome.winner.status, expected) << outcome.winner.Describe();
            alone += outcome.winner.status == expected ? 1 : 0;
            if (verifyFails) {
                installed.ExpectExactlyOld();
            } else {
                installed.ExpectExactlyNew();
            }
            if (outcome.refused) {
                EXPECT_EQ(outcome.refused->status, 41) << outcome.refused->Describe();
                EXPECT_THAT(appliance.LogMatching(kRefusal), SizeIs(1));
                EXPECT_EQ(RunBoundaries(appliance), "SE");
                refusals += outcome.refused->status == 41 ? 1 : 0;
                continue;
            }
            ASSERT_TRUE(outcome.heldBack);
            // The first run had ended before the second wrote its first line.
            EXPECT_EQ(RunBoundaries(appliance), "SES");
            EXPECT_THAT(appliance.LogMatching(kRefusal), IsEmpty());
            appliance.Flash().Clear();
            appliance.WriteFile("/tmp/hook.go", "");
            const RunResult second = appliance.Wait(*outcome.heldBack);
            EXPECT_EQ(second.status, 0) << second.Describe();
            EXPECT_EQ(Progress(appliance), "R:0:");
            installed.ExpectExactlyNew();
            EXPECT_EQ(RunBoundaries(appliance), "SESE");
            EXPECT_FALSE(appliance.Exists(std::string(kPackageDir) + "/b@ckup"));
            after += second.status == 0 ? 1 : 0;
        }
        std::printf(
            "%s: %d of 10 updates ran as if alone; of the second updates %d ran after "
            "them, %d refused\n",
            verifyFails ? "verify fails" : "update succeeds", alone, after, refusals);
        EXPECT_EQ(alone, 10);
        EXPECT_EQ(after + refusals, 10);
    }
}

// ---------------------------------------------------------------------------------------------
// Status file names planted in /tmp by another user.

// A package the gate refuses with a hint for the user (installed 3.0, which must go to 4.0
// first), while /tmp/update.message is a FIFO and /tmp/update.progress a link to a file of the
// user. The refusal ends at once with its number, its hint and its final record; the user's file
// and the FIFO's other end see nothing.
TEST(HostileTmp, PlantedStatusFilesNeitherBlockNorLeak) {
    SKIP_WITHOUT_REAL_ROOT();
    ApplianceOptions options = Installed::Options();
    options.files["/etc.defaults/VERSION"] =
        "majorversion=\"3\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"1000\"\n";
    Appliance appliance(options);
    kivo::sim::BuildPackage(appliance, kPackageDir,
                            kivo::sim::PackageOf(kivo::sim::StandardRelease(Board::Normal, 1001)));
    appliance.MakeDirectories("/home/user");
    appliance.WriteFile("/home/user/notes", "the user's notes\n", 0600);
    ASSERT_EQ(appliance.Run({"/bin/mkfifo", "/tmp/update.message"}).status, 0);
    ASSERT_EQ(appliance.Run({"/bin/ln", "-s", "/home/user/notes", "/tmp/update.progress"}).status,
              0);

    kivo::sim::RunOptions run;
    run.timeout = 60s;
    const RunResult result = appliance.Run({std::string(kPackageDir) + "/updater"}, run);
    EXPECT_FALSE(result.timedOut) << result.Describe();
    EXPECT_EQ(result.status, 20) << result.Describe();
    EXPECT_EQ(appliance.ReadFile("/tmp/update.message"),
              "extramsg=\"Please upgrade to KOS 4.0 first.\"\n");
    EXPECT_EQ(Progress(appliance), "A:-20:");
    EXPECT_EQ(appliance.ReadFile("/home/user/notes"), "the user's notes\n");
    for (const char* name : {"/tmp/update.message", "/tmp/update.progress"}) {
        struct stat status {};
        ASSERT_EQ(lstat(appliance.HostPath(name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
        EXPECT_EQ(status.st_nlink, 1u) << name;
    }
    EXPECT_THAT(appliance.LogMatching("is not a regular file of its own, replaced"), SizeIs(2));
}

}  // namespace
