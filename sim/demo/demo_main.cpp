// kivo-demo: a firmware update of the simulated appliance, shown as it happens.
//
// The appliance has a normal board with build 1000 installed; the update package is build 1001,
// whose kernel has grown by one erase block, so the flash engine must take a block from a
// neighbour and move the partitions behind the kernel; the installed settings carry old time
// switches for the configuration migration. The real updater runs inside; its progress file
// drives a progress bar; then come the flash map before and after, the migrated settings, the
// update log, the system log and the result, all read from the appliance, never assumed.
//
//   kivo-demo [--junior] [--plain] [--fail <point>] [--save-flash <directory>]
//             [--updater <program>]
//   kivo-demo --old-release
//   kivo-demo --board [--junior] [--plain]
//
// --junior uses the junior board; --plain draws no progress bar in place (for logs).
// --fail arms a fault for the same update (erase, write, verify, fis, staging or power-cut) and
// shows where the update stopped, the rollback, and whether the flash is as before. A power cut
// takes the disk with the flash: the data volume is then ext4 on the disk, and the appliance
// starts again from what the disk and the flash kept to show what the backup holds.
// --save-flash writes the chip as it was before and after the run (before.img, after.img) and,
// after a power cut on the disk, the disk's image as the power cut left it (disk.img, sparse).
// --updater puts another updater program into the package (a build for another machine runs
// under its user-mode emulator).
// --old-release shows instead the configuration migration of an appliance that ran build 2173
// (sim/fixtures/old_release): the first boot of the new release runs the updater for each boot
// event; then every file it changed, as a unified diff, and the system log of each run.
// --board runs the same update on the emulated board (a build with the board preset:
// emulated-board/board_demo.h).
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/update_errors.h"
#ifdef KIVO_DEMO_BOARD
#include "emulated-board/board_demo.h"
#endif
#include "demo/demo_display.h"
#include "sim/appliance.h"
#include "sim/host_util.h"
#include "sim/old_release.h"
#include "sim/package_builder.h"
#include "sim/power_cut.h"
#include "sim/text_diff.h"

namespace {

using namespace kivo::sim;
using namespace std::chrono_literals;
using kivo::demo::ChangedFisRecords;
using kivo::demo::DrawProgress;
using kivo::demo::Indent;
using kivo::demo::ParseProgress;
using kivo::demo::Progress;
using kivo::demo::Section;
using kivo::demo::StageName;
using kivo::sim::detail::ReadHostFile;

constexpr char kPackageDir[] = "/volume1/upd@te";
// The disk partition of the data volume when the power cut is shown on a disk.
constexpr int kDataPartition = 3;
// The engine writes the flash in blocks of this size.
constexpr unsigned kWriteBlock = 16384;
constexpr char kZoneDirectory[] = "/usr/share/zoneinfo/Timezone";

// Runs the updater and draws its progress until it ends; `reached` is the last progress record
// before the final one (where the update stopped).
RunResult RunUpdater(Appliance& appliance, const std::vector<std::string>& updater, bool inPlace,
                     Progress& reached, const std::vector<std::string>& prefix = {}) {
    RunOptions options;
    options.timeout = 600s;
    // The kernel's time zone is host-wide, not the sandbox's: the updater's call that sets it
    // is made to fail (the updater logs it and goes on).
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr",
                             std::to_string(SYS_settimeofday), "--"});
    argv.insert(argv.end(), updater.begin(), updater.end());
    const PendingRun run = appliance.Start(argv, options);
    std::string last;
    for (;;) {
        const auto result = appliance.TryWait(run);
        if (appliance.Exists("/tmp/update.progress")) {
            const std::string record = appliance.ReadFile("/tmp/update.progress");
            const Progress progress = ParseProgress(record);
            const std::string shown = record.substr(0, record.find(':', 2));
            if (progress.valid && shown != last) {
                DrawProgress(progress, inPlace, reached.value);
                if (progress.value >= 0) reached = progress;
                last = shown;
            }
        }
        if (result) {
            if (inPlace) std::printf("\n");
            return *result;
        }
        std::this_thread::sleep_for(30ms);
    }
}

