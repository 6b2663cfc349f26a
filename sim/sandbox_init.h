// The init of a simulated appliance: builds the appliance root from a plan, enters it, and
// serves the Appliance's requests (run, spawn, log) until the channel closes. Internal to sim/.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/appliance.h"

namespace kivo::sim::detail {

// The system log as the init received it, one datagram per line (line ends inside a message
// become blanks).
inline constexpr char kSystemLogFile[] = "/.sim/system.log";

// The disk simulator's mount: the disk image as the loop device's backing file and its control.
inline constexpr char kDiskMount[] = "/dev/.disk";
// The disk's durable image and the overlay of its pending writes (sim/disksim/disk_cache.h).
inline constexpr char kDiskImage[] = "/.sim/hda.img";
inline constexpr char kDiskOverlay[] = "/.sim/hda.pending";
// Where the system partition is mounted when the system folders live on the disk.
inline constexpr char kSystemMount[] = "/.sim/system";

// Where the appliance root is mounted in the init's private mount namespace before the chroot.
inline constexpr char kRootAnchor[] = "/run";

struct FileCopy {
    std::string from;  // host path
    std::string to;    // path inside the appliance
    mode_t mode = 0755;
};

struct FlashSetup {
    std::vector<std::uint8_t> image;
    std::uint32_t chipBase = 0;
    std::uint32_t eraseBlock = 0;
    std::vector<FlashWindow> windows;
    std::string fisDevice;
    bool locked = false;
};

// Everything the init needs, resolved on the host before the sandbox starts.
struct SetupPlan {
    ApplianceOptions options;
    bool userNamespace = false;
    std::string fixtures;  // host directory copied over the root
    std::vector<std::pair<std::string, mode_t>> directories;
    std::vector<FileCopy> copies;
    std::vector<std::pair<std::string, std::string>> symlinks;  // path -> target
    std::string ipProgram;
    std::string sfdiskProgram;
    std::string mke2fsProgram;
    std::string flashsimProgram;
    std::string disksimProgram;
    std::optional<FlashSetup> flash;
    // Unique to this appliance among all on the host, now and later: it names its loop devices
    // (their file name), so that a test can tell them from another appliance's that reuses the
    // same numbers.
    std::string token;
};

// Runs as the init (pid 1 of the new PID namespace); never returns.
[[noreturn]] void RunInit(const SetupPlan& plan, int channel, int go);

}  // namespace kivo::sim::detail
