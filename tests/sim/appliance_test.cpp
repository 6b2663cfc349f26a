// The sandbox: what programs see inside the appliance, what the host sees of it, and that
// nothing outlives it.
#include "sim/appliance.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "appliance_traces.h"
#include "common/appliance_kernel.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::LinkKind;
using kivo::sim::RunOptions;
using kivo::sim::RunResult;
using kivo::test::ApplianceMountsOnTheHost;
using kivo::test::Traces;
using namespace std::chrono_literals;

// Splits at line ends only. A final newline adds no extra entry, while an empty line in the middle
// is kept: "a\n\nb\n" gives three entries and an empty text gives none. The tests below count
// lines and pick them by index, so both points matter.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits at runs of white space, so no field is empty and the amount of white space between fields
// is lost. A test that cares about single blanks has to compare the whole line instead, as the
// sfdisk test does.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;) fields.push_back(field);
    return fields;
}

// Polls until the predicate holds or the time is up; returns the predicate's last answer.
template <typename Predicate>
bool Eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    // The deadline is fixed before the first call and taken from the steady clock, so a change of
    // the wall clock cannot shorten or stretch it. It limits the polling, not the predicate: a
    // call already running is waited for.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        // Asks once more after the deadline, so a condition that came true during the last sleep
        // still counts. The predicate therefore runs at least once even with a limit of zero, and
        // must tolerate being called repeatedly.
        if (std::chrono::steady_clock::now() > end) return predicate();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// This helper and the three after it each set one field and leave the others at their defaults, so
