// The cost of making the update durable: the demo's full update (build 1000 to 1001, the kernel
// one erase block larger than its partition, every partition backed up, written and verified,
// the archives staged, the boot images copied to the disk, the replaced build's configuration
// migration) on an appliance whose system folders and data volume are ext4 file systems on the
// simulated disk, mounted as the appliance mounts them, against the same update with every sync
// turned into a call that does nothing (a preloaded library). The two sides run in turn on fresh
// appliances. For each side: the wall time of the updater's run; the same with the sync of the
// disk's file systems right after it, which puts on the disk what the updater without its syncs
// left in the page cache (the sync the restart after an update makes); and the updater's peak
// resident set (VmHWM, with the programs it started beside it). Run as root:
//
//   build/default/bench/updater/updater_sync_cost_compare [--rounds N] [--pace-us N]
//
// The simulated flash is as fast as memory: an update of its 8 MiB takes a tenth of a second,
// where the appliance's NOR chip takes minutes, so the syncs' share of the run is far larger here
// than on the appliance. --pace-us makes every read and write of the flash take at least that
// long, for a flash nearer the appliance's (16 KiB per write).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peak_rss_run.h"
#include "side_by_side.h"
#include "sim/appliance.h"
#include "sim/package_builder.h"
#include "sim/power_cut.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::Board;

constexpr char kPackageDir[] = "/volume1/upd@te";
constexpr char kNoSync[] = "/.sim/lib/no-sync.so";

struct Sample {
    double seconds = 0;
    double withDiskSync = 0;  // the run and the sync of the disk after it
    long ownKiB = 0;
    long withChildrenKiB = 0;
};

std::string ReadHost(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

ApplianceOptions Options() {
    ApplianceOptions options;
    kivo::sim::Install(options, kivo::sim::StandardRelease(Board::Normal, 1000));
    options.disk = kivo::sim::StandardDisk();
    options.disk->systemOnDisk = true;  // the configuration migration writes there
    options.volumes = {kivo::sim::VolumeSpec{"/volume1", 0, 0755, false, 3}};
    options.network.kind = kivo::sim::LinkKind::None;
    return options;
}

kivo::sim::PackageSpec Package() {
    kivo::sim::Release next = kivo::sim::StandardRelease(Board::Normal, 1001);
    const auto installed =
        kivo::sim::InstalledFlash(kivo::sim::StandardRelease(Board::Normal, 1000));
    for (const auto& partition : installed.partitions) {
        if (partition.name == "zImage") {
            next.partitions["zImage"] =
                kivo::sim::PatternBytes(partition.size + 0x8000, "zImage-1001");
        }
    }
    kivo::sim::PackageSpec package = kivo::sim::PackageOf(next);
    package.hda1 = std::string(8u << 20, 'h');
    package.packages = {{"app.spk", std::string(4u << 20, 'p')}};
    package.indexdb = std::string(256u << 10, 'i');
    return package;
}

// One update on a fresh appliance, with or without its syncs.
Sample Update(bool withSyncs, int paceUs) {
    Appliance appliance(Options());
    if (paceUs > 0) {
        appliance.Flash().Control("pace write " + std::to_string(paceUs));
        appliance.Flash().Control("pace read " + std::to_string(paceUs));
    }
    kivo::sim::BuildPackage(appliance, kPackageDir, Package());
    appliance.MakeDirectories("/.sim/lib");
    appliance.WriteFile(kNoSync, ReadHost(KIVO_NO_SYNC_LIBRARY), 0755);
    kivo::sim::SyncDisk(appliance);  // the unpacked package is on the disk before the update
    kivo::sim::RunOptions run;
    if (!withSyncs) run.env = {std::string("LD_PRELOAD=") + kNoSync};
    const kivo::bench::PeakRun update =
        kivo::bench::RunWithPeakRss(appliance, {std::string(kPackageDir) + "/updater"}, run);
    const auto start = std::chrono::steady_clock::now();
    kivo::sim::SyncDisk(appliance);
    Sample sample;
    sample.seconds = update.seconds;
    sample.withDiskSync =
        update.seconds +
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sample.ownKiB = update.ownKiB;
    sample.withChildrenKiB = update.withChildrenKiB;
    if (update.result.status != 0 || !update.measured ||
        appliance.ReadFile("/tmp/update.progress").rfind("R:0:", 0) != 0) {
        std::fprintf(stderr, "updater_sync_cost_compare: the update failed: %s\n",
                     update.result.Describe().c_str());
        std::exit(1);
    }
    return sample;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    int paceUs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--pace-us") == 0 && i + 1 < argc) {
            paceUs = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: updater_sync_cost_compare [--rounds N] [--pace-us N]\n");
            return 2;
        }
    }
    if (!kivo::sim::HaveRealRoot()) {
        std::fprintf(stderr, "updater_sync_cost_compare: needs real root (the disk)\n");
        return 2;
    }
    kivo::bench::Side synced{"with the syncs", {}};
    kivo::bench::Side unsynced{"syncs taken out", {}};
    kivo::bench::Side syncedDisk{"with the syncs", {}};
    kivo::bench::Side unsyncedDisk{"syncs taken out", {}};
    long syncedKiB = 0;
    long unsyncedKiB = 0;
    long syncedAllKiB = 0;
    long unsyncedAllKiB = 0;
    kivo::bench::Alternate(
        rounds, synced,
        [&] {
            const Sample s = Update(true, paceUs);
            syncedKiB = std::max(syncedKiB, s.ownKiB);
            syncedAllKiB = std::max(syncedAllKiB, s.withChildrenKiB);
            syncedDisk.samples.push_back(s.withDiskSync);
            return s.seconds;
        },
        unsynced,
        [&] {
            const Sample s = Update(false, paceUs);
            unsyncedKiB = std::max(unsyncedKiB, s.ownKiB);
            unsyncedAllKiB = std::max(unsyncedAllKiB, s.withChildrenKiB);
            unsyncedDisk.samples.push_back(s.withDiskSync);
            return s.seconds;
        });
    std::printf(
        "full update on ext4 (normal board, kernel moved, 8 MiB archive and 4 MiB of "
        "packages staged)%s\n",
        paceUs > 0
            ? (", flash paced at " + std::to_string(paceUs) + " us per read and write").c_str()
            : "");
    std::printf(" the updater's run, wall time:\n");
    kivo::bench::PrintSides("s", synced, unsynced);
    kivo::bench::PrintRatio(synced, unsynced);
    std::printf(" the updater's run and the sync of the disk after it, wall time:\n");
    kivo::bench::PrintSides("s", syncedDisk, unsyncedDisk);
    kivo::bench::PrintRatio(syncedDisk, unsyncedDisk);
    std::printf(
        "  peak resident set: with the syncs %.1f MiB (%.1f MiB with the programs it "
        "ran), syncs taken out %.1f MiB (%.1f MiB)\n",
        syncedKiB / 1024.0, syncedAllKiB / 1024.0, unsyncedKiB / 1024.0, unsyncedAllKiB / 1024.0);
    return 0;
}
