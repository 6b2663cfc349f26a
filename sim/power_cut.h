// Power cuts of a simulated appliance: the plug pulled at a system call of the program under
// test, and the appliance booted again from what its disk and flash kept.
//
//   ApplianceOptions options;                     // a disk whose file systems the test reads
//   options.disk = StandardDisk();
//   options.disk->systemOnDisk = true;            // /etc ... on partition 1
//   options.disk->mountOptions = kStrictMountOptions;
//   options.volumes = {{"/volume1", 0, 0755, false, 3}};
//   Appliance appliance(options);
//   ...set up, then SyncDisk(appliance)...        // what the test wrote since the start
//   const CrashTarget updater{{"/volume1/upd@te/updater"}, false, {.cwd = "/volume1/upd@te"}};
//   for (const TracedCall& call : CallsMatching(TraceCalls(appliance, updater), "^fsync ")) ...
//   CutResult cut = CutPowerAt(appliance, updater, CutPoint::Match("ioctl /dev/mtd1 MEMERASE"));
//   auto rebooted = Reboot(appliance, options);   // the disk's flushed image, the flash's chip
//   Tree tree = ReadTree(*rebooted, {"/volume1"});
//
// A cut falls at the entry of the chosen call of the program itself (a call of a program it
// started is not counted): before that call does anything, the disk and the flash lose their
// power, then the program and every process it started are killed, and nothing is synced. The
// disk keeps only what a flush covered (sim/disksim/disk_cache.h): what the kernel had written to
// it by itself, and everything after the cut, is lost; the flash keeps what was programmed.
// The cut appliance still shows its page cache (what the program did before the cut); Reboot
// shows what the disk holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/appliance.h"
#include "sim/crash_points.h"

namespace kivo::sim {

// One counted call of a traced program, as crashpoint describes it (sim/tools/crashpoint.cpp):
// "fsync /volume1/upd@te/b@ckup", "ioctl /dev/mtd1 MEMERASE 0x40084d02",
// "write /tmp/update.progress \"R:0:\" 4".
struct TracedCall {
    long number = 0;
    std::string description;
};

// The calls that put something on the disk, by their descriptions.
inline constexpr char kDurabilityCalls[] = "^(fsync|fdatasync|syncfs|sync|msync) ";

// The calls of a crashpoint --list file: "<n> <description>" a line.
std::vector<TracedCall> ParseCallList(const std::string& text);

// Runs the target once, whole, and lists every call it counts. Calls are counted alike in every
// run that starts from the same state (a fresh appliance with the same setup, or RestoreTree).
std::vector<TracedCall> TraceCalls(Appliance& appliance, const CrashTarget& target);

// The calls whose description the regular expression (ECMAScript) matches anywhere.
std::vector<TracedCall> CallsMatching(const std::vector<TracedCall>& calls,
                                      const std::string& pattern);

// Where the cut falls: the call of that number, or the nth call whose description matches.
struct CutPoint {
    long call = 0;
    std::string pattern;
    long nth = 1;
    static CutPoint At(long call) { return {call, "", 1}; }
    static CutPoint Match(std::string pattern, long nth = 1) {
        return {0, std::move(pattern), nth};
    }
};

struct CutResult {
    // The chosen call was reached and the power cut there. False: the program ended before it,
    // and the power was cut after its end.
    bool cut = false;
    long call = 0;            // the number of the call the power was cut at
    std::string description;  // its description
    int status = -1;          // the program's status: 137 when the cut killed it
    long calls = 0;           // the counted calls entered
};

// The cut points of a power-loss sweep over a traced run, in call order, each once: the entry of
// every durability call (kDurabilityCalls), with kEntriesAndAfter also the call right after
// each, and `spread` calls evenly spread over the whole run.
enum class DurabilityCuts { kEntries, kEntriesAndAfter };
std::vector<long> SweepPoints(const std::vector<TracedCall>& calls, int spread,
                              DurabilityCuts around = DurabilityCuts::kEntriesAndAfter);

// The traced call `number` as a cut point that finds the same call again in a run whose count
// differs (a call more or fewer early on shifts every later number): the nth call whose
// description is the traced one's, or for a call with data ("write <path> \"...\" <n>") whose
// description starts as the traced one's does before its data.
CutPoint StableCutPoint(const std::vector<TracedCall>& calls, long number);

// Runs the target and cuts the power at the chosen call.
CutResult CutPowerAt(Appliance& appliance, const CrashTarget& target, const CutPoint& point);

// Cuts the power now, with nothing traced (an idle appliance unplugged).
void CutPower(Appliance& appliance);

// What an appliance's power supply kept after a cut: the disk's durable image (a sparse copy in
// a host folder of its own, removed with this object) and the flash chip's image.
class PowerCutImages {
  public:
    // Throws SimError when the appliance has no disk or its disk's power is still on.
    explicit PowerCutImages(Appliance& cut);
    PowerCutImages(const PowerCutImages&) = delete;
    PowerCutImages& operator=(const PowerCutImages&) = delete;
    ~PowerCutImages();

    [[nodiscard]] const std::string& DiskImage() const { return diskImage_; }
    [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& Flash() const { return flash_; }
    // The options with the disk (and the flash, when they have one) started from these images.
    [[nodiscard]] ApplianceOptions BootOptions(ApplianceOptions options) const;

  private:
    std::string folder_;
    std::string diskImage_;
    std::optional<std::vector<std::uint8_t>> flash_;
};

// The appliance booted again after a cut: a new appliance with the options (those of the cut
// one) from the images the cut one kept; its mounts replay the file systems' journals. The cut
// appliance may be destroyed afterwards.
std::unique_ptr<Appliance> Reboot(Appliance& cut, const ApplianceOptions& options);

// Everything below the folders of an appliance: regular files by path -> content, symbolic links
// -> "-> <target>", folders by path with a trailing "/" -> "".
Tree ReadTree(const Appliance& appliance, const std::vector<std::string>& folders);

// The files of a tree below a folder, by their paths relative to it (folders left out); below
// "" the files of a tree of absolute paths, relative to its root.
std::map<std::string, std::string> FilesBelow(const Tree& tree, const std::string& folder);

// Makes what the test set up since the start durable: syncfs of every file system of the disk.
void SyncDisk(Appliance& appliance);

// The disk simulator's state (/dev/.disk/control).
struct DiskState {
    bool powered = true;
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t written = 0;  // bytes
    std::uint64_t flushes = 0;
    std::uint64_t pending = 0;  // bytes written since the last flush
};
DiskState ReadDiskState(const Appliance& appliance);

}  // namespace kivo::sim