// a case table can name the one setting it is about. They start from fresh options and cannot be
// chained.
RunOptions WithInput(std::string input) {
    RunOptions options;
    options.input = std::move(input);
    return options;
}
RunOptions WithCwd(std::string cwd) {
    RunOptions options;
    options.cwd = std::move(cwd);
    return options;
}
RunOptions WithEnv(std::vector<std::string> env) {
    RunOptions options;
    options.env = std::move(env);
    return options;
}
RunOptions WithTimeout(std::chrono::milliseconds timeout) {
    RunOptions options;
    options.timeout = timeout;
    return options;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before an appliance is built. It expands to a bare if without braces and takes its semicolon
// from the caller; an else written after it would attach to that if.
#define SKIP_WITHOUT_REAL_ROOT()                         \
    if (!kivo::sim::HaveRealRoot())                      \
    GTEST_SKIP() << "needs real root: loop devices and " \
                    "device nodes"

// The cases share one appliance, so each run also shows that the failed, killed or timed-out run
// before it left the appliance usable. A death by signal is reported as 128 plus the signal
// number, 137 for signal 9, and a command that could not be started as 127 with the reason on
// standard error.
TEST(Appliance, RunReportsStatusOutputAndTimeouts) {
    Appliance appliance;
    const struct {
        const char* name;
        std::vector<std::string> argv;
        RunOptions options;
        int status;
        bool timedOut;
        std::string out;
        std::string errFragment;
    } cases[] = {
        {"exit status and both streams",
         {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
         {},
         3,
         false,
         "out\n",
         "err"},
        {"standard input",
         {"/bin/cat"},
         WithInput("line 1\nline 2\n"),
         0,
         false,
         "line 1\nline 2\n",
         ""},
        {"working directory",
         {"/bin/pwd"},
         WithCwd("/etc.defaults"),
         0,
         false,
         "/etc.defaults\n",
         ""},
        {"environment added and replaced",
         {"/bin/sh", "-c", "echo $A:$PATH"},
         WithEnv({"A=1", "PATH=/bin"}),
         0,
         false,
         "1:/bin\n",
         ""},
        {"killed by a signal", {"/bin/sh", "-c", "kill -9 $$"}, {}, 128 + 9, false, "", ""},
        {"missing program", {"/bin/absent"}, {}, 127, false, "", "cannot run /bin/absent"},
        {"missing working directory",
         {"/bin/true"},
         WithCwd("/absent"),
         127,
         false,
         "",
         "cannot enter /absent"},
        {"timeout kills the whole process group",
         {"/bin/sh", "-c", "sleep 30 & sleep 30; echo never"},
         WithTimeout(300ms),
         128 + 9,
         true,
         "",
         ""},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const RunResult result = appliance.Run(c.argv, c.options);
        EXPECT_EQ(result.status, c.status) << c.name << ": " << result.Describe();
        EXPECT_EQ(result.timedOut, c.timedOut) << c.name;
        EXPECT_EQ(result.out, c.out) << c.name;
        // An empty fragment is found at position 0 of any text, so the rows with "" make no
        // statement about standard error.
        EXPECT_NE(result.err.find(c.errFragment), std::string::npos)
            << c.name << ": " << result.err;
        // The limit lies well below the 30 seconds of the sleeps in the timeout row. A run that
        // waited for the background sleep, which inherits the shell's output, would exceed it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
    }
    // The timed-out command's background sleep went with it.
    EXPECT_EQ(appliance.Shell("/bin/ps -Iwww | /bin/grep -c '[s]leep 30'").out, "0\n");
}

// Two files serve as the handshake: the command reports through /tmp/progress and then loops until
// the host creates /tmp/go. The order of events is thus forced and does not depend on how fast
// either side is.
TEST(Appliance, StartReturnsAtOnceAndTheHostSeesFilesWhileTheCommandRuns) {
    Appliance appliance;
    const auto run = appliance.Start({"/bin/sh", "-c",
                                      "echo first > /tmp/progress; "
                                      "while [ ! -e /tmp/go ]; do usleep 10000; done; "
                                      "echo done"});
    // The shell creates the file before it writes the line: wait for the line.
    ASSERT_TRUE(Eventually([&] {
        // The existence check has to come first, because ReadFile throws for a missing file and
        // the exception would end the polling on its first round.
        return appliance.Exists("/tmp/progress") &&
               appliance.ReadFile("/tmp/progress") == "first\n";
    }));
    // No race here: the command cannot leave its loop before /tmp/go exists, and that file is
    // written only by the next statement.
    EXPECT_FALSE(appliance.TryWait(run).has_value());
    appliance.WriteFile("/tmp/go", "");
    const RunResult result = appliance.Wait(run);
    EXPECT_EQ(result.status, 0) << result.Describe();
    EXPECT_EQ(result.out, "done\n");
}

TEST(Appliance, AppliancesAliveAtTheSameTimeAreIndependent) {
    // Held by pointer so that it can be destroyed while the second is still alive; two plain
    // locals would end in the reverse order of their declaration. The second is built later, which
    // is the case where its processes could have inherited something from the first.
    auto first = std::make_unique<Appliance>();
    Appliance second;
    first->WriteFile("/tmp/mine", "first");
    EXPECT_FALSE(second.Exists("/tmp/mine"));
    ASSERT_EQ(second.Run({"/usr/sbin/crond"}).status, 0);
    EXPECT_FALSE(first->Exists("/var/run/crond.pid"));
    // The second appliance's processes hold nothing of the first: it ends at once.
    const auto started = std::chrono::steady_clock::now();
    // Ends the first appliance while the second has a daemon running. The time limit after it
    // catches a teardown that hangs on the other's processes, and the last check shows that the
    // second still works.
    first.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(second.Run({"/bin/cat", "/var/run/crond.pid"}).status, 0);
}

TEST(Appliance, HostFileAccessStaysInsideTheAppliance) {
    Appliance appliance;
    // The modes 0750 and 0600 are not what the usual umask of 022 would produce (0755 and 0644),
    // so the stat output below proves that the requested modes were really applied.
    appliance.MakeDirectories("/usr/kivo/etc/services.d", 0750);
    appliance.WriteFile("/usr/kivo/etc/services.d/a.sc", "[a]\n", 0600);
    EXPECT_EQ(appliance.Run({"/bin/cat", "/usr/kivo/etc/services.d/a.sc"}).out, "[a]\n");
    EXPECT_EQ(appliance
                  .Shell("stat -c %a /usr/kivo/etc/services.d "
                         "/usr/kivo/etc/services.d/a.sc")
                  .out,
              "750\n600\n");
    // An absolute link inside names an appliance file, not the host's file of that name.
    ASSERT_EQ(appliance.Run({"/bin/ln", "-s", "/etc.defaults/VERSION", "/tmp/link"}).status, 0);
    // ReadFile works from the host's side, where simply opening the link would follow its absolute
    // target from the host's root. Finding the build number shows that the target was looked up
    // below the appliance's root.
    EXPECT_NE(appliance.ReadFile("/tmp/link").find("buildnumber="), std::string::npos);
    EXPECT_TRUE(appliance.Exists("/tmp/link"));
    EXPECT_FALSE(appliance.Exists("/tmp/absent"));
    // The directory still holds a.sc, so this also requires Remove to delete a directory with its
    // contents.
    appliance.Remove("/usr/kivo/etc/services.d");
    EXPECT_FALSE(appliance.Exists("/usr/kivo/etc/services.d"));
    // A missing file is reported by an exception, not by an empty string, so callers can tell it
    // from an empty file. The cast only discards the unused result.
    EXPECT_THROW((void)appliance.ReadFile("/tmp/absent"), kivo::sim::SimError);
}

TEST(Appliance, HasTheAppliancesShellToolsAndSettings) {
    ApplianceOptions options;
    // Files given in the options are in place by the time the constructor returns; get_key_value
    // reads this one below and must strip the quotes, giving yes for supportraid="yes".
    options.files["/etc.defaults/kivoinfo.conf"] = "unique=\"kivo_test\"\nsupportraid=\"yes\"\n";
    Appliance appliance(options);
    for (const char* tool : {"/bin/sh", "/bin/dd", "/bin/cp", "/bin/mv", "/bin/rm", "/bin/mkdir",
                             "/bin/mount", "/bin/umount", "/bin/grep", "/bin/sed", "/bin/kill",
                             "/bin/cat", "/bin/busybox", "/usr/bin/diff", "/usr/bin/cksum",
                             "/sbin/sfdisk", "/bin/ps", "/bin/get_key_value", "/usr/sbin/crond"}) {
        // The test for the execute bit runs inside the appliance, so it judges the path as the
        // programs there see it, links included.
        EXPECT_EQ(appliance.Run({"/bin/sh", "-c", std::string("[ -x ") + tool + " ]"}).status, 0)
            << tool;
    }
    EXPECT_EQ(appliance.Run({"/bin/busybox", "find", "/etc.defaults", "-name", "VERSION"}).out,
              "/etc.defaults/VERSION\n");
    // The second number is the byte count: three letters and the newline that echo adds. The first
    // is the checksum over the same four bytes.
    EXPECT_EQ(appliance.Shell("echo abc | /usr/bin/cksum").out, "1112837078 4\n");
    EXPECT_EQ(appliance.Shell("/bin/get_key_value /etc.defaults/kivoinfo.conf supportraid").out,
              "yes\n");
    const RunResult hostname = appliance.Run({"/bin/hostname"});
    EXPECT_EQ(hostname.out, "KivoNAS\n");
    EXPECT_TRUE(appliance.Exists("/initrd"));
}

// The counterpart of the last check in the test before, where default options give an appliance
// with /initrd.
TEST(Appliance, ANetworkInstalledApplianceHasNoInitrd) {
    ApplianceOptions options;
    options.networkInstall = true;
    Appliance appliance(options);
    EXPECT_FALSE(appliance.Exists("/initrd"));
}

TEST(Appliance, ProcMountsShowsTheVolumesByTheirAppliancePathsAndModes) {
    ApplianceOptions options;
    // Each entry gives path, size in bytes, mode and whether it is read-only. The mount table
    // shows the size in KiB and the mode without its leading zero: 32 << 20 is 33554432 bytes,
    // which appears as size=32768k, and 0755 as mode=755.
    options.volumes = {{"/volume1", 32ull << 20, 0755, false},
                       {"/volume2", 16ull << 20, 0777, true},
                       {"/volumeUSB1", 8ull << 20, 0700, false}};
    // The content of a read-only volume has to be supplied here, since programs inside can no
    // longer write to it, as the failing touch at the end confirms.
    options.files["/volume2/kept"] = "x";
    Appliance appliance(options);
    const std::string mounts = appliance.Run({"/bin/cat", "/proc/mounts"}).out;
    std::map<std::string, std::vector<std::string>> byPath;
    for (const auto& line : Lines(mounts)) {
        const auto fields = Fields(line);
        // Guards the indexing: field 1 is the mount point and field 3 the option list. Should one
        // path be listed twice, the later line replaces the earlier one in the map.
        ASSERT_GE(fields.size(), 4u) << line;
        byPath[fields[1]] = fields;
        // Only appliance paths: the host's tree is not reachable from the appliance's root.
        EXPECT_EQ(fields[1].rfind("/run", 0), std::string::npos) << line;
        // Below /proc only the appliance kernel's settings directory (its hardware version).
        EXPECT_EQ(fields[1].rfind("/proc/", 0) == 0 && fields[1] != "/proc/sys/kernel", false)
            << line;
    }
    const struct {
        const char* path;
        const char* access;
        const char* size;
        const char* mode;
    } cases[] = {{"/volume1", "rw", "size=32768k", "mode=755"},
                 {"/volume2", "ro", "size=16384k", "mode=777"},
                 {"/volumeUSB1", "rw", "size=8192k", "mode=700"}};
    for (const auto& c : cases) {
        // Must stop the test when the path is absent: operator[] on the map would otherwise insert
        // an empty vector, and reading its element 3 would be out of bounds.
        ASSERT_EQ(byPath.count(c.path), 1u) << mounts;
        const std::string& options3 = byPath[c.path][3];
        // rfind with position 0 is a prefix test. The access mode is the first mount option, and
        // searching the whole list for two letters such as ro could hit another option.
        EXPECT_EQ(options3.rfind(c.access, 0), 0u) << options3;
        EXPECT_NE(options3.find(c.size), std::string::npos) << options3;
        EXPECT_NE(options3.find(c.mode), std::string::npos) << options3;
    }
    EXPECT_EQ(byPath.count("/"), 1u);
    EXPECT_EQ(byPath.count("/proc"), 1u);
    EXPECT_EQ(appliance.ReadFile("/volume2/kept"), "x");
    EXPECT_NE(appliance.Run({"/bin/touch", "/volume2/new"}).status, 0);
    EXPECT_EQ(appliance.Run({"/bin/touch", "/volume1/new"}).status, 0);
}

TEST(Appliance, CapturesWhatProgramsSendToDevLog) {
    Appliance appliance;
    ASSERT_EQ(
        appliance
            .Run({"/bin/logger", "-p", "user.err", "-t", "updater", "updater.c:42 a diagnostic"})
            .status,
        0);
    // There is no polling here: the test requires a message to be readable as soon as the program
    // that sent it has finished.
    const auto lines = appliance.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the severity is kept. In the syslog protocol user.err travels as 1 * 8 + 3 = 11,
    // facility times eight plus severity, and 3 is what remains without the facility.
    EXPECT_EQ(lines[0].priority, 3);
    EXPECT_EQ(lines[0].ident, "updater");
    EXPECT_EQ(lines[0].text, "updater.c:42 a diagnostic");
    EXPECT_EQ(appliance.LogMatching("diagnostic").size(), 1u);
    // A burst larger than a datagram socket's default queue neither blocks the sender nor loses
    // a line.
    const RunResult burst = appliance.Shell(
        "i=0; while [ $i -lt 500 ]; do /bin/logger -t burst \"line $i\"; i=$((i+1)); done",
        WithTimeout(60s));
    ASSERT_EQ(burst.status, 0) << burst.Describe();
    // The earlier message does not contain "line ", so it is not counted. The numbers run from 0
    // to 499, so the check for 499 shows that the last message of the burst arrived, and arrived
    // once.
    EXPECT_EQ(appliance.LogMatching("line ").size(), 500u);
    EXPECT_EQ(appliance.LogMatching("line 499").size(), 1u);
}

TEST(Appliance, CrondStandInWritesItsPidFileAndRecordsEveryHangup) {
    Appliance appliance;
    ASSERT_EQ(appliance.Run({"/usr/sbin/crond"}).status, 0);
    const std::string pid = appliance.ReadFile("/var/run/crond.pid");
    // atoi gives 0 for an empty or unreadable file, and 1 would be the appliance's init, so a
    // usable process number has to be greater than 1.
    ASSERT_GT(std::atoi(pid.c_str()), 1) << pid;
    // The reload request as the system's crontab code sends it.
    for (int i = 0; i < 2; ++i) {
        const RunResult hup =
            appliance.Shell("/bin/kill -HUP `/bin/cat /var/run/crond.pid` > /dev/null 2>&1");
        ASSERT_EQ(hup.status, 0) << hup.Describe();
    }
    // kill returns once the signal is sent, not once it is handled, so the record may appear
    // later. Waiting for two lines keeps the exact comparison below from reading a half-finished
    // file.
    ASSERT_TRUE(Eventually([&] {
        return appliance.Exists("/var/run/crond.hup") &&
               Lines(appliance.ReadFile("/var/run/crond.hup")).size() == 2;
    }));
    EXPECT_EQ(appliance.ReadFile("/var/run/crond.hup"), "HUP 1 2\nHUP 2 2\n");
    const std::string listing = appliance.Run({"/bin/ps", "-Iwww"}).out;
    bool found = false;
    for (const auto& line : Lines(listing)) {
        // atoi skips leading blanks and stops after the digits, which picks the process number
        // from the start of a listing line. A heading gives 0 and cannot match, since the number
        // was checked to be above 1.
        if (std::atoi(line.c_str()) == std::atoi(pid.c_str())) {
            found = line.find("/usr/sbin/crond") != std::string::npos;
        }
    }
    EXPECT_TRUE(found) << listing;
}

TEST(Appliance, SpawnedProcessesRunInTheBackground) {
    Appliance appliance;
    // The number returned is the one valid inside the appliance, as the kill commands run there
    // show; it need not name the same process on the host.
    const int pid = appliance.Spawn({"/bin/sleep", "60"});
    EXPECT_GT(pid, 1);
    // Signal 0 delivers nothing and only reports whether the process exists.
    EXPECT_EQ(appliance.Run({"/bin/kill", "-0", std::to_string(pid)}).status, 0);
    EXPECT_EQ(appliance.Run({"/bin/kill", std::to_string(pid)}).status, 0);
    // The signal takes effect after kill has returned, and a dead process still answers signal 0
    // until its parent has collected it. The loop therefore also requires that something inside
    // reaps the spawned process.
    EXPECT_TRUE(Eventually([&] {
        return appliance.Run({"/bin/kill", "-0", std::to_string(pid)}).status != 0;
    }));
}

TEST(Appliance, Eth0HasTheChosenKindAndMtu) {
    {
        // The inner block destroys this appliance before the ones in the loop are built.
        ApplianceOptions none;
        none.network.kind = LinkKind::None;
        Appliance appliance(none);
        EXPECT_EQ(appliance.Run({"/.sim/bin/simtool", "link", "eth0"}).out.rfind("error ENODEV", 0),
                  0u);
    }
    // The same speed of 100 is requested in each row. Only the tap device reports it; the veth
    // pair reports its own 10000, and the third kind has no link settings to report, though its
    // MTU still applies.
    const struct {
        LinkKind kind;
        int mtu;
        const char* link;  // what simtool link reports
    } cases[] = {
        {LinkKind::Veth, 9000, "speed=10000 duplex=full mtu=9000\n"},
        {LinkKind::NoLinkSettings, 4000, "speed=unsupported mtu=4000\n"},
        {LinkKind::Tap, 1500, "speed=100 duplex=full mtu=1500\n"},
    };
    for (const auto& c : cases) {
        ApplianceOptions options;
        options.network = {c.kind, c.mtu, 100};
        Appliance appliance(options);
        // Ends the whole test, not just this row, when the host could not provide what the options
        // asked for; the first reason becomes the skip message.
        if (!appliance.SkipReasons().empty()) GTEST_SKIP() << appliance.SkipReasons()[0];
        const RunResult link = appliance.Run({"/.sim/bin/simtool", "link", "eth0"});
        EXPECT_EQ(link.status, 0) << link.Describe();
        EXPECT_EQ(link.out, c.link);
        // The MTU can be changed inside, as the MTU reset does.
        EXPECT_EQ(appliance.Run({"/bin/ip", "link", "set", "eth0", "mtu", "1500"}).status, 0);
    }
}

// The appliance's kernel: the hardware version entry among the kernel's settings (the others
// still there), and the buffer call answered and recorded; seccomp-errno's answer overrides it.
// A development kernel has neither.
TEST(Appliance, PresentsTheAppliancesKernelWithItsBufferCall) {
    const std::string call = std::to_string(kKivoMtdBufferSyscall);
    for (const bool userNamespace : {false, true}) {
        SCOPED_TRACE(userNamespace ? "user namespace" : "real root");
        ApplianceOptions options;
        options.forceUserNamespace = userNamespace;
        Appliance appliance(options);
        const RunResult sysctl =
            appliance.Shell("cat /proc/sys/kernel/kivo_hw_version /proc/sys/kernel/hostname");
        EXPECT_EQ(sysctl.out, "kivo-ppc-1\nKivoNAS\n") << sysctl.Describe();
        EXPECT_NE(appliance.Shell("echo x > /proc/sys/kernel/kivo_hw_version").status, 0);
        const struct {
            std::vector<std::string> argv;
            std::string answer;
        } cases[] = {
            {{"/.sim/bin/simtool", "syscall", call, "1"}, "result"},
            {{"/.sim/bin/simtool", "syscall", call, "0"}, "result"},
            {{"/.sim/bin/simtool", "syscall", call, "2"}, "error EINVAL"},
            {{"/.sim/bin/seccomp-errno", "--errno", "ENOMEM", "--", "/.sim/bin/simtool", "syscall",
              call, "1"},
             "error ENOMEM"},
            {{"/.sim/bin/seccomp-errno", "--errno", "EBUSY", "--arg0", "0", "--",
              "/.sim/bin/simtool", "syscall", call, "1"},
             "result"},
            {{"/.sim/bin/seccomp-errno", "--errno", "EBUSY", "--arg0", "0", "--",
              "/.sim/bin/simtool", "syscall", call, "0"},
             "error EBUSY"},
            {{"/.sim/bin/seccomp-errno", "--errno", "12", "--nr", "39", "--", "/.sim/bin/simtool",
              "syscall", "39", "0"},
             "error ENOMEM"},
        };
        for (const auto& c : cases) {
            const RunResult result = appliance.Run(c.argv);
            EXPECT_EQ(result.out.substr(0, result.out.find(' ', 6)), c.answer) << result.Describe();
        }
        // Only the calls that reached the kernel are recorded, with all six arguments.
        const auto calls = appliance.MtdBufferCalls();
        ASSERT_EQ(calls.size(), 4u);
        const std::uint64_t firsts[] = {1, 0, 2, 1};
        const int errors[] = {0, 0, EINVAL, 0};
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].args, (std::vector<std::uint64_t>{firsts[i], 0, 0, 0, 0, 0}));
            EXPECT_EQ(calls[i].error, errors[i]);
            EXPECT_GT(calls[i].pid, 1);
        }
    }
    ApplianceOptions development;
    development.kernel.appliance = false;
    Appliance plain(development);
    EXPECT_FALSE(plain.Exists("/proc/sys/kernel/kivo_hw_version"));
    EXPECT_EQ(plain.Run({"/.sim/bin/simtool", "syscall", call, "1"}).out.substr(0, 12),
              "error ENOSYS");
    EXPECT_TRUE(plain.MtdBufferCalls().empty());
    // The program keeps the argument vector it was given, argv[0] included.
    const RunResult ps = plain.Shell(
        "/.sim/bin/seccomp-errno --errno EPERM -- /bin/sh -c 'echo $0' /volume1/upd@te/updater");
    EXPECT_EQ(ps.out, "/volume1/upd@te/updater\n");
}

