// The NOR flash chip the simulator serves: windows (/dev/mtdN) over one chip image, the MTD
// requests and the flash driver's two extensions, NOR programming rules, block locks, armed
// faults and a power cut. Pure logic on a byte span, so it is tested in-process; the FUSE
// daemon (flashsim_main.cpp) only moves requests to it.
//
// Rules:
// - Erase sets whole erase blocks to 0xFF; start and length must be block-aligned and inside
//   the window (EINVAL).
// - A write can only clear bits. A byte that would need a bit set is programmed as far as it
//   can be (old AND new), the write stops there and fails with EIO, as a chip's failed
//   program-verify does. Writing at or past the window's end fails with ENOSPC; a write that
//   runs over the end is cut.
// - A locked erase block refuses erase and write (EROFS) until MEMUNLOCK; locks belong to the
//   chip's blocks, not to windows.
// - Geometry requests move a window to any block-aligned range inside the chip, also onto a
//   neighbour's range. A FIS entry request rewrites, in the window it is sent to, the 256-byte
//   directory record with that name (compared ignoring case): the block is read, erased and
//   programmed again with the new flash base, size and data length (ENOENT without a record).
// - A power cut armed for n bytes lets exactly n more bytes be programmed (by writes and FIS
//   rewrites); then every operation fails with EIO until "poweron". With n = 0 the power is off
//   at once.
#pragma once

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flash/mtd_requests.h"
#include "flashsim/flash_layout.h"

namespace kivo::sim {

// Operations as faults name them; "request" in a fault matches every request but erase.
enum class FlashOp { Read, Write, Erase, Info, Lock, Unlock, Geometry, FisEntry };

struct FlashCounters {
    unsigned long reads = 0, writes = 0, erases = 0, requests = 0;
};

class FlashChip {
  public:
    // fisDevice names the window that holds the FIS directory ("" when none does).
    FlashChip(std::span<std::uint8_t> image, std::uint32_t chipBase, std::uint32_t eraseBlock,
              std::vector<FlashWindow> windows, bool locked, std::string fisDevice = "");

    [[nodiscard]] std::size_t WindowCount() const { return windows_.size(); }
    [[nodiscard]] const FlashWindow& Window(std::size_t index) const { return windows_[index]; }
    [[nodiscard]] bool Powered() const { return powered_; }

    // Each returns 0 or an errno value.
    int Read(std::size_t window, std::uint64_t offset, std::size_t length,
             std::vector<std::uint8_t>& out);
    int Write(std::size_t window, std::uint64_t offset, std::span<const std::uint8_t> data,
              std::size_t& written);
    // An MTD request with its argument record as the kernel passes it (in for write-direction
    // requests, out for read-direction ones). ENOTTY for requests the driver does not know.
    int Request(std::size_t window, unsigned long request, std::span<const std::uint8_t> in,
                std::vector<std::uint8_t>& out);

    // One control line (see sim/README.md); "" on success, else what was wrong.
    std::string Control(std::string_view line);
    // The chip's state as text: power, windows with counters, locks, armed faults.
    [[nodiscard]] std::string Status() const;
    // The flash map: windows with the CRC-32 of their bytes, and the FIS directory as the FIS
    // directory device shows it (FormatFlashMap).
    [[nodiscard]] std::string Map() const;

  private:
    struct Fault {
        std::string device;  // "mtd1" or "*"
        std::string op;      // as in the command
        unsigned nth = 1;
        bool always = false;
        int error = EIO;
        bool flip = false;  // flip a bit in read-back instead of failing
        std::uint32_t flipOffset = 0;
        unsigned flipBit = 0;
        unsigned seen = 0;
        unsigned fired = 0;
    };

    int Erase(std::size_t window, const erase_info_user& range);
    int Lock(std::size_t window, const erase_info_user& range, bool lock);
    int SetGeometry(std::size_t window, const KIVO_MTD_GEOMETRY& geometry);
    int SetFisEntry(std::size_t window, const KIVO_FIS_ENTRY_UPDATE& update);
    // Failure armed for this operation (0 when none fires).
    int ArmedFailure(std::size_t window, FlashOp op);
    // Programs bytes at a chip offset by the NOR rule and the power budget.
    int Program(std::uint64_t chipOffset, std::span<const std::uint8_t> data,
                std::size_t& programmed);
    [[nodiscard]] bool AnyLocked(std::uint64_t chipOffset, std::uint64_t length) const;
    [[nodiscard]] std::uint64_t ChipOffset(std::size_t window) const {
        return windows_[window].base - chipBase_;
    }
    void Count(std::size_t window, FlashOp op);

    std::span<std::uint8_t> image_;
    std::uint32_t chipBase_;
    std::uint32_t eraseBlock_;
    std::vector<FlashWindow> windows_;
    std::string fisDevice_;
    std::vector<FlashCounters> counters_;
    std::vector<bool> locked_;  // per erase block
    std::vector<Fault> faults_;
    bool powered_ = true;
    bool powerCutArmed_ = false;
    // Microseconds every read and every write takes at the least ("pace"): lets a reader of the
    // updater's progress see a stage that would otherwise pass in a few milliseconds.
    unsigned readPaceUs_ = 0;
    unsigned writePaceUs_ = 0;
    std::uint64_t powerBudget_ = 0;
    std::uint64_t programmedTotal_ = 0;
};

// The name of an errno value as commands write it ("EIO"), or its number.
std::string ErrnoName(int error);

}  // namespace kivo::sim
