// The engine's write and verification of one 8 MiB partition against mtd-utils flashcp, which
// erases, writes and verifies the same image on the same simulated partition. Both run as whole
// processes in one simulated appliance, alternately, and are timed from the outside; the medians
// and their ratio (engine / flashcp) are printed. Run as root.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sim/appliance.h"

namespace {

using kivo::sim::Appliance;
using kivo::sim::ApplianceOptions;
using kivo::sim::Board;
using kivo::sim::FlashSpec;
using kivo::sim::RunResult;

constexpr std::uint32_t kPartitionBytes = 8u << 20;
constexpr char kPackage[] = "/volume1/bench";
constexpr char kFlashcp[] = "/usr/sbin/flashcp";

// A normal board whose kernel partition is 8 MiB, each partition half full.
FlashSpec BenchFlash() {
    constexpr kivo::sim::FlashLayoutRow layout[] = {
        {"RedBoot", 0x40000},    {"zImage", kPartitionBytes}, {"rd.gz", 0x300000},
        {"AllLib.tgz", 0x180000}, {"vendor", 0x10000},        {"kivocfg", 0x110000},
        {"RedBoot Config", 0x10000}, {"FIS Directory", 0x10000}};
    std::map<std::string, std::vector<std::uint8_t>> contents;
    for (const auto& row : layout) contents[row.name] = kivo::sim::PatternBytes(row.size / 2, row.name);
    return kivo::sim::LaidOutFlash(Board::Normal, layout, contents);
}

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs a command and returns its wall time; exits when it fails or leaves the wrong bytes.
double TimedRun(Appliance& appliance, const std::vector<std::string>& argv,
                const std::vector<std::uint8_t>& image) {
    kivo::sim::RunOptions options;
    options.cwd = kPackage;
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
    return Milliseconds(elapsed);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N]\n", argv[0]);
            return 2;
        }
    }
    try {
        ApplianceOptions options;
        options.flash = BenchFlash();
        Appliance appliance(options);
        appliance.MakeDirectories(kPackage);
        appliance.InstallProgram(KIVO_FLASH_ENGINE_WRITE, std::string(kPackage) + "/engine_write");
        appliance.InstallProgram(kFlashcp, kFlashcp);
        const auto image = kivo::sim::PatternBytes(kPartitionBytes, "zImage-bench");
        appliance.WriteFile(std::string(kPackage) + "/zImage",
                            std::string(image.begin(), image.end()));

        std::vector<double> engine;
        std::vector<double> flashcp;
        // One of each first, untimed, so that both start from a warm page cache.
        TimedRun(appliance, {std::string(kPackage) + "/engine_write"}, image);
        TimedRun(appliance, {kFlashcp, "zImage", "/dev/mtd1"}, image);
        for (int i = 0; i < runs; ++i) {
            engine.push_back(TimedRun(appliance, {std::string(kPackage) + "/engine_write"}, image));
            flashcp.push_back(TimedRun(appliance, {kFlashcp, "zImage", "/dev/mtd1"}, image));
        }
        const double engineMs = Median(engine);
        const double flashcpMs = Median(flashcp);
        std::printf("8 MiB erase+write+verify on the simulated flash, %d runs each (median)\n",
                    runs);
        std::printf("  engine (UPDTDoPatch)  %8.1f ms\n", engineMs);
        std::printf("  flashcp               %8.1f ms\n", flashcpMs);
        std::printf("  ratio engine/flashcp  %8.2f\n", engineMs / flashcpMs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
