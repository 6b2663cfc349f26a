// Creating a simulated appliance and running one command in it: the cost every end-to-end test
// pays once; with ext4 volumes on the disk, a power cut and the reboot; the simulated disk's
// speed. Run as root: build/default/bench/sim/sim_appliance_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/appliance.h"
#include "sim/package_builder.h"
#include "sim/power_cut.h"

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

// The appliance of the power-cut tests: the system folders on partition 1, /volume1 and
// /volume2 ext4 on partitions 3 and 4, strictly mounted, the normal board's flash.
ApplianceOptions PowerCutOptions() {
    ApplianceOptions options;
    options.flash = InstalledFlash(StandardRelease(Board::Normal, 1000));
    options.disk = StandardDisk();
    options.disk->systemOnDisk = true;
    options.disk->mountOptions = kStrictMountOptions;
    options.volumes = {VolumeSpec{"/volume1", 0, 0755, false, 3},
                       VolumeSpec{"/volume2", 0, 0755, false, 4}};
    return options;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Start (new disk, three file systems formatted), one cut at a call of a small program, the
// reboot from what the disk and the flash kept (images saved, journals replayed), teardown of
// both; each phase's mean in its own column.
void BM_Ext4ApplianceStartCutAndReboot(benchmark::State& state) {
    if (!HaveRealRoot()) {
        state.SkipWithError("needs real root: loop devices");
        return;
    }
    const ApplianceOptions options = PowerCutOptions();
    const CrashTarget target{{"/.sim/bin/fileops", "write", "/volume1/f", "x", "fsync",
                              "/volume1/f", "mkdir", "/volume1/d"},
                             false,
                             {}};
    double start = 0, cut = 0, reboot = 0;
    for (auto _ : state) {
        auto at = std::chrono::steady_clock::now();
        auto appliance = std::make_unique<Appliance>(options);
        start += MillisecondsSince(at);
        at = std::chrono::steady_clock::now();
        if (!CutPowerAt(*appliance, target, CutPoint::Match("^mkdir ")).cut) {
            state.SkipWithError("the cut did not land");
        }
        cut += MillisecondsSince(at);
        at = std::chrono::steady_clock::now();
        auto rebooted = Reboot(*appliance, options);
        if (rebooted->ReadFile("/volume1/f") != "x") state.SkipWithError("the synced file is lost");
        reboot += MillisecondsSince(at);
    }
    const auto mean = benchmark::Counter::kAvgIterations;
    state.counters["start_ms"] = benchmark::Counter(start, mean);
    state.counters["cut_ms"] = benchmark::Counter(cut, mean);
    state.counters["reboot_ms"] = benchmark::Counter(reboot, mean);
}
BENCHMARK(BM_Ext4ApplianceStartCutAndReboot)->Unit(benchmark::kMillisecond)->UseRealTime();

// The disk simulator's peak resident set (VmHWM) in KiB, found among the appliance's processes.
double DiskDaemonPeakKiB(const Appliance& appliance) {
    for (const std::string& process : appliance.HostProcesses("kivo-disksim")) {
        std::ifstream status(process + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:")) return std::stod(line.substr(6));
        }
    }
    return 0;
}

// Writing a file on an ext4 volume of the simulated disk and syncing it (fsync: every pending
// write of it made durable), removed again each time; with the peak resident set of the disk
// simulator after all of it (its pending data lives in an overlay file, not in the daemon).
void BM_DiskWriteAndFsync(benchmark::State& state) {
    if (!HaveRealRoot()) {
        state.SkipWithError("needs real root: loop devices");
        return;
    }
    const auto megabytes = state.range(0);
    Appliance appliance(PowerCutOptions());
    const std::string write =
        "/bin/dd if=/dev/zero of=/volume1/big bs=1M count=" + std::to_string(megabytes) +
        " 2>/dev/null && /.sim/bin/fileops fsync "
        "/volume1/big && /bin/rm /volume1/big && /.sim/bin/fileops fsync "
        "/volume1";
    for (auto _ : state) {
        if (appliance.Shell(write).status != 0) state.SkipWithError("the write failed");
    }
    state.SetBytesProcessed(state.iterations() * megabytes * (1 << 20));
    state.counters["disksim_peak_KiB"] = DiskDaemonPeakKiB(appliance);
    // The largest pending volume: the same file written and left unsynced.
    appliance.Shell(
        "/bin/dd if=/dev/zero of=/volume1/big bs=1M count=" + std::to_string(megabytes) +
        " 2>/dev/null && /.sim/bin/fileops writeback /volume1/big");
    state.counters["pending_MiB"] =
        static_cast<double>(ReadDiskState(appliance).pending) / (1 << 20);
    state.counters["disksim_peak_KiB_pending"] = DiskDaemonPeakKiB(appliance);
}
BENCHMARK(BM_DiskWriteAndFsync)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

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
