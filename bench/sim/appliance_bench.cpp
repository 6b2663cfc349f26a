// Creating a simulated appliance and running one command in it: the cost every end-to-end test
// pays once. Run as root: build/default/bench/sim/sim_appliance_bench
#include <benchmark/benchmark.h>

#include "sim/appliance.h"
#include "sim/package_builder.h"

namespace {

using namespace kivo::sim;

// The default appliance (one volume, eth0, no flash, no disks), one command, teardown.
void BM_CreateRunOneCommandAndTearDown(benchmark::State& state) {
    for (auto _ : state) {
        Appliance appliance;
        const RunResult result = appliance.Run({"/bin/true"});
        if (result.status != 0) state.SkipWithError("the command failed");
    }
}
BENCHMARK(BM_CreateRunOneCommandAndTearDown)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the normal board's 8 MiB flash holding an installed release.
void BM_CreateWithFlashRunOneCommandAndTearDown(benchmark::State& state) {
    ApplianceOptions options;
    options.flash = InstalledFlash(StandardRelease(Board::Normal, 1000));
    for (auto _ : state) {
        Appliance appliance(options);
        const RunResult result = appliance.Run({"/.sim/bin/simtool", "mtd", "info", "/dev/mtd1"});
        if (result.status != 0) state.SkipWithError("the command failed");
    }
}
BENCHMARK(BM_CreateWithFlashRunOneCommandAndTearDown)->Unit(benchmark::kMillisecond)->UseRealTime();

// With the partitioned disk (real root only): formatting the system partition included.
void BM_CreateWithDiskRunOneCommandAndTearDown(benchmark::State& state) {
    if (!HaveRealRoot()) {
        state.SkipWithError("needs real root: loop devices");
        return;
    }
    ApplianceOptions options;
    options.disk = StandardDisk({{"/etc.defaults/VERSION", "buildnumber=\"1000\"\n"}});
    for (auto _ : state) {
        Appliance appliance(options);
        const RunResult result = appliance.Run({"/bin/true"});
        if (result.status != 0) state.SkipWithError("the command failed");
    }
}
BENCHMARK(BM_CreateWithDiskRunOneCommandAndTearDown)->Unit(benchmark::kMillisecond)->UseRealTime();

// One more command in a running appliance.
void BM_RunOneCommand(benchmark::State& state) {
    Appliance appliance;
    for (auto _ : state) {
        const RunResult result = appliance.Run({"/bin/true"});
        if (result.status != 0) state.SkipWithError("the command failed");
    }
}
BENCHMARK(BM_RunOneCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
