// The configuration migration of the old release (sim/fixtures/old_release, previous build 2173,
// `updater -c before_service_start`) timed as a whole process in the simulated appliance, beside
// a plain script that makes the same file changes: cp of each file the migration changes or
// makes (its content written by hand under expected/) over the old one with a sync of it, rm of
// each file the migration deletes. Both run in turn on the same tree, restored before every run,
// alternating which goes first; each is timed from the host, process start to exit. Prints
// min/median/max of both, and the ratio of the medians as the last line.
//
//   migration_compare [--runs R]
//
// Needs root (the simulated appliance). The migration runs through seccomp-errno, as in the
// tests, so the kernel's time zone (host-wide state) stays as it is.
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "sim/crash_points.h"
#include "sim/old_release.h"

namespace {

using namespace kivo::sim;
using Clock = std::chrono::steady_clock;

constexpr char kUpdater[] = "/usr/sbin/updater";
constexpr char kPreviousVersion[] = "/root/previous.VERSION";
// Where the script's copies come from: outside the migration's directories.
constexpr char kStaging[] = "/root/expected";

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The script of the same changes, with the expected files staged in the appliance.
std::string PlainScript(Appliance& appliance, const Tree& before, const Tree& after) {
    std::string script = "set -e\n";
    for (const auto& [path, content] : after) {
        const auto old = before.find(path);
        if (old != before.end() && old->second == content) continue;
        if (content.starts_with("-> ")) {
            script += "ln -sfn " + Quoted(content.substr(3)) + " " + Quoted(path) + "\n";
            continue;
        }
        const std::string staged = kStaging + path;
        appliance.MakeDirectories(staged.substr(0, staged.rfind('/')));
        appliance.WriteFile(staged, content);
        if (old == before.end()) {
            script += "mkdir -p " + Quoted(path.substr(0, path.rfind('/'))) + "\n";
        }
        script += "cp " + Quoted(staged) + " " + Quoted(path) + "\nsync " + Quoted(path) + "\n";
    }
    for (const auto& [path, content] : before) {
        if (after.count(path) == 0) script += "rm -f " + Quoted(path) + "\n";
    }
    return script;
}

struct Side {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> milliseconds;
};

// One timed run from the restored tree; exits when the run fails or leaves another tree.
void RunOnce(Appliance& appliance, const Tree& before, const Tree& expected, Side& side) {
    RestoreTree(appliance, before);
    const auto start = Clock::now();
    const RunResult result = appliance.Run(side.argv);
    const auto elapsed = Clock::now() - start;
    if (result.status != 0) {
        std::fprintf(stderr, "%s failed: %s\n", side.name, result.Describe().c_str());
        std::exit(1);
    }
    const std::string difference = TreeDifference(expected, MigrationTree(appliance));
    if (!difference.empty()) {
        std::fprintf(stderr, "%s left another tree:\n%s", side.name, difference.c_str());
        std::exit(1);
    }
    side.milliseconds.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Print(const Side& side) {
    const auto [low, high] =
        std::minmax_element(side.milliseconds.begin(), side.milliseconds.end());
    std::printf("%-10s min %8.2f ms  median %8.2f ms  max %8.2f ms  (%zu runs)\n", side.name, *low,
                Median(side.milliseconds), *high, side.milliseconds.size());
}

int Run(int runs) {
    const ExpectedRun run = ExpectedOldReleaseRun("service_start_2173");
    ApplianceOptions options;
    options.programs[kUpdater] = UpdaterProgram();
    AddFiles(options, run.before);
    options.files[kPreviousVersion] = "buildnumber=\"2173\"\n";
    Appliance appliance(options);

    const Tree before = MigrationTree(appliance);
    const Tree expected = run.After(before);
    appliance.WriteFile("/root/plain.sh", PlainScript(appliance, before, expected));

    Side migration{
        "migration",
        {"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr", std::to_string(SYS_settimeofday),
         "--", kUpdater, "-c", "before_service_start", "-p", kPreviousVersion},
        {}};
    Side script{"script", {"/bin/sh", "/root/plain.sh"}, {}};
    // One untimed run of each warms the caches.
    RunOnce(appliance, before, expected, migration);
    RunOnce(appliance, before, expected, script);
    migration.milliseconds.clear();
    script.milliseconds.clear();
    for (int i = 0; i < runs; ++i) {
        Side& first = i % 2 == 0 ? migration : script;
        Side& second = i % 2 == 0 ? script : migration;
        RunOnce(appliance, before, expected, first);
        RunOnce(appliance, before, expected, second);
    }
    Print(migration);
    Print(script);
    std::printf("ratio of medians (migration / script): %.2f\n",
                Median(migration.milliseconds) / Median(script.milliseconds));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 21;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            runs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: migration_compare [--runs R]\n");
            return 2;
        }
    }
    try {
        return Run(runs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "migration_compare: %s\n", error.what());
        return 1;
    }
}