// Partitions whose window, FIS record or content changed.
std::vector<std::string> Changes(const FlashStatus& before, const FlashStatus& after,
                                 const std::vector<FisEntry>& fisBefore,
                                 const std::vector<FisEntry>& fisAfter,
                                 const std::map<std::string, std::uint32_t>& sumsBefore,
                                 const std::map<std::string, std::uint32_t>& sumsAfter) {
    std::vector<std::string> changes;
    for (std::size_t i = 0; i < after.windows.size() && i < before.windows.size(); ++i) {
        const auto& b = before.windows[i];
        const auto& a = after.windows[i];
        std::string what;
        if (a.base != b.base || a.size != b.size) what += " moved or resized;";
        if (sumsBefore.at(a.device) != sumsAfter.at(a.device)) what += " content rewritten;";
        if (!what.empty()) changes.push_back(a.device + ":" + what);
    }
    const auto records = ChangedFisRecords(fisBefore, fisAfter);
    changes.insert(changes.end(), records.begin(), records.end());
    return changes;
}

std::map<std::string, std::uint32_t> Checksums(FlashView& flash, const FlashStatus& status) {
    std::map<std::string, std::uint32_t> sums;
    for (const auto& window : status.windows) sums[window.device] = flash.Checksum(window.device);
    return sums;
}

// Settings of the installed release that the configuration migration converts: the time zone
// (re-applied on every update), the old time-service switch and a crontab ntpdate job.
void AddOldTimeSettings(Appliance& appliance) {
    appliance.WriteFile("/etc/kivoinfo.conf", appliance.ReadFile("/etc/kivoinfo.conf") +
                                                  "timezone=\"Amsterdam\"\nrun_ntpdate=\"yes\"\n");
    appliance.WriteFile("/etc/crontab", appliance.ReadFile("/etc/crontab") +
                                            "0\t*/4\t*\t*\t*\troot\t/usr/sbin/ntpdate -b pool\n");
    appliance.WriteFile("/etc/ntp.conf",
                        "server 192.0.2.1\nserver 192.0.2.2\ndriftfile /var/lib/ntp/drift\n"
                        "fudge 127.127.1.0 stratum 10\n");
    appliance.MakeDirectories("/etc/sysconfig");
    appliance.MakeDirectories(kZoneDirectory);
    appliance.WriteFile(std::string(kZoneDirectory) + "/Amsterdam",
                        ReadHostFile("/usr/share/zoneinfo/Europe/Amsterdam"));
    appliance.WriteFile(std::string(kZoneDirectory) + "/tzlist",
                        "Amsterdam=\"CET-1CEST,M3.5.0,M10.5.0/3\"\n");
}

void ShowMigratedSettings(Appliance& appliance) {
    Section("Configuration after the migration steps");
    std::string switches;
    std::istringstream settings(appliance.ReadFile("/etc/kivoinfo.conf"));
    for (std::string line; std::getline(settings, line);) {
        if (line.starts_with("timezone") || line.starts_with("run_ntp")) switches += line + "\n";
    }
    std::printf("  /etc/kivoinfo.conf (time keys):\n%s", Indent(Indent(switches)).c_str());
    std::printf("  /etc/ntp.conf:\n%s",
                Indent(Indent(appliance.ReadFile("/etc/ntp.conf"))).c_str());
    for (const char* file : {"/etc/TZ", "/etc/sysconfig/clock"}) {
        if (appliance.Exists(file)) {
            std::printf("  %s:\n%s", file, Indent(Indent(appliance.ReadFile(file))).c_str());
        }
    }
}

// A fault armed for the demo's update. Faults on the flash come from the flash simulator; the
// staging fault from a data volume too small for the system archive.
struct FailPoint {
    const char* name;
    const char* what;
};

constexpr FailPoint kFailPoints[] = {
    {"erase", "every erase of the kernel partition (mtd1) fails: three attempts"},
    {"write", "every write of the kernel partition (mtd1) fails: three attempts"},
    {"verify", "one bit of the ramdisk partition (mtd2) reads back flipped after the backup"},
    {"fis", "the first rewrite of a FIS directory record fails"},
    {"staging", "the system archive does not fit the data volume it is staged on"},
    {"power-cut",
     "the power fails after 1 MiB of the new kernel has been written: disk, flash and every "
     "process at once"},
};

