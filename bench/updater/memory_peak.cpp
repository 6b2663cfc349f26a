// The updater's peak resident set where it does the most: a full update of the simulated
// appliance, the demo's update (build 1000 to 1001 with a kernel that needs one erase block
// more than its partition has, so partitions are moved; every partition backed up, written and
// verified; the system archive, packages and index staged; the boot images copied to the disk;
// the configuration migration of the replaced build) on the normal and on the junior board, and
// the configuration migration of an appliance that ran build 2173, at each boot event of the
// first boot. The updater runs under /.sim/bin/peak-rss: its own peak (VmHWM at its exit) and
// the peak with the programs it started and waited for (wait4). Each figure is the largest of
// the runs, beside the wall time of the run. Run as root:
//
//   build/default/bench/updater/updater_memory_peak [--runs N] [--updater PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peak_rss_run.h"
#include "sim/appliance.h"
#include "sim/old_release.h"
#include "sim/package_builder.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::Board;

constexpr char kPackageDir[] = "/volume1/upd@te";

struct Peak {
    long ownKiB = 0;
    long withChildrenKiB = 0;
    double seconds = 0;
};

// Runs the command under peak-rss; the command must exit with 0.
Peak Measure(Appliance& appliance, const std::vector<std::string>& command) {
    const kivo::bench::PeakRun run = kivo::bench::RunWithPeakRss(appliance, command);
    if (run.result.status != 0 || !run.measured) {
        std::fprintf(stderr, "updater_memory_peak: %s failed: %s\n", command[0].c_str(),
                     run.result.Describe().c_str());
        std::exit(1);
    }
    return {run.ownKiB, run.withChildrenKiB, run.seconds};
}

// The demo's update on a fresh appliance of the board.
Peak FullUpdate(Board board, const std::string& updater) {
    const kivo::sim::Release installed = kivo::sim::StandardRelease(board, 1000);
    kivo::sim::Release next = kivo::sim::StandardRelease(board, 1001);
    for (const auto& partition : kivo::sim::InstalledFlash(installed).partitions) {
        if (partition.name == "zImage") {
            next.partitions["zImage"] =
                kivo::sim::PatternBytes(partition.size + 0x8000, "zImage-1001");
        }
    }
    ApplianceOptions options;
    kivo::sim::Install(options, installed);
    options.volumes = {kivo::sim::VolumeSpec{"/volume1", 256ull << 20}};
    options.disk = kivo::sim::StandardDisk(
        {{"/etc.defaults/VERSION", kivo::sim::VersionFileText({{"majorversion", "4"},
                                                               {"minorversion", "0"},
                                                               {"buildphase", "0"},
                                                               {"buildnumber", "1000"}})}});
    Appliance appliance(options);
    appliance.Run({"/usr/sbin/crond"});
    kivo::sim::PackageSpec package = kivo::sim::PackageOf(next);
    package.updaterProgram = updater;
    package.packages = {{"app.spk", std::string(1u << 20, 'p')}};
    package.indexdb = "index database\n";
    kivo::sim::BuildPackage(appliance, kPackageDir, package);
    const Peak peak = Measure(appliance, {std::string(kPackageDir) + "/updater"});
    const std::string progress = appliance.ReadFile("/tmp/update.progress");
    if (progress.rfind("R:0:", 0) != 0) {
        std::fprintf(stderr, "updater_memory_peak: the update did not complete: %s\n",
                     progress.c_str());
        std::exit(1);
    }
    return peak;
}

// The first boot of the new release on an appliance that ran build 2173: the largest peak of the
// boot events' runs, and their wall time together.
Peak OldReleaseMigration(const std::string& updater) {
    ApplianceOptions options;
    options.programs["/usr/sbin/updater"] = updater;
    kivo::sim::AddFiles(options, kivo::sim::OldReleaseFiles());
    Appliance appliance(options);
    Peak largest;
    for (const char* event : {"before_network_start", "before_space_assemble", "before_scemd_start",
                              "before_service_start"}) {
        const Peak peak =
            Measure(appliance, {"/usr/sbin/updater", "-c", event, "-p", "/etc.defaults/VERSION"});
        largest.ownKiB = std::max(largest.ownKiB, peak.ownKiB);
        largest.withChildrenKiB = std::max(largest.withChildrenKiB, peak.withChildrenKiB);
        largest.seconds += peak.seconds;
    }
    return largest;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::string updater = kivo::sim::UpdaterProgram();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--updater" && i + 1 < argc) {
            updater = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--updater PATH]\n", argv[0]);
            return 2;
        }
    }
    if (!kivo::sim::HaveRealRoot()) {
        std::printf("updater_memory_peak: skipped, needs real root (the disk is a loop device)\n");
        return 0;
    }
    const struct {
        const char* name;
        Peak (*measure)(const std::string&);
    } scenarios[] = {
        {"full update, normal board",
         [](const std::string& u) { return FullUpdate(Board::Normal, u); }},
        {"full update, junior board",
         [](const std::string& u) { return FullUpdate(Board::Junior, u); }},
        {"old-release migration (4 boot events)", OldReleaseMigration},
    };
    std::printf("peak resident set of %s, largest of %d runs\n", updater.c_str(), runs);
    std::printf("  %-40s %12s %16s %10s\n", "", "updater", "with children", "wall");
    for (const auto& scenario : scenarios) {
        Peak largest;
        for (int run = 0; run < runs; ++run) {
            const Peak peak = scenario.measure(updater);
            largest.ownKiB = std::max(largest.ownKiB, peak.ownKiB);
            largest.withChildrenKiB = std::max(largest.withChildrenKiB, peak.withChildrenKiB);
            largest.seconds = std::max(largest.seconds, peak.seconds);
        }
        std::printf("  %-40s %8.1f MiB %12.1f MiB %8.2f s\n", scenario.name,
                    largest.ownKiB / 1024.0, largest.withChildrenKiB / 1024.0, largest.seconds);
        std::fflush(stdout);
    }
    return 0;
}
