// One run of a program in the simulated appliance under /.sim/bin/peak-rss, with the kernel's
// time-zone call made to fail (it is host-wide state, not the appliance's): its result, its wall
// time and its peak resident set (its own, and with the programs it started and waited for).
#pragma once

#include <sys/syscall.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "sim/appliance.h"

namespace kivo::bench {

struct PeakRun {
    sim::RunResult result;
    double seconds = 0;
    long ownKiB = 0;
    long withChildrenKiB = 0;
    bool measured = false;  // peak-rss reported both figures
};

inline PeakRun RunWithPeakRss(sim::Appliance& appliance, const std::vector<std::string>& command,
                              sim::RunOptions options = {}) {
    constexpr char kPeakFile[] = "/.sim/peak-rss.out";
    std::vector<std::string> argv = {"/.sim/bin/peak-rss",
                                     "--out",
                                     kPeakFile,
                                     "--",
                                     "/.sim/bin/seccomp-errno",
                                     "--errno",
                                     "EPERM",
                                     "--nr",
                                     std::to_string(SYS_settimeofday),
                                     "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    if (appliance.Exists(kPeakFile)) appliance.Remove(kPeakFile);
    if (options.timeout == sim::RunOptions{}.timeout) options.timeout = std::chrono::minutes(10);
    PeakRun run;
    const auto start = std::chrono::steady_clock::now();
    run.result = appliance.Run(argv, options);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string word;
    std::istringstream line(appliance.Exists(kPeakFile) ? appliance.ReadFile(kPeakFile) : "");
    run.measured = static_cast<bool>(line >> word >> run.ownKiB >> run.withChildrenKiB);
    return run;
}

}  // namespace kivo::bench