const FailPoint* FindFailPoint(const std::string& name) {
    for (const auto& point : kFailPoints) {
        if (name == point.name) return &point;
    }
    return nullptr;
}

void ArmFlashFault(FlashView& flash, const std::string& point) {
    if (point == "erase" || point == "write") {
        for (int nth = 1; nth <= 3; ++nth) {
            flash.Control("fail mtd1 " + point + " nth=" + std::to_string(nth) + " once");
        }
    } else if (point == "verify") {
        // The first read of that byte is the backup's; every later one (the verification) is
        // wrong. The chip itself keeps the right byte.
        flash.Control("flip mtd2 0x2001 3 nth=2 always");
    } else if (point == "fis") {
        flash.Control("fail " + flash.FisDevice() + " fisentry nth=1 once");
    } else if (point == "power-cut") {
        flash.CutPowerAfter(1u << 20);
    }
}

// The erase blocks whose content differs between two chip images, as "<device> (<name>)
// blocks i-j" ranges, device and block numbers as the windows of `status` place them.
std::vector<std::string> DifferingBlocks(const std::vector<std::uint8_t>& before,
                                         const std::vector<std::uint8_t>& after,
                                         const FlashStatus& status,
                                         const std::vector<FisEntry>& fis, std::uint32_t chipBase,
                                         std::uint32_t eraseBlock) {
    std::vector<std::string> ranges;
    const std::size_t blocks = std::min(before.size(), after.size()) / eraseBlock;
    auto owner = [&](std::size_t block) -> std::pair<std::string, std::size_t> {
        const std::uint64_t address = chipBase + std::uint64_t{block} * eraseBlock;
        for (std::size_t i = 0; i < status.windows.size(); ++i) {
            const auto& window = status.windows[i];
            if (address >= window.base && address < std::uint64_t{window.base} + window.size) {
                std::string name = window.device;
                if (i < fis.size()) name += " (" + fis[i].name + ")";
                return {name, (address - window.base) / eraseBlock};
            }
        }
        return {"outside every partition", block};
    };
    std::string openName;
    std::size_t first = 0;
    std::size_t last = 0;
    auto close = [&] {
        if (openName.empty()) return;
        ranges.push_back(openName + " block" + (first == last ? " " : "s ") +
                         std::to_string(first) + (first == last ? "" : "-" + std::to_string(last)));
        openName.clear();
    };
    for (std::size_t block = 0; block < blocks; ++block) {
        const auto* b = before.data() + block * eraseBlock;
        const auto* a = after.data() + block * eraseBlock;
        if (std::equal(b, b + eraseBlock, a)) {
            close();
            continue;
        }
        const auto [name, index] = owner(block);
        if (name == openName && index == last + 1) {
            last = index;
            continue;
        }
        close();
        openName = name;
        first = last = index;
    }
    close();
    return ranges;
}

void SaveImage(const std::string& path, const std::vector<std::uint8_t>& image) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    if (!out) throw SimError("cannot write " + path);
}

// The files of the backup folder, each with its size and whether it holds the partition it
// backs up exactly as before the update; "" when there is no such folder.
void ListBackup(Appliance& appliance, const std::string& backup,
                const std::map<std::string, std::vector<std::uint8_t>>& contentsBefore) {
    if (!appliance.Exists(backup)) {
        std::printf("    no backup folder\n");
        return;
    }
    for (const auto& [name, before] : contentsBefore) {
        const std::string file = backup + "/mtd_" + name;
        if (!appliance.Exists(file)) {
            std::printf("    mtd_%-16s missing\n", name.c_str());
            continue;
        }
        const std::string kept = appliance.ReadFile(file);
        const bool same =
            kept.size() == before.size() &&
            std::equal(kept.begin(), kept.end(), before.begin(),
                       [](char k, std::uint8_t b) { return static_cast<std::uint8_t>(k) == b; });
        std::printf("    mtd_%-16s %zu bytes, %s\n", name.c_str(), kept.size(),
                    same ? "the partition exactly as before the update" : "NOT as before");
    }
    if (appliance.Exists(backup + "/RESTORE_BY_HAND")) {
        std::printf(
            "    RESTORE_BY_HAND says:\n%s",
            Indent(Indent(Indent(appliance.ReadFile(backup + "/RESTORE_BY_HAND")))).c_str());
    }
}

