// kivo-demo: a firmware update of the simulated appliance, shown as it happens.
//
// The appliance has a normal board with build 1000 installed; the update package is build 1001,
// whose kernel has grown by one erase block, so the flash engine must take a block from a
// neighbour and move the partitions behind the kernel; the installed settings carry old time
// switches for the configuration migration. The real updater runs inside; its progress file
// drives a progress bar; then come the flash map before and after, the migrated settings, the
// update log, the system log and the result, all read from the appliance, never assumed.
//
//   kivo-demo [--junior] [--plain] [--old-release]
//
// --junior uses the junior board; --plain draws no progress bar in place (for logs).
// --old-release shows instead the configuration migration of an appliance that ran build 2173
// (sim/fixtures/old_release): the first boot of the new release runs the updater for each boot
// event; then every file it changed, as a unified diff, and the system log of each run.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "common/update_errors.h"
#include "sim/appliance.h"
#include "sim/old_release.h"
#include "sim/package_builder.h"
#include "sim/text_diff.h"

namespace {

using namespace kivo::sim;
using namespace std::chrono_literals;

constexpr char kPackageDir[] = "/volume1/upd@te";
constexpr char kZoneDirectory[] = "/usr/share/zoneinfo/Timezone";

struct Progress {
    char stage = '?';
    int value = 0;
    bool valid = false;
};

// "<letter>:<number>:" and whatever an earlier, longer record left behind.
Progress ParseProgress(const std::string& record) {
    Progress progress;
    const auto second = record.find(':', 2);
    if (record.size() < 3 || record[1] != ':' || second == std::string::npos) return progress;
    progress.stage = record[0];
    progress.value = std::atoi(record.substr(2, second - 2).c_str());
    progress.valid = true;
    return progress;
}

const char* StageName(char stage) {
    switch (stage) {
        case 'A':
            return "checking the package";
        case 'P':
            return "rewriting the flash";
        case 'C':
            return "staging and configuration";
        case 'R':
            return "done";
        default:
            return "";
    }
}

void Section(const std::string& title) {
    std::printf("\n== %s ==\n", title.c_str());
}

void DrawProgress(const Progress& progress, bool inPlace) {
    constexpr int kWidth = 40;
    // (R, 0) is the record of a finished update: drawn as a full bar.
    const bool finished = progress.stage == 'R' && progress.value == 0;
    const int value = finished               ? 100
                      : progress.value < 0   ? 0
                      : progress.value > 100 ? 100
                                             : progress.value;
    const int filled = value * kWidth / 100;
    std::string bar;
    for (int i = 0; i < kWidth; ++i) bar += i < filled ? "#" : ".";
    char amount[24];
    if (progress.value < 0) {
        std::snprintf(amount, sizeof amount, "error %d", -progress.value);
    } else if (finished) {
        std::snprintf(amount, sizeof amount, "ok");
    } else {
        std::snprintf(amount, sizeof amount, "%d%%", progress.value);
    }
    std::printf("%s  [%c] %s %-9s %-26s%s", inPlace ? "\r" : "", progress.stage, bar.c_str(),
                amount, StageName(progress.stage), inPlace ? "" : "\n");
    std::fflush(stdout);
}

// Runs the updater and draws its progress until it ends.
RunResult RunUpdater(Appliance& appliance, bool inPlace) {
    RunOptions options;
    options.timeout = 600s;
    // The kernel's time zone is host-wide, not the sandbox's: the updater's call that sets it
    // is made to fail (the updater logs it and goes on).
    const PendingRun run = appliance.Start(
        {"/.sim/bin/seccomp-errno", "--errno", "EPERM", "--nr", std::to_string(SYS_settimeofday),
         "--", std::string(kPackageDir) + "/updater"},
        options);
    std::string last;
    for (;;) {
        const auto result = appliance.TryWait(run);
        if (appliance.Exists("/tmp/update.progress")) {
            const std::string record = appliance.ReadFile("/tmp/update.progress");
            const Progress progress = ParseProgress(record);
            const std::string shown = record.substr(0, record.find(':', 2));
            if (progress.valid && shown != last) {
                DrawProgress(progress, inPlace);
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

std::string Indent(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) out += "  " + line + "\n";
    return out;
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
    for (std::size_t i = 0; i < fisAfter.size() && i < fisBefore.size(); ++i) {
        const auto& b = fisBefore[i];
        const auto& a = fisAfter[i];
        if (a.flashBase != b.flashBase || a.size != b.size || a.dataLength != b.dataLength) {
            changes.push_back("FIS record " + a.name + " updated");
        }
    }
    return changes;
}

std::map<std::string, std::uint32_t> Checksums(FlashView& flash, const FlashStatus& status) {
    std::map<std::string, std::uint32_t> sums;
    for (const auto& window : status.windows) sums[window.device] = flash.Checksum(window.device);
    return sums;
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SimError("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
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

int Demo(Board board, bool inPlace) {
    const Release installed = StandardRelease(board, 1000);
    Release next = StandardRelease(board, 1001);
    // The new kernel needs one erase block more than its partition has.
    const FlashSpec layout = InstalledFlash(installed);
    for (const auto& partition : layout.partitions) {
        if (partition.name == "zImage") {
            next.partitions["zImage"] = PatternBytes(partition.size + 0x8000, "zImage-1001");
        }
    }

    ApplianceOptions options;
    Install(options, installed);
    options.volumes = {VolumeSpec{"/volume1", 256ull << 20}};
    if (HaveRealRoot()) {
        options.disk =
            StandardDisk({{"/etc.defaults/VERSION", VersionFileText({{"majorversion", "4"},
                                                                     {"minorversion", "0"},
                                                                     {"buildphase", "0"},
                                                                     {"buildnumber", "1000"}})}});
    }
    std::printf("Simulated appliance: %s board, KOS 4.0 build %d installed.\n",
                board == Board::Junior ? "junior" : "normal", installed.build);
    Appliance appliance(options);
    for (const auto& reason : appliance.SkipReasons()) std::printf("  (%s)\n", reason.c_str());
    appliance.Run({"/usr/sbin/crond"});
    AddOldTimeSettings(appliance);
    const PackageSpec package = PackageOf(next);
    BuildPackage(appliance, kPackageDir, package);
    std::printf("Update package in %s: build %d; zImage %zu bytes (its partition holds %u).\n",
                kPackageDir, next.build, next.partitions.at("zImage").size(), [&] {
                    for (const auto& p : layout.partitions) {
                        if (p.name == "zImage") return p.size;
                    }
                    return 0u;
                }());

    FlashView& flash = appliance.Flash();
    const FlashStatus before = flash.Status();
    const auto fisBefore = flash.FisTable();
    const auto sumsBefore = Checksums(flash, before);
    Section("Flash before the update");
    std::printf("%s", flash.Map().c_str());

    Section("Running " + std::string(kPackageDir) + "/updater");
    const RunResult result = RunUpdater(appliance, inPlace);
    const std::string record =
        appliance.Exists("/tmp/update.progress") ? appliance.ReadFile("/tmp/update.progress") : "";
    const Progress final = ParseProgress(record);

    const FlashStatus after = flash.Status();
    const auto fisAfter = flash.FisTable();
    const auto sumsAfter = Checksums(flash, after);
    Section("Flash after the update");
    std::printf("%s", flash.Map().c_str());
    const auto changes = Changes(before, after, fisBefore, fisAfter, sumsBefore, sumsAfter);
    if (changes.empty()) {
        std::printf("  (unchanged)\n");
    } else {
        for (const auto& change : changes) std::printf("  changed: %s\n", change.c_str());
    }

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
    const char* name = UPDTErrorName(result.status);
    std::printf("  updater exit status %d (%s), final progress record \"%s\"\n", result.status,
                name != nullptr ? name : "?", record.substr(0, record.find(':', 2) + 1).c_str());
    if (result.status == 0 && final.valid && final.stage == 'R') {
        std::printf("  The update completed.%s\n",
                    changes.empty() ? " (The flash did not change.)" : "");
        for (const auto& change : changes) std::printf("    %s\n", change.c_str());
        return 0;
    }
    std::printf("  The update did not complete: it stopped in stage %c (%s).\n", final.stage,
                StageName(final.stage));
    std::printf("  The flash is %s.\n",
                changes.empty() ? "exactly as it was" : "changed as listed above");
    if (!result.err.empty()) std::printf("  stderr:\n%s", Indent(result.err).c_str());
    return 1;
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
    bool oldRelease = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--junior") {
            board = Board::Junior;
        } else if (option == "--plain") {
            inPlace = false;
        } else if (option == "--old-release") {
            oldRelease = true;
        } else {
            std::fprintf(stderr, "usage: kivo-demo [--junior] [--plain] [--old-release]\n");
            return 2;
        }
    }
    try {
        return oldRelease ? OldReleaseDemo() : Demo(board, inPlace);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kivo-demo: %s\n", error.what());
        return 1;
    }
}