// peak-rss reports the program's own peak and the peak with the children it waited for, and
// passes the program's exit status (or the signal that ended it) on. busybox dd holds its block.
TEST(Appliance, PeakRssToolReportsTheProgramsPeakAndItsChildrens) {
    Appliance appliance;
    const auto peaks = [&](const std::vector<std::string>& command, int status) {
        std::vector<std::string> argv = {"/.sim/bin/peak-rss", "--out", "/.sim/peak", "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        appliance.Remove("/.sim/peak");
        const RunResult result = appliance.Run(argv);
        EXPECT_EQ(result.status, status) << result.Describe();
        std::istringstream line(appliance.Exists("/.sim/peak") ? appliance.ReadFile("/.sim/peak")
                                                               : "");
        std::string word;
        long own = -1;
        long withChildren = -1;
        line >> word >> own >> withChildren;
        EXPECT_EQ(word, "peak-rss");
        return std::make_pair(own, withChildren);
    };
    constexpr long kBlockKiB = 16 * 1024;
    const std::vector<std::string> dd = {"/bin/dd", "if=/dev/zero", "of=/dev/null", "bs=16M",
                                         "count=1"};
    const auto alone = peaks(dd, 0);
    EXPECT_GE(alone.first, kBlockKiB);
    EXPECT_GE(alone.second, kBlockKiB);
    const auto inShell = peaks({"/bin/sh", "-c",
                                "/bin/dd if=/dev/zero of=/dev/null bs=16M "
                                "count=1 2>/dev/null; exit 3"},
                               3);
    EXPECT_GT(inShell.first, 0);
    EXPECT_LT(inShell.first, kBlockKiB);  // the shell's own
    EXPECT_GE(inShell.second, kBlockKiB);
    EXPECT_GT(peaks({"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM).first, 0);
}

// A program built for another machine (as the cross builds make them: the cross compiler's
// loader named by its path, its libraries by the run path) comes in with its loader and
// libraries and, where the kernel cannot run it, with its emulator, which its command names.
TEST(Appliance, ProgramsBuiltForAnotherMachineRunWithTheirLoaderAndLibraries) {
    // mkdtemp replaces the six X in place, so this has to be a writable array and not a string
    // literal.
    char pattern[] = "/tmp/kivo-foreign-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    // A failed ASSERT returns from the test at once; the destructor removes the directory on that
    // path as well. Being declared before the appliance, it runs after the appliance is gone.
    struct RemoveDir {
        std::string dir;
        ~RemoveDir() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    {
        // The block closes the stream, which writes out its buffer, before the compiler reads the
        // source.
        std::ofstream source(dir + "/probe.c");
        // The probe prints what differs between machines: the pointer size, and the byte order,
        // taken from whether the first byte of a 16-bit 1 is 1. The square root depends on argc,
        // so the compiler cannot work it out beforehand and the math library is really needed.
        source << "#include <math.h>\n#include <stdio.h>\n#include <stdint.h>\n"
                  "int main(int argc, char **argv) {\n"
                  "    const uint16_t one = 1;\n"
                  "    printf(\"%s %zu %s %.0f\\n\", argv[0], sizeof(void *),\n"
                  "           *(const uint8_t *)&one ? \"little\" : \"big\", sqrt(argc * 16.0));\n"
                  "    return 3;\n}\n";
    }
    const struct {
        const char* triplet;
        const char* loader;
        const char* facts;  // pointer size, byte order
    } machines[] = {
        {"i686-linux-gnu", "ld-linux.so.2", "4 little"},
        {"s390x-linux-gnu", "ld64.so.1", "8 big"},
    };
    Appliance appliance;
    for (const auto& machine : machines) {
        SCOPED_TRACE(machine.triplet);
        const std::string lib = std::string("/usr/") + machine.triplet + "/lib";
        const std::string program = dir + "/" + machine.triplet;
        // Loader and run path are absolute host paths. The installed program looks for them under
        // the same names, so InstallProgram has to put them at those very paths inside, which the
        // two Exists checks confirm.
        const std::string compile = std::string(machine.triplet) + "-gcc -o " + program + " " +
                                    dir + "/probe.c -lm -Wl,--dynamic-linker=" + lib + "/" +
                                    machine.loader + " -Wl,-rpath," + lib;
        ASSERT_EQ(std::system(compile.c_str()), 0) << compile;

        appliance.InstallProgram(program, "/usr/bin/probe");
        EXPECT_TRUE(appliance.Exists(lib + "/" + machine.loader));
        EXPECT_TRUE(appliance.Exists(lib + "/libm.so.6"));
        const auto command = appliance.ProgramCommand("/usr/bin/probe");
        ASSERT_FALSE(command.empty());
        EXPECT_EQ(command.back(), "/usr/bin/probe");
        // A single element means that the kernel can start the program directly. With more, the
        // first is the emulator, which must have been brought in as well.
        if (command.size() > 1) {
            EXPECT_TRUE(appliance.Exists(command.front()));
        }
        auto argv = command;
        // The extra argument makes argc 2, as the emulator is not counted by the program. The root
        // of 2 * 16 = 32 is about 5.66, which "%.0f" prints as 6, the last field expected below.
        argv.push_back("x");
        const RunResult result = appliance.Run(argv);
        // The probe's own exit status of 3 proves that main ran to its end; a program that could
        // not be started would give 127.
        EXPECT_EQ(result.status, 3) << result.Describe();
        EXPECT_EQ(result.out, "/usr/bin/probe " + std::string(machine.facts) + " 6\n");
    }
    // A program of this machine starts as itself.
    EXPECT_EQ(appliance.ProgramCommand("/bin/busybox"), std::vector<std::string>{"/bin/busybox"});
}

TEST(Appliance, SfdiskStandInPrintsThePartitionLineOfARealTable) {
    SKIP_WITHOUT_REAL_ROOT();
    ApplianceOptions options;
    options.disk = kivo::sim::StandardDisk();
    Appliance appliance(options);
    const struct {
        int partition;
        std::vector<std::string> fields;  // 2nd, 4th and 5th: start, count, id
    } cases[] = {
        {1, {"/dev/hda1", "2048", "532129", "530082", "83", "Linux"}},
        {3, {"/dev/hda3", "1335296", "1531903", "196608", "83", "Linux"}},
        {4, {"/dev/hda4", "1531904", "1662975", "131072", "83", "Linux"}},
        {2, {"/dev/hda2", "0", "-", "0", "0", "Empty"}},
    };
    for (const auto& c : cases) {
        // The command line of the capacity check, through the shell.
        const RunResult result = appliance.Shell(
            "/sbin/sfdisk -l -uS -N" + std::to_string(c.partition) + " /dev/hda 2>/dev/null");
        ASSERT_EQ(result.status, 0) << result.Describe();
        const auto lines = Lines(result.out);
        ASSERT_EQ(lines.size(), 1u) << result.out;
        // Single blanks: the same fields for readers that split at every blank.
        std::string joined;
        for (const auto& field : c.fields) joined += (joined.empty() ? "" : " ") + field;
        EXPECT_EQ(lines[0], joined);
    }
}

TEST(Appliance, TheSystemPartitionMountsAtTmpRoot) {
    SKIP_WITHOUT_REAL_ROOT();
    ApplianceOptions options;
    // The given file is stored in the system partition itself, so it becomes visible under
    // /tmpRoot only after the mount.
    options.disk = kivo::sim::StandardDisk({{"/etc.defaults/VERSION", "buildnumber=\"900\"\n"}});
    // 300 << 20 is 314572800, the byte count that blockdev has to print at the end.
    options.raidDeviceBytes = 300ull << 20;
    Appliance appliance(options);
    const RunResult mounted = appliance.Shell(
        "/bin/mkdir -p /tmpRoot > /dev/null 2>&1 && /bin/mount /dev/hda1 /tmpRoot && "
        "/bin/cat /tmpRoot/etc.defaults/VERSION && /bin/grep ' /tmpRoot ' /proc/mounts");
    // The commands are joined with &&, so status 0 means that each of them succeeded, and the two
    // lines of output are the version file followed by the mount entry.
    ASSERT_EQ(mounted.status, 0) << mounted.Describe();
    const auto lines = Lines(mounted.out);
    ASSERT_EQ(lines.size(), 2u) << mounted.out;
    EXPECT_EQ(lines[0], "buildnumber=\"900\"");
    EXPECT_EQ(Fields(lines[1])[0], "/dev/hda1");
    EXPECT_EQ(Fields(lines[1])[2], "ext4");
    EXPECT_EQ(appliance.Run({"/bin/umount", "-f", "/tmpRoot"}).status, 0);
    // /dev/md0 answers the block device size request.
    EXPECT_EQ(appliance.Run({"/bin/blockdev", "--getsize64", "/dev/md0"}).out, "314572800\n");
}

// Asks for as many parts as the host permits, for the tests that check the cleanup. The disk and
// the RAID device each need a loop device and so depend on real root, which is why those tests
// expect two loops or none; the flash is requested either way.
ApplianceOptions EverythingOptions() {
    ApplianceOptions options;
    options.flash = kivo::sim::StandardFlash(kivo::sim::Board::Normal);
    if (kivo::sim::HaveRealRoot()) {
        options.disk = kivo::sim::StandardDisk({{"/etc.defaults/VERSION", "x=1\n"}});
        options.raidDeviceBytes = 64ull << 20;
    }
    return options;
}

TEST(Appliance, TeardownLeavesNothingBehind) {
    Traces traces;
    {
        Appliance appliance(EverythingOptions());
        traces = Traces::Of(appliance);
        // Busy at the end: a mounted partition, an open flash device, background processes.
        const std::string mount = kivo::sim::HaveRealRoot()
                                      ? "/bin/mkdir -p /tmpRoot && /bin/mount /dev/hda1 /tmpRoot; "
                                      : "";
        ASSERT_EQ(appliance.Shell(mount + "/usr/sbin/crond").status, 0);
        appliance.Spawn({"/bin/sleep", "600"});
        if (appliance.HasFlash()) appliance.Spawn({"/bin/sh", "-c", "exec 3</dev/mtd1; sleep 600"});
        // The init, crond, sleep, and with the flash its daemon and the device holder (and with
        // the disk its daemon).
        EXPECT_GE(traces.Processes(), appliance.HasFlash() ? 5 : 3);
        EXPECT_EQ(traces.diskConnection.empty(), !kivo::sim::HaveRealRoot());
        EXPECT_EQ(traces.AttachedLoops(), kivo::sim::HaveRealRoot() ? 2 : 0);
        if (traces.FuseCheckable()) {
            EXPECT_TRUE(traces.FuseAlive()) << traces.fuseConnection;
        }
        EXPECT_EQ(ApplianceMountsOnTheHost(), 0);
    }
    // The destructor returns when everything is gone.
    EXPECT_EQ(kill(traces.init, 0), -1);
    EXPECT_EQ(traces.Processes(), 0);
    EXPECT_EQ(traces.AttachedLoops(), 0);
    EXPECT_FALSE(traces.FuseAlive());
    EXPECT_EQ(ApplianceMountsOnTheHost(), 0);
}

TEST(Appliance, AKilledTestProcessTakesTheApplianceWithIt) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t test = fork();
    if (test == 0) {
        close(report[0]);
        try {
            Appliance appliance(EverythingOptions());
            appliance.Spawn({"/bin/sleep", "600"});
            // The traces, as only the test process knows them.
            const Traces traces = Traces::Of(appliance);
            std::string text = std::to_string(traces.init) + "\n" + traces.initStart + "\n" +
                               traces.pidNamespace + "\n" + traces.fuseConnection + "\n" +
                               traces.diskConnection + "\n";
            for (std::size_t i = 0; i < traces.loops.size(); ++i) {
                text += std::to_string(traces.loops[i].first) + "\t" + traces.loops[i].second +
                        "\t" + traces.loopNames[i] + "\n";
            }
            (void)!write(report[1], text.data(), text.size());
            close(report[1]);
            pause();
        } catch (...) {
        }
        _exit(1);
    }
    close(report[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(report[0]);
    const auto lines = Lines(text);
    ASSERT_GE(lines.size(), 5u) << text;
    Traces traces;
    traces.init = std::atoi(lines[0].c_str());
    traces.initStart = lines[1];
    traces.pidNamespace = lines[2];
    traces.fuseConnection = lines[3];
    traces.diskConnection = lines[4];
    EXPECT_EQ(traces.diskConnection.empty(), !kivo::sim::HaveRealRoot());
    for (std::size_t i = 5; i < lines.size(); ++i) {
        const auto tab = lines[i].find('\t');
        const auto second = lines[i].find('\t', tab + 1);
        traces.loops.emplace_back(std::atoi(lines[i].c_str()),
                                  lines[i].substr(tab + 1, second - tab - 1));
        traces.loopNames.push_back(lines[i].substr(second + 1));
    }
    EXPECT_EQ(traces.AttachedLoops(), kivo::sim::HaveRealRoot() ? 2 : 0);
    if (traces.FuseCheckable()) {
        EXPECT_TRUE(traces.FuseAlive());
    }
    // The init, sleep and (with the flash) its daemon.
    EXPECT_GE(traces.Processes(), traces.fuseConnection.empty() ? 2 : 3);
    kill(test, SIGKILL);
    waitpid(test, nullptr, 0);
    EXPECT_TRUE(Eventually([&] { return traces.AllGone(); }))
        << "processes " << traces.Processes() << ", loops " << traces.AttachedLoops() << ", FUSE "
        << traces.FuseAlive();
    EXPECT_EQ(ApplianceMountsOnTheHost(), 0);
}

TEST(Appliance, RefusesAVolumeOnAPartitionTheDiskDoesNotHave) {
    for (const bool withDisk : {false, true}) {
        ApplianceOptions options;
        if (withDisk) options.disk = kivo::sim::StandardDisk();
        options.volumes = {kivo::sim::VolumeSpec{"/volume1", 0, 0755, false, 2}};
        EXPECT_THROW(Appliance appliance(options), kivo::sim::SimError) << withDisk;
    }
}

TEST(Appliance, WithoutRealRootItRunsInAUserNamespaceAndSaysWhatItLeftOut) {
    ApplianceOptions options = EverythingOptions();
    options.forceUserNamespace = true;
    options.disk = kivo::sim::StandardDisk();
    options.volumes.push_back({"/volume2", 8ull << 20, 0755, true});
    options.volumes.push_back({"/volume3", 8ull << 20, 0755, false, 3});
    Appliance appliance(options);
    EXPECT_TRUE(appliance.InUserNamespace());
    // A volume on the disk is a tmpfs of its size here.
    EXPECT_EQ(appliance.Shell("/bin/grep ' /volume3 ' /proc/mounts")
                  .out.rfind("kivo-volume /volume3 tmpfs ", 0),
              0u);
    const auto& reasons = appliance.SkipReasons();
    ASSERT_FALSE(reasons.empty());
    EXPECT_NE(reasons[0].find("loop devices need real root"), std::string::npos) << reasons[0];
    EXPECT_FALSE(appliance.Exists("/dev/hda"));
    EXPECT_EQ(appliance.Run({"/bin/id", "-u"}).out, "0\n");
    EXPECT_EQ(appliance.Shell("echo x > /dev/null && cat /dev/null").status, 0);
    EXPECT_EQ(appliance.Run({"/bin/logger", "in a user namespace"}).status, 0);
    EXPECT_EQ(appliance.LogMatching("in a user namespace").size(), 1u);
    EXPECT_NE(appliance.Shell("/bin/grep ' /volume2 ' /proc/mounts").out.find(" ro,"),
              std::string::npos);
    // Where the host keeps /dev/fuse to root alone, the flash is left out with its reason.
    if (appliance.HasFlash()) {
        EXPECT_EQ(reasons.size(), 1u);
        EXPECT_EQ(appliance.Run({"/.sim/bin/simtool", "mtd", "info", "/dev/mtd7"}).out,
                  "size=0x00010000 erasesize=0x00010000 writesize=1 type=3 flags=0xC00\n");
    } else {
        ASSERT_EQ(reasons.size(), 2u);
        EXPECT_EQ(reasons[1].rfind("flash left out: ", 0), 0u) << reasons[1];
        EXPECT_THROW(appliance.Flash(), kivo::sim::SimError);
    }
}

}  // namespace