// After a power cut: what one copy of each partition means, and what the backup holds: in the
// page cache of the appliance whose power failed, and on its disk once it has started again.
void ShowPowerCut(Appliance& appliance, Appliance* restarted, const std::string& packageDir,
                  const std::vector<std::string>& differing,
                  const std::map<std::string, std::vector<std::uint8_t>>& contentsBefore) {
    Section("After the power cut (power back on, as after a restart)");
    std::printf(
        "  The flash holds one copy of each partition: a partition being rewritten when the power\n"
        "  failed is neither the old nor the new image, and the rollback could not run.\n");
    for (const auto& range : differing) std::printf("  not as before: %s\n", range.c_str());
    const std::string backup = packageDir + "/b@ckup";
    std::printf("  The backup (%s) as the page cache showed it when the power failed:\n",
                backup.c_str());
    ListBackup(appliance, backup, contentsBefore);
    if (restarted == nullptr) {
        std::printf("  (the data volume is a tmpfs here: what is on a disk cannot be shown)\n");
        return;
    }
    std::printf(
        "  The backup on the disk after the restart (%s on /dev/hda%d, journal replayed):\n",
        packageDir.substr(0, packageDir.find('/', 1)).c_str(), kDataPartition);
    ListBackup(*restarted, backup, contentsBefore);
}

