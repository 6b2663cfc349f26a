// The whole configuration migration of the old release (sim/fixtures/old_release, previous build
// 2173, `updater -c before_service_start`) killed at every Nth of its system calls, from outside
// (/.sim/bin/crashpoint). After each kill every file of the tree must be at one of the versions
// the uninterrupted run gives it, no temporary file may be left but the one a rewrite names right
// before its rename, and a rerun must reach the tree written by hand for the run (with the two
// differences a second run makes by design: the SNMP line appended again once the first run got
// past it, and the clock file's UTC line of the new zone once the first run had applied it).
//
//   migration_crash_sweep [--every N] [--budget SECONDS]
//
// Without --every, N is chosen from the cost of one kill and its rerun so that the sweep takes
// about the budget (default 120 s: on a loaded machine the sweep ran a third over its budget).
// Prints every failure, then a summary; exit status 1 when a kill point failed. Needs root (the
// simulated appliance); not part of the test run, which kills the busiest step at every one of
// its calls instead (tests/migration/migration_crash_test.cpp).
#include <sys/syscall.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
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
constexpr char kSnmpdConf[] = "/usr/kivo/etc/snmpd.conf";
constexpr char kClock[] = "/etc/sysconfig/clock";

double Seconds(Clock::duration elapsed) {
    return std::chrono::duration<double>(elapsed).count();
}

// The migration, with the kernel's time-zone call failing: that zone is host-wide state.
std::vector<std::string> Migration() {
    return {"/.sim/bin/seccomp-errno",        "--errno", "EPERM",         "--nr",
            std::to_string(SYS_settimeofday), "--",      kUpdater,        "-c",
            "before_service_start",           "-p",      kPreviousVersion};
}

// The tree a rerun after the kill must reach.
Tree RerunTarget(const Tree& expected, const Tree& killed, const Tree& after) {
    Tree target = expected;
    if (killed.count(kSnmpdConf) != 0 && killed.at(kSnmpdConf) == after.at(kSnmpdConf)) {
        target[kSnmpdConf] += "\nrocommunity kivo_local localhost\n";
    }
    if (killed.count("/etc/localtime") != 0 &&
        killed.at("/etc/localtime") == after.at("/etc/localtime")) {
        target[kClock] = "ZONE=Timezone/Amsterdam\nUTC=true\nARC=false\n";
    }
    return target;
}

struct Sweep {
    Appliance& appliance;
    CrashTarget target;
    TracedRun traced;
    Tree expected;
    int failed = 0;
    int leftovers = 0;
    std::set<std::string> distinct;

    // One kill point and its rerun; false when it failed (printed).
    bool Check(long n) {
        RestoreTree(appliance, traced.before);
        const KillVerdict killed = KillAt(appliance, target, n, traced);
        std::vector<std::string> problems = killed.problems;
        if (killed.status != 137) {
            problems.push_back("not killed: status " + std::to_string(killed.status));
        }
        if (killed.leftovers.size() > 1) problems.push_back("more than one temporary file left");
        leftovers += killed.leftovers.empty() ? 0 : 1;
        std::string key;
        for (const auto& [path, content] : killed.tree) key += path + '\n' + content + '\n';
        distinct.insert(key);
        const RunResult rerun = appliance.Run(Migration());
        if (rerun.status != 0) problems.push_back("rerun: " + rerun.Describe());
        const std::string difference = TreeDifference(
            RerunTarget(expected, killed.tree, traced.after), MigrationTree(appliance));
        if (!difference.empty()) problems.push_back("rerun left another tree:\n" + difference);
        for (const auto& problem : problems) {
            std::printf("call %ld of %ld: %s\n", n, traced.calls, problem.c_str());
        }
        if (!problems.empty()) ++failed;
        return problems.empty();
    }
};

int Run(long every, double budget) {
    const ExpectedRun run = ExpectedOldReleaseRun("service_start_2173");
    ApplianceOptions options;
    options.programs[kUpdater] = UpdaterProgram();
    AddFiles(options, run.before);
    options.files[kPreviousVersion] = "buildnumber=\"2173\"\n";
    Appliance appliance(options);

    Sweep sweep{appliance, {Migration(), false, {}}, {}, {}, 0, 0, {}};
    RestoreTree(appliance, MigrationTree(appliance));
    sweep.traced = TraceVersions(appliance, sweep.target);
    sweep.expected = run.After(sweep.traced.before);
    const std::string uninterrupted = TreeDifference(sweep.expected, sweep.traced.after);
    if (sweep.traced.status != 0 || !uninterrupted.empty()) {
        std::printf("the uninterrupted migration (status %d) does not reach the expected tree:\n%s",
                    sweep.traced.status, uninterrupted.c_str());
        return 1;
    }
    const long calls = sweep.traced.calls;

    const auto start = Clock::now();
    if (every <= 0) {
        // The cost of a kill point grows with the calls it runs: measured in the middle.
        const auto before = Clock::now();
        sweep.Check(calls / 2);
        const double cost = Seconds(Clock::now() - before);
        every = std::max(1L, static_cast<long>(std::ceil(calls * cost / budget)));
    }
    std::printf("migration of %ld system calls, killed at every %ldth\n", calls, every);
    long points = 0;
    for (long n = every; n <= calls; n += every) {
        sweep.Check(n);
        ++points;
    }
    std::printf(
        "kill points %ld, failed %d, a temporary file left %d times, distinct trees %zu, "
        "%.0f s\n",
        points, sweep.failed, sweep.leftovers, sweep.distinct.size(),
        Seconds(Clock::now() - start));
    return sweep.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    long every = 0;
    double budget = 120;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--every" && i + 1 < argc) {
            every = std::atol(argv[++i]);
        } else if (arg == "--budget" && i + 1 < argc) {
            budget = std::atof(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: migration_crash_sweep [--every N] [--budget SECONDS]\n");
            return 2;
        }
    }
    try {
        return Run(every, budget);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "migration_crash_sweep: %s\n", error.what());
        return 1;
    }
}
