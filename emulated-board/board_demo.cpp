#include "emulated-board/board_demo.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/update_errors.h"
#include "demo/demo_display.h"
#include "emulated-board/emulated_board.h"
#include "sim/package_builder.h"

namespace kivo::board {

namespace {

using demo::Indent;
using demo::Section;

constexpr char kInstalledUpdater[] = "/usr/kivo/bin/updater";

// The kernel's partition list beside the FIS directory, a line per device; true when the two
// name the same partitions with the same sizes.
bool ShowKernelPartitions(const std::vector<sim::FisEntry>& kernel,
                          const std::vector<sim::FisEntry>& fis) {
    bool same = kernel.size() == fis.size();
    for (std::size_t i = 0; i < kernel.size() || i < fis.size(); ++i) {
        const std::string device = "mtd" + std::to_string(i);
        const sim::FisEntry* k = i < kernel.size() ? &kernel[i] : nullptr;
        const sim::FisEntry* f = i < fis.size() ? &fis[i] : nullptr;
        const bool match = k != nullptr && f != nullptr && k->name == f->name && k->size == f->size;
        same = same && match;
        std::printf("  %-5s %-16s 0x%08X   FIS: %-16s 0x%08X%s\n", device.c_str(),
                    k != nullptr ? k->name.c_str() : "-", k != nullptr ? k->size : 0,
                    f != nullptr ? f->name.c_str() : "-", f != nullptr ? f->size : 0,
                    match ? "" : "   (differs)");
    }
    return same;
}

std::string FileOf(const std::map<std::string, std::string>& tree, const std::string& path) {
    const auto found = tree.find(path);
    return found == tree.end() ? "" : found->second;
}

}  // namespace

int BoardDemo(sim::Board kind, bool inPlace) {
    const sim::Release installed = sim::StandardRelease(kind, 1000);
    sim::Release next = sim::StandardRelease(kind, 1001);
    // The new kernel needs one erase block more than its partition has.
    const sim::FlashSpec layout = sim::InstalledFlash(installed);
    std::uint32_t kernelRoom = 0;
    for (const auto& partition : layout.partitions) {
        if (partition.name == "zImage") kernelRoom = partition.size;
    }
    next.partitions["zImage"] = sim::PatternBytes(kernelRoom + 0x8000, "zImage-1001");

    std::printf(
        "Emulated board: QEMU ppce500, the board's kernel with the flash driver "
        "extensions, %s board (%u MiB NOR flash), KOS 4.0 build %d installed.\n",
        kind == sim::Board::Junior ? "junior" : "normal", layout.chipSize >> 20, installed.build);
    std::printf("%s\n", ElfLine(InstalledApplianceProgram(kInstalledUpdater)).c_str());
    EmulatedBoard board(UpdateSetup(installed, sim::PackageOf(next)));
    std::printf(
        "Update package in /volume1/upd@te: build %d; zImage %zu bytes (its partition "
        "holds %u).\n",
        next.build, next.partitions.at("zImage").size(), kernelRoom);
    const auto fisBefore = board.FisTable();
    Section("Flash before the update (FIS directory)");
    std::printf("%s", FisText(fisBefore).c_str());

    Section("Running /volume1/upd@te/updater on the board");
    demo::Progress reached;
    std::string last;
    const auto drawn = [&](const std::string& line) {
        if (!line.starts_with("@@progress ")) return;
        const std::string record = line.substr(11);
        const demo::Progress progress = demo::ParseProgress(record);
        const std::string shown = record.substr(0, record.find(':', 2));
        if (!progress.valid || shown == last) return;
        demo::DrawProgress(progress, inPlace, reached.value);
        if (progress.value >= 0) reached = progress;
        last = shown;
    };
    const auto stepEnded = [](const std::string& name, const BoardStep& step) {
        if (name == "cpu") std::printf("  board CPU: %s\n", CpuOf(step.output).c_str());
    };
    const BoardRun run = board.Boot(kUpdateScenario, std::chrono::minutes(10), drawn, stepEnded);
    if (inPlace && !last.empty()) std::printf("\n");
    if (!run.finished) {
        std::printf("  The board did not finish its run%s:\n%s", run.timedOut ? " in time" : "",
                    Indent(run.console).c_str());
        return 1;
    }
    std::printf("  (%.1f s from power-on to power-off)\n",
                static_cast<double>(run.took.count()) / 1000);

    const auto fisAfter = board.FisTable();
    Section("Flash after the update (FIS directory)");
    std::printf("%s", FisText(fisAfter).c_str());
    const auto changes = demo::ChangedFisRecords(fisBefore, fisAfter);
    for (const auto& change : changes) std::printf("  changed: %s\n", change.c_str());
    if (changes.empty()) std::printf("  (unchanged)\n");

    Section("The board's kernel at the next boot (/proc/mtd beside the FIS directory)");
    const BoardRun again = board.Boot("board_step mtd cat /proc/mtd\n");
    const bool kernelAgrees =
        again.finished && ShowKernelPartitions(ParseProcMtd(again.Step("mtd").output), fisAfter);

    const auto system = board.SystemTree();
    Section("Update log (/var/log/kivoupdate.log)");
    const std::string updateLog = FileOf(system, "/var/log/kivoupdate.log");
    std::printf("%s", updateLog.empty() ? "  (none)\n" : Indent(updateLog).c_str());
    Section("System log");
    std::printf("%s", Indent(FileOf(system, "/.board/system.log")).c_str());

    Section("Result");
    const BoardStep update = run.Step("update");
    const std::string record = run.progress.empty() ? "" : run.progress.back();
    const char* name = UPDTErrorName(update.status);
    std::printf("  updater exit status %d (%s), final progress record \"%s\"\n", update.status,
                name != nullptr ? name : "?", record.substr(0, record.find(':', 2) + 1).c_str());
    const demo::Progress final = demo::ParseProgress(record);
    if (update.status == 0 && final.valid && final.stage == 'R') {
        std::printf("  The update completed on the board.\n");
    } else {
        std::printf("  The update did not complete: it stopped in stage %c (%s).\n", final.stage,
                    demo::StageName(final.stage));
    }
    std::printf("  At the next boot the board's kernel %s.\n",
                kernelAgrees ? "lists the partitions of the FIS directory the updater wrote"
                             : "does NOT list the partitions of the FIS directory (see above)");
    return update.status == 0 && final.stage == 'R' && kernelAgrees ? 0 : 1;
}

}  // namespace kivo::board