int Demo(Board board, bool inPlace, const FailPoint* fail, const std::string& saveDir,
         const std::string& updaterProgram) {
    const Release installed = StandardRelease(board, 1000);
    Release next = StandardRelease(board, 1001);
    // The new kernel needs one erase block more than its partition has.
    const FlashSpec layout = InstalledFlash(installed);
    for (const auto& partition : layout.partitions) {
        if (partition.name == "zImage") {
            next.partitions["zImage"] = PatternBytes(partition.size + 0x8000, "zImage-1001");
        }
    }
    const bool staging = fail != nullptr && std::string(fail->name) == "staging";

    ApplianceOptions options;
    Install(options, installed);
    options.volumes = {VolumeSpec{"/volume1", 256ull << 20}};
    std::string packageDir = kPackageDir;
    std::vector<std::string> updaterArgs;
    PackageSpec package = PackageOf(next);
    package.updaterProgram = updaterProgram;
    if (staging) {
        // The package sits on a USB volume; the system archive (3 MiB) is to be staged on a
        // volume of 1 MiB. The room check does not count the archive (packageextractsize 0).
        options.volumes = {VolumeSpec{"/volume1", 1ull << 20},
                           VolumeSpec{"/volumeUSB1", 256ull << 20}};
        packageDir = "/volumeUSB1/upd@te";
        updaterArgs = {"-v", "/volume1"};
        package.hda1 = std::string(3u << 20, 'h');
        for (auto& [key, value] : package.version) {
            if (key == "packageextractsize") value = "0";
        }
    }
    const bool powerCut = fail != nullptr && std::string(fail->name) == "power-cut";
    if (HaveRealRoot()) {
        options.disk =
            StandardDisk({{"/etc.defaults/VERSION", VersionFileText({{"majorversion", "4"},
                                                                     {"minorversion", "0"},
                                                                     {"buildphase", "0"},
                                                                     {"buildnumber", "1000"}})}});
        // A power cut takes the disk with the flash: the data volume is ext4 on the disk,
        // mounted as the appliance mounts it.
        if (powerCut) options.volumes[0].diskPartition = kDataPartition;
    }
    std::printf("Simulated appliance: %s board, KOS 4.0 build %d installed.\n",
                board == Board::Junior ? "junior" : "normal", installed.build);
    Appliance appliance(options);
    for (const auto& reason : appliance.SkipReasons()) std::printf("  (%s)\n", reason.c_str());
    appliance.Run({"/usr/sbin/crond"});
    AddOldTimeSettings(appliance);
    BuildPackage(appliance, packageDir, package);
    // The package was unpacked long before the update starts: it is on the disk.
    if (!appliance.Loops().empty()) SyncDisk(appliance);
    std::printf("Update package in %s: build %d; zImage %zu bytes (its partition holds %u).\n",
                packageDir.c_str(), next.build, next.partitions.at("zImage").size(), [&] {
                    for (const auto& p : layout.partitions) {
                        if (p.name == "zImage") return p.size;
                    }
                    return 0u;
                }());

    FlashView& flash = appliance.Flash();
    const FlashStatus before = flash.Status();
    const auto fisBefore = flash.FisTable();
    const auto sumsBefore = Checksums(flash, before);
    const auto imageBefore = flash.Image();
    std::map<std::string, std::vector<std::uint8_t>> contentsBefore;
    for (std::size_t i = 0; i < before.windows.size() && i < fisBefore.size(); ++i) {
        contentsBefore[fisBefore[i].name] = flash.Contents(before.windows[i].device);
    }
    Section("Flash before the update");
    std::printf("%s", flash.Map().c_str());

    // With the data volume on the disk the power cut is the whole appliance's: the updater is
    // stopped at its write 1 MiB into the kernel partition, before that call runs, the disk and
    // the flash lose their power and every process goes, with nothing synced. Without a disk
    // (no real root) only the flash can lose its power, after that many bytes.
    const bool wholeCut = powerCut && options.volumes[0].diskPartition != 0;
    std::vector<std::string> cutPrefix;
    if (wholeCut) {
        cutPrefix = {"/.sim/bin/crashpoint",
                     "--cut-at-match",
                     "^write /dev/\\.flash/mtd1 ",
                     "--nth",
                     std::to_string((1u << 20) / kWriteBlock),
                     "--"};
    }
    if (fail != nullptr) {
        Section(std::string("Fault armed: ") + fail->name);
        std::printf("  %s\n", fail->what);
        if (!wholeCut) ArmFlashFault(flash, fail->name);
    }

    std::vector<std::string> updater = appliance.ProgramCommand(packageDir + "/updater");
    const std::string emulator = updater.size() > 1 ? updater.front() : "";
    updater.insert(updater.end(), updaterArgs.begin(), updaterArgs.end());
    Section("Running " + packageDir + "/updater" +
            (emulator.empty() ? "" : " (built for another machine, under " + emulator + ")"));
    Progress reached;
    const RunResult result = RunUpdater(appliance, updater, inPlace, reached, cutPrefix);
    const std::string record =
        appliance.Exists("/tmp/update.progress") ? appliance.ReadFile("/tmp/update.progress") : "";
    const Progress final = ParseProgress(record);
    // crashpoint's account of a cut: "stopped <call> <description>".
    std::string cutAt;
    if (wholeCut) {
        const auto at = result.out.find("stopped ");
        if (at != std::string::npos) {
            cutAt = result.out.substr(at + 8, result.out.find('\n', at) - at - 8);
            cutAt = cutAt.substr(0, cutAt.find(" \""));  // without the bytes it would write
        }
    }
    if (fail != nullptr && (final.value < 0 || !cutAt.empty())) {
        std::printf("  stopped in stage %c (%s) at %d%%\n", reached.stage, StageName(reached.stage),
                    reached.value);
    }
    // The disk lost its power with the flash (one power cord): the appliance starts again from
    // what both kept.
    std::unique_ptr<Appliance> restarted;
    if (wholeCut) {
        const PowerCutImages images(appliance);
        if (!saveDir.empty()) {
            kivo::sim::detail::CopySparseFile(images.DiskImage(), saveDir + "/disk.img", 0644);
        }
        restarted = std::make_unique<Appliance>(images.BootOptions(options));
    }
    if (powerCut) flash.PowerOn();

    const FlashStatus after = flash.Status();
    const auto fisAfter = flash.FisTable();
    const auto sumsAfter = Checksums(flash, after);
    const auto imageAfter = flash.Image();
    if (!saveDir.empty()) {
        SaveImage(saveDir + "/before.img", imageBefore);
        SaveImage(saveDir + "/after.img", imageAfter);
    }
    if (fail != nullptr) {
        Section("Rollback");
        const auto rollback = appliance.LogMatching("UPDTRollBack");
        if (rollback.empty()) std::printf("  (no rollback ran)\n");
        for (const auto& line : rollback) std::printf("  %s\n", line.c_str());
    }
    Section("Flash after the update");
    std::printf("%s", flash.Map().c_str());
    const auto changes = Changes(before, after, fisBefore, fisAfter, sumsBefore, sumsAfter);
    const auto differing = DifferingBlocks(imageBefore, imageAfter, before, fisBefore,
                                           layout.chipBase, layout.eraseBlock);
    if (changes.empty()) {
        std::printf("  (unchanged)\n");
    } else {
        for (const auto& change : changes) std::printf("  changed: %s\n", change.c_str());
    }
    if (fail != nullptr) {
        Section("Flash verdict");
        if (imageBefore == imageAfter) {
            std::printf("  identical to before\n");
        } else {
            std::printf("  differs from before in these erase blocks:\n");
            for (const auto& range : differing) std::printf("    %s\n", range.c_str());
        }
    }
    if (powerCut) ShowPowerCut(appliance, restarted.get(), packageDir, differing, contentsBefore);

    ShowMigratedSettings(appliance);

    Section("Update log (/var/log/kivoupdate.log)");
    std::printf("%s", appliance.Exists("/var/log/kivoupdate.log")
                          ? Indent(appliance.ReadFile("/var/log/kivoupdate.log")).c_str()
                          : "  (none)\n");
    Section("System log");
    for (const auto& line : appliance.LogLines()) {
        std::printf("  %s: %s\n", line.ident.c_str(), line.text.c_str());
    }

    Section("Result");
    if (!cutAt.empty()) {
        std::printf(
            "  The power failed at the updater's call %s, 1 MiB into the kernel:\n"
            "  the whole appliance stopped at once, nothing was synced, and the updater has no\n"
            "  exit status. Its last progress record, in /tmp (memory, gone with the power), was\n"
            "  \"%s\".\n",
            cutAt.c_str(), record.substr(0, record.find(':', 2) + 1).c_str());
        std::printf("  The flash is %s.\n", imageBefore == imageAfter
                                                ? "identical to before"
                                                : "not as before (see above)");
        return 0;
    }
    const char* name = UPDTErrorName(result.status);
    std::printf("  updater exit status %d (%s), final progress record \"%s\"\n", result.status,
                name != nullptr ? name : "?", record.substr(0, record.find(':', 2) + 1).c_str());
    if (result.status == 0 && final.valid && final.stage == 'R') {
        std::printf("  The update completed.%s\n",
                    changes.empty() ? " (The flash did not change.)" : "");
        for (const auto& change : changes) std::printf("    %s\n", change.c_str());
        return fail == nullptr ? 0 : 1;  // an armed fault that did not stop it is a finding
    }
    std::printf("  The update did not complete: it stopped in stage %c (%s).\n", final.stage,
                StageName(final.stage));
    std::printf("  The flash is %s.\n",
                imageBefore == imageAfter ? "identical to before" : "not as before (see above)");
    if (!result.err.empty()) std::printf("  stderr:\n%s", Indent(result.err).c_str());
    // With an armed fault the stop is what was asked for: the demo itself succeeded.
    return fail != nullptr ? 0 : 1;
}

