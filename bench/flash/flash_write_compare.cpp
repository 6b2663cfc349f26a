// The engine's erase, write and verification of one partition against mtd-utils flashcp, which
// erases, writes and verifies the same image on the same simulated partition, for a kernel
// partition of 8 MiB and one of 64 MiB. Both run as whole processes in one simulated appliance,
// in alternating order, timed from the outside; the engine's progress-file writes are counted
// in one extra run under strace. Each comparison ends with the ratio of the medians (engine /
// flashcp). Run as root:
//
//   build/default/bench/flash/flash_write_compare [--runs N] [--engine PATH] [--only MIB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "sim/appliance.h"

namespace {

using kivo::bench::Side;
using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::Board;
using kivo::sim::FlashSpec;
using kivo::sim::RunResult;

constexpr char kPackage[] = "/volume1/bench";
constexpr char kFlashcp[] = "/usr/sbin/flashcp";
constexpr char kStrace[] = "/usr/bin/strace";

// A normal board whose kernel partition has the given size, each partition half full.
FlashSpec BenchFlash(std::uint32_t kernelBytes) {
    const kivo::sim::FlashLayoutRow layout[] = {{"RedBoot", 0x40000},
                                                {"zImage", kernelBytes},
                                                {"rd.gz", 0x300000},
                                                {"AllLib.tgz", 0x180000},
                                                {"vendor", 0x10000},
                                                {"kivocfg", 0x110000},
                                                {kivo::sim::kRedBootConfigName, 0x10000},
                                                {kivo::sim::kFisDirectoryName, 0x10000}};
    std::map<std::string, std::vector<std::uint8_t>> contents;
    for (const auto& row : layout) {
        contents[row.name] = kivo::sim::PatternBytes(row.size / 2, row.name);
    }
    return kivo::sim::LaidOutFlash(Board::Normal, layout, contents);
}

// Runs a command and returns its wall time in ms; exits when it fails or leaves other bytes.
double TimedRun(Appliance& appliance, const std::vector<std::string>& argv,
                const std::vector<std::uint8_t>& image) {
    kivo::sim::RunOptions options;
    options.cwd = kPackage;
    options.timeout = std::chrono::minutes(10);
    const auto start = std::chrono::steady_clock::now();
    const RunResult result = appliance.Run(argv, options);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (result.status != 0) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.Describe().c_str());
        std::exit(1);
    }
    if (appliance.Flash().Contents("mtd1") != image) {
        std::fprintf(stderr, "%s left other bytes in the partition\n", argv[0].c_str());
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(elapsed).count();
}

// The progress-file writes of one engine run: its opens of the file, as strace sees them.
int ProgressWrites(Appliance& appliance, const std::string& engine) {
    kivo::sim::RunOptions options;
    options.cwd = kPackage;
    options.timeout = std::chrono::minutes(10);
    const RunResult result = appliance.Run(
        {kStrace, "-f", "-qq", "-e", "trace=open,openat", "-o", "/tmp/engine.trace", engine},
        options);
    if (result.status != 0) {
        std::fprintf(stderr, "traced engine run failed: %s\n", result.Describe().c_str());
        std::exit(1);
    }
    std::istringstream trace(appliance.ReadFile("/tmp/engine.trace"));
    int writes = 0;
    for (std::string line; std::getline(trace, line);) {
        if (line.find("\"/tmp/update.progress\"") != std::string::npos) ++writes;
    }
    return writes;
}

void Compare(const std::string& engineProgram, std::uint32_t megabytes, int runs) {
    const std::uint32_t bytes = megabytes << 20;
    ApplianceOptions options;
    options.flash = BenchFlash(bytes);
    options.volumes = {kivo::sim::VolumeSpec{"/volume1", 3ull * bytes + (64ull << 20)}};
    Appliance appliance(options);
    appliance.MakeDirectories(kPackage);
    const std::string engine = std::string(kPackage) + "/engine_write";
    appliance.InstallProgram(engineProgram, engine);
    appliance.InstallProgram(kFlashcp, kFlashcp);
    appliance.InstallProgram(kStrace, kStrace);
    const auto image = kivo::sim::PatternBytes(bytes, "zImage-bench");
    appliance.WriteFile(std::string(kPackage) + "/zImage", std::string(image.begin(), image.end()));

    const std::vector<std::string> flashcpArgv = {kFlashcp, "zImage", "/dev/mtd1"};
    // One of each first, untimed, so that both start from a warm page cache.
    TimedRun(appliance, {engine}, image);
    TimedRun(appliance, flashcpArgv, image);
    Side engineSide{"engine (UPDTDoPatch)", {}};
    Side flashcpSide{"flashcp", {}};
    kivo::bench::Alternate(
        runs, engineSide, [&] { return TimedRun(appliance, {engine}, image); }, flashcpSide,
        [&] { return TimedRun(appliance, flashcpArgv, image); });
    const int writes = ProgressWrites(appliance, engine);

    std::printf("%u MiB erase+write+verify on the simulated flash\n", megabytes);
    kivo::bench::PrintSides("ms", engineSide, flashcpSide);
    std::printf("  progress-file writes of one engine run: %d\n", writes);
    kivo::bench::PrintRatio(engineSide, flashcpSide);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    int only = 0;
    std::string engine = KIVO_FLASH_ENGINE_WRITE;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--engine") == 0 && i + 1 < argc) {
            engine = argv[++i];
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--engine PATH] [--only MIB]\n", argv[0]);
            return 2;
        }
    }
    try {
        bool first = true;
        for (const std::uint32_t megabytes : {8u, 64u}) {
            if (only != 0 && static_cast<std::uint32_t>(only) != megabytes) continue;
            if (!first) std::printf("\n");
            first = false;
            Compare(engine, megabytes, runs);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
