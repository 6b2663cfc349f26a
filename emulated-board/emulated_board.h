// The appliance in a full-system emulator: QEMU's ppce500 machine with an e500mc CPU, the board's
// kernel (the distribution's, with the project's flash driver extensions), its CFI NOR boot flash
// and a virtio disk with the appliance's partitions (1: the system partition, which is the
// root; 3: /volume1; both ext4).
//
//   BoardSetup setup;                              // the normal board, extensions on
//   kivo::sim::Install(setup.options, release);     // the flash and /etc.defaults/VERSION
//   setup.volumeFiles["/upd@te/VERSION"] = ...;     // files of /volume1
//   EmulatedBoard board(setup);                     // writes the flash and disk images
//   BoardRun run = board.Boot("board_step update /volume1/upd@te/updater\n");
//   run.Step("update").status; board.FlashImage(); board.SystemTree();
//
// The scenario is a shell script the board's init runs (emulated-board/guest/board-init says
// what it offers: board_step, board_watch). Boot() can be called again: the board starts from
// the images the last boot left, as a board does after a power cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flashsim/flash_layout.h"
#include "sim/appliance.h"
#include "sim/package_builder.h"

namespace kivo::board {

struct BoardSetup {
    // The flash (options.flash), the system partition's files (options.files, laid over the
    // appliance's fixtures) and the kernel's hardware version (options.kernel), as the
    // simulated appliance takes them; kernel.appliance = false boots without the extensions.
    sim::ApplianceOptions options;
    // Files of /volume1: path below the volume -> content and mode.
    struct File {
        std::string content;
        unsigned mode = 0644;
    };
    std::map<std::string, File> volumeFiles;
    // Programs of the appliance's build put on the system partition (board path -> host
    // path) and on /volume1 (path below the volume -> host path).
    std::map<std::string, std::string> programs;
    std::map<std::string, std::string> volumePrograms;
    // Files and directories of the host put on the system partition as they are (modes,
    // symbolic links): board path -> host path.
    std::map<std::string, std::string> hostTrees;
    // kivo.fail_writes=<n>@<partition>: the next n writes to that partition's device fail.
    std::string failWrites;
    // The appliance's root (its directories, fixtures and stand-ins, /volume1 mounted); false
    // gives a plain root of busybox, the C library and strace, as a development board of the
    // appliance's CPU has, where the unit tests find the machine they expect.
    bool applianceRoot = true;
};

struct BoardStep {
    std::string output;
    int status = -1;
    std::chrono::milliseconds took{0};  // from its first marker to its last, as the host saw them
};

struct BoardRun {
    std::string console;                     // everything the board printed
    std::map<std::string, BoardStep> steps;  // by name, as the scenario ran them
    std::vector<std::string> progress;       // progress file records, in order
    bool finished = false;                   // the scenario ran to its end
    bool timedOut = false;
    std::chrono::milliseconds took{0};
    // The step's output and status; a step that did not run has status -1 and no output.
    [[nodiscard]] BoardStep Step(const std::string& name) const;
};

class EmulatedBoard {
  public:
    explicit EmulatedBoard(const BoardSetup& setup);
    EmulatedBoard(const EmulatedBoard&) = delete;
    EmulatedBoard& operator=(const EmulatedBoard&) = delete;
    ~EmulatedBoard();

    // Boots the board, runs the scenario and waits until the board switches itself off (or the
    // timeout). Every console line goes to the observer as it comes, every step to stepEnded
    // as soon as it has ended.
    BoardRun Boot(const std::string& scenario,
                  std::chrono::seconds timeout = std::chrono::seconds(120),
                  const std::function<void(const std::string&)>& observer = {},
                  const std::function<void(const std::string&, const BoardStep&)>& stepEnded = {});

    // Keeps the disk and flash images as they are now; RestoreImages() puts them back. A series
    // of boots that must each start from the same bytes (a sweep of power cuts, whose calls are
    // counted alike only when the same files are listed in the same order) starts from them.
    void KeepImages();
    void RestoreImages();

    // The chip as the last boot left it.
    [[nodiscard]] std::vector<std::uint8_t> FlashImage() const;
    [[nodiscard]] std::vector<sim::FisEntry> FisTable() const;
    // The files of the system partition and of /volume1 as the disk holds them: path -> content
    // (a symbolic link as "-> <target>").
    [[nodiscard]] std::map<std::string, std::string> SystemTree() const;
    [[nodiscard]] std::map<std::string, std::string> VolumeTree() const;
    [[nodiscard]] const std::string& WorkDirectory() const { return work_; }

  private:
    [[nodiscard]] std::map<std::string, std::string> PartitionTree(int partition) const;
    bool kept_ = false;
    std::string work_;
    std::string kernelCommandLine_;
    sim::FlashSpec flash_;
};

// The board with a release installed (the flash, /etc.defaults/VERSION) and the package in
// /volume1/upd@te with the appliance build's installed updater.
BoardSetup UpdateSetup(const sim::Release& installed, const sim::PackageSpec& package);

// What the board runs for an update: its CPU (step "cpu"), the cron daemon the migration
// signals, then the updater from its package with its progress reported (step "update").
extern const char kUpdateScenario[];

// The board's CPU as its /proc/cpuinfo names it ("e500mc").
std::string CpuOf(const std::string& cpuinfo);

// Where crashpoint --power-off switched the board off, as the kernel's log on the console says:
// "<n> <description>" of the call; nothing when it did not.
std::optional<std::string> PowerOffCall(const BoardRun& run);

// The FIS directory's records, a line each: name, flash base, size and data length.
std::string FisText(const std::vector<sim::FisEntry>& fis);

// The migration's files (sim/old_release.h: below MigrationRoots, IsMigrationFile) as the
// board's system partition holds them.
std::map<std::string, std::string> MigrationTree(const EmulatedBoard& board);

// The board's kernel partition list (/proc/mtd as the board printed it) as FIS records: name
// and size of each device, in device order.
std::vector<sim::FisEntry> ParseProcMtd(const std::string& text);

// The programs of the appliance's build (the powerpc preset) the board runs.
std::string ApplianceProgram(const std::string& relativePath);   // below the powerpc build
std::string InstalledApplianceProgram(const std::string& path);  // of its installation
// A line per program like .ci/run prints for another machine: "<path>: ELF32; 2's complement,
// big endian; PowerPC".
std::string ElfLine(const std::string& program);

}  // namespace kivo::board