// The first boot of the new release on an appliance that ran build 2173: the boot scripts run
// the updater at each boot event with the version file of the release it replaced.
int OldReleaseDemo() {
    constexpr char kUpdater[] = "/usr/sbin/updater";
    constexpr char kPreviousVersion[] = "/etc.defaults/VERSION";
    ApplianceOptions options;
    options.programs[kUpdater] = UpdaterProgram();
    AddFiles(options, OldReleaseFiles());
    std::printf(
        "Simulated appliance: the configuration of KOS build 2173 (sim/fixtures/old_release),\n"
        "first boot of the new release.\n");
    Appliance appliance(options);
    for (const auto& reason : appliance.SkipReasons()) std::printf("  (%s)\n", reason.c_str());
    const std::map<std::string, std::string> before = MigrationTree(appliance);

    struct Logged {
        std::string command;
        RunResult result;
        std::vector<LogLine> lines;
    };
    std::vector<Logged> runs;
    size_t seen = 0;
    Section("Running the configuration migration");
    for (const char* event : {"before_network_start", "before_space_assemble", "before_scemd_start",
                              "before_service_start"}) {
        const std::vector<std::string> command = {kUpdater, "-c", event, "-p", kPreviousVersion};
        // The kernel's time zone is host-wide, not the sandbox's: the updater's call that sets it
        // is made to fail (the updater logs it and goes on).
        std::vector<std::string> argv = {
            "/.sim/bin/seccomp-errno",        "--errno", "EPERM", "--nr",
            std::to_string(SYS_settimeofday), "--"};
        argv.insert(argv.end(), command.begin(), command.end());
        Logged run;
        for (const auto& word : command) run.command += (run.command.empty() ? "" : " ") + word;
        run.result = appliance.Run(argv);
        const auto lines = appliance.LogLines();
        run.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end());
        seen = lines.size();
        std::printf("  %-64s exit status %d\n", run.command.c_str(), run.result.status);
        runs.push_back(std::move(run));
    }

    const std::map<std::string, std::string> after = MigrationTree(appliance);
    Section("What changed");
    int changed = 0;
    for (const auto& [path, content] : after) {
        const auto old = before.find(path);
        if (old != before.end() && old->second == content) continue;
        ++changed;
        const std::string was = old != before.end() ? old->second : "";
        std::printf("\n%s", UnifiedDiff(was, content,
                                        old != before.end() ? "a" + path : "/dev/null", "b" + path)
                                .c_str());
    }
    for (const auto& [path, content] : before) {
        if (after.find(path) != after.end()) continue;
        ++changed;
        std::printf("\n%s", UnifiedDiff(content, "", "a" + path, "/dev/null").c_str());
        if (content.empty()) std::printf("deleted: %s (empty)\n", path.c_str());
    }
    std::printf("\n  %d files changed, created or deleted.\n", changed);

    Section("Step log (system log of each run)");
    bool failed = false;
    for (const auto& run : runs) {
        std::printf("  $ %s\n", run.command.c_str());
        for (const auto& line : run.lines) {
            std::printf("    %s: %s\n", line.ident.c_str(), line.text.c_str());
        }
        if (run.result.status != 0) {
            failed = true;
            std::printf("    exit status %d\n%s", run.result.status,
                        Indent(run.result.err).c_str());
        }
    }
    Section("Result");
    if (failed) {
        std::printf("  A run of the migration reported a failure (see its log above).\n");
    } else if (changed == 0) {
        std::printf("  The migration changed nothing: it did not run.\n");
    } else {
        std::printf("  Every run of the migration succeeded.\n");
    }
    return failed || changed == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Board board = Board::Normal;
    bool inPlace = isatty(STDOUT_FILENO) != 0;
    const FailPoint* fail = nullptr;
    std::string saveDir;
    std::string updaterProgram;
    bool oldRelease = false;
    bool onBoard = false;
    const auto usage = [] {
        std::fprintf(stderr,
                     "usage: kivo-demo [--junior] [--plain] [--fail <point>] "
                     "[--save-flash <directory>]\n"
                     "                 [--updater <program>]\n"
                     "       kivo-demo --old-release\n"
                     "       kivo-demo --board [--junior] [--plain]\n"
                     "points:");
        for (const auto& point : kFailPoints) std::fprintf(stderr, " %s", point.name);
        std::fprintf(stderr, "\n");
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--junior") {
            board = Board::Junior;
        } else if (option == "--plain") {
            inPlace = false;
        } else if (option == "--fail" && i + 1 < argc) {
            fail = FindFailPoint(argv[++i]);
            if (fail == nullptr) return usage();
        } else if (option == "--save-flash" && i + 1 < argc) {
            saveDir = argv[++i];
        } else if (option == "--updater" && i + 1 < argc) {
            updaterProgram = argv[++i];
        } else if (option == "--old-release") {
            oldRelease = true;
        } else if (option == "--board") {
            onBoard = true;
        } else {
            return usage();
        }
    }
    if (onBoard && (oldRelease || fail != nullptr || !saveDir.empty() || !updaterProgram.empty())) {
        return usage();
    }
    try {
        if (onBoard) {
#ifdef KIVO_DEMO_BOARD
            return kivo::board::BoardDemo(board, inPlace);
#else
            std::fprintf(stderr,
                         "kivo-demo: this build has no emulated board (./scripts/demo.sh --board "
                         "builds it)\n");
            return 2;
#endif
        }
        return oldRelease ? OldReleaseDemo() : Demo(board, inPlace, fail, saveDir, updaterProgram);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kivo-demo: %s\n", error.what());
        return 1;
    }
}
