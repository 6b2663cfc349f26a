// The cost of starting updater where the boot scripts start it, against /bin/true (the host's,
// a small dynamically linked C program): samples of 100 starts in a loop inside the simulated
// appliance, the two sides in alternating order. Compared: the configuration upgrade of a boot
// event that has no steps to run ("-c before_scemd_start -p <version file>") and the help text
// ("-h"). Each comparison reports wall and processor time per start and the peak resident set,
// and ends with the ratio of the wall-time medians. Run as root:
//
//   build/default/bench/updater/updater_startup_compare [--samples N] [--starts N]
//                                                      [--updater PATH]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "side_by_side.h"
#include "sim/appliance.h"

namespace {

using kivo::bench::Side;

constexpr char kUpdater[] = "/.bench/updater";
constexpr char kTrue[] = "/.bench/true";
constexpr char kStartLoop[] = "/.bench/start_loop";

struct Loop {
    double wallMs = 0;  // per start
    double cpuMs = 0;   // per start
    long maxRssKiB = 0;
};

Loop RunLoop(kivo::sim::Appliance& appliance, int starts, const std::vector<std::string>& argv) {
    std::vector<std::string> command = {kStartLoop, std::to_string(starts)};
    command.insert(command.end(), argv.begin(), argv.end());
    kivo::sim::RunOptions options;
    options.timeout = std::chrono::minutes(5);
    const kivo::sim::RunResult result = appliance.Run(command, options);
    long long wallUs = 0;
    long long cpuUs = 0;
    Loop loop;
    std::istringstream numbers(result.out);
    if (result.status != 0 || !(numbers >> wallUs >> cpuUs >> loop.maxRssKiB)) {
        std::fprintf(stderr, "start loop of %s failed: %s\n", argv[0].c_str(),
                     result.Describe().c_str());
        std::exit(1);
    }
    loop.wallMs = static_cast<double>(wallUs) / 1000.0 / starts;
    loop.cpuMs = static_cast<double>(cpuUs) / 1000.0 / starts;
    return loop;
}

void Compare(kivo::sim::Appliance& appliance, const std::vector<std::string>& updaterArgv,
             int samples, int starts) {
    std::string shown = "updater";
    for (std::size_t i = 1; i < updaterArgv.size(); ++i) shown += " " + updaterArgv[i];
    Side wall{"updater", {}};
    Side wallTrue{"/bin/true", {}};
    Side cpu{"updater", {}};
    Side cpuTrue{"/bin/true", {}};
    long rss = 0;
    long rssTrue = 0;
    kivo::bench::Alternate(
        samples, wall,
        [&] {
            const Loop loop = RunLoop(appliance, starts, updaterArgv);
            cpu.samples.push_back(loop.cpuMs);
            rss = std::max(rss, loop.maxRssKiB);
            return loop.wallMs;
        },
        wallTrue,
        [&] {
            const Loop loop = RunLoop(appliance, starts, {kTrue});
            cpuTrue.samples.push_back(loop.cpuMs);
            rssTrue = std::max(rssTrue, loop.maxRssKiB);
            return loop.wallMs;
        });
    std::printf("%s against /bin/true, %d starts per sample\n", shown.c_str(), starts);
    std::printf(" processor time per start:\n");
    kivo::bench::PrintSides("ms", cpu, cpuTrue);
    std::printf(" processor time ratio (medians): %.3f\n",
                kivo::bench::Summarize(cpu.samples).median /
                    kivo::bench::Summarize(cpuTrue.samples).median);
    std::printf(" peak resident set: updater %.2f MiB, /bin/true %.2f MiB\n", rss / 1024.0,
                rssTrue / 1024.0);
    std::printf(" wall time per start:\n");
    kivo::bench::PrintSides("ms", wall, wallTrue);
    kivo::bench::PrintRatio(wall, wallTrue);
}

}  // namespace

int main(int argc, char** argv) {
    int samples = 11;
    int starts = 100;
    std::string updater = kivo::sim::UpdaterProgram();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
            samples = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--starts") == 0 && i + 1 < argc) {
            starts = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--updater") == 0 && i + 1 < argc) {
            updater = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--samples N] [--starts N] [--updater PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        kivo::sim::Appliance appliance;
        appliance.InstallProgram(updater, kUpdater);
        appliance.InstallProgram("/bin/true", kTrue);
        appliance.InstallProgram(KIVO_START_LOOP, kStartLoop);
        // One untimed loop of each, so that both start from a warm page cache.
        RunLoop(appliance, starts, {kUpdater, "-h"});
        RunLoop(appliance, starts, {kTrue});
        Compare(appliance, {kUpdater, "-c", "before_scemd_start", "-p", "/etc.defaults/VERSION"},
                samples, starts);
        std::printf("\n");
        Compare(appliance, {kUpdater, "-h"}, samples, starts);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
