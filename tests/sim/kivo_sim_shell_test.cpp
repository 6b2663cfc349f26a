// kivo-sim shell driven by a script on its standard input: the updater runs in the shell, the
// flash map and the system log are read with kivo-sim from inside, and after the shell exits
// nothing of the appliance is left: no process in its PID namespace, no attached loop device, no
// FUSE connection of its flash, no mount on the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_traces.h"
#include "sim/appliance.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using kivo::test::ApplianceMountsOnTheHost;
using kivo::test::Traces;

// The traces kivo-sim announces: "appliance up: init pid N on the host, loop devices A B, flash
// FUSE connection C", taken while the appliance runs.
Traces TracesOf(const std::string& line) {
    std::smatch match;
    pid_t init = -1;
    std::vector<int> loops;
    std::string fuse;
    if (std::regex_search(line, match, std::regex("init pid ([0-9]+)"))) init = std::stoi(match[1]);
    if (std::regex_search(line, match, std::regex("loop devices ([0-9 ]+)"))) {
        std::istringstream numbers(match[1].str());
        for (int number; numbers >> number;) loops.push_back(number);
    }
    if (std::regex_search(line, match, std::regex("FUSE connection ([0-9]+)"))) fuse = match[1];
    return Traces::Of(init, loops, fuse);
}

TEST(KivoSimShell, RunsAScriptedSessionAndLeavesNothingBehind) {
    if (!kivo::sim::HaveRealRoot()) GTEST_SKIP() << "needs real root: the disk's loop devices";
    int in[2];
    int out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    const pid_t sim = fork();
    ASSERT_GE(sim, 0);
    if (sim == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close_range(3, ~0U, 0);
        execl(KIVO_SIM_CLI, KIVO_SIM_CLI, "shell", "--flash", "--disk", "--package", nullptr);
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Read until the appliance announces itself, and take its traces while it runs.
    std::string output;
    Traces traces;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    char chunk[4096];
    while (traces.init < 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{out[0], POLLIN, 0};
        if (poll(&fd, 1, 1000) <= 0) continue;
        const ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n <= 0) break;
        output.append(chunk, static_cast<std::size_t>(n));
        const auto at = output.find("appliance up:");
        if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
            traces = TracesOf(output.substr(at, output.find('\n', at) - at));
        }
    }
    ASSERT_GT(traces.init, 0) << output;
    EXPECT_GT(traces.Processes(), 0);
    EXPECT_EQ(traces.AttachedLoops(), static_cast<int>(traces.loops.size()));
    EXPECT_FALSE(traces.loops.empty());
    EXPECT_TRUE(traces.FuseAlive()) << output;

    const std::string script =
        "/volume1/upd@te/updater > /dev/null 2>&1\n"
        "echo \"updater status $?\"\n"
        "kivo-sim flash-map\n"
        "kivo-sim log | grep -c 'Congratulation!! The update has been completed!!'\n"
        "kivo-sim log | grep -c 'mtd driver buffer'\n"
        "/bin/sleep 600 &\n"  // left running: the teardown must end it
        "exit 7\n";
    ASSERT_EQ(write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
    close(in[1]);
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) {
        output.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(sim, &status, 0), sim);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the shell's exit status" << output;

    EXPECT_THAT(output, HasSubstr("updater status 0\n"));
    // The map after the update: the kernel partition grew by its new image's erase blocks.
    EXPECT_THAT(output, ::testing::ContainsRegex("mtd1 +0xFF840000 0x00200000 0x[0-9A-F]{8} +zImage"));
    EXPECT_THAT(output, HasSubstr("FIS directory"));
    EXPECT_THAT(output, HasSubstr("\n1\n0\n")) << "one completion line, no buffer failure";

    EXPECT_EQ(kill(traces.init, 0), -1);
    EXPECT_EQ(traces.Processes(), 0);
    EXPECT_EQ(traces.AttachedLoops(), 0);
    EXPECT_FALSE(traces.FuseAlive());
    EXPECT_EQ(ApplianceMountsOnTheHost(), 0);
}

}  // namespace
