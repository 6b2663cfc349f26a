// The flash simulator of an appliance as tests and the demo see it: fault arming, the
// simulator's state, the chip image, the FIS directory and a readable flash map.
//
// Control lines (also accepted by writing to /dev/.flash/control inside the appliance):
//   fail <device|*> <op> [nth=N] [once|always] [errno=EIO|EROFS|...|<number>]
//       op: read write erase request info lock unlock geometry fisentry ("request" is every
//       request but erase). The nth such operation on the device after arming fails, once, or
//       with "always" that one and every later one.
//   flip <device|*> <window offset> <bit> [nth=N] [once|always]
//       Reads that return that byte return it with the bit flipped (the chip keeps it).
//   powercut <bytes>   exactly that many more bytes are programmed, then the power is off (0:
//                      at once); a disk on the same supply loses its power with the chip
//   poweron            the chip answers again, with the content it had
//   pace <read|write> <us>
//       every read or write takes at least that many microseconds (0: as fast as it can)
//   clear              removes every armed fault, power cut and pace
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flashsim/flash_layout.h"
#include "sim/sim_error.h"

namespace kivo::sim {

struct FlashWindowState {
    std::string device;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    unsigned long reads = 0, writes = 0, erases = 0, requests = 0;
};

struct FlashStatus {
    bool powered = true;
    std::uint64_t programmed = 0;  // bytes programmed since the start
    std::vector<FlashWindowState> windows;
    std::vector<std::string> locked;  // "base=0x.. size=0x.." ranges
    std::vector<std::string> faults;  // armed faults with their counters, one per line
    std::string text;                 // the status as the simulator wrote it
    [[nodiscard]] const FlashWindowState& Window(const std::string& device) const;
};

class FlashView {
  public:
    // rootPrefix reaches the appliance root from the host ("/proc/<pid>/root").
    FlashView(std::string rootPrefix, const FlashSpec& spec,
              std::function<std::string()> daemonLog);

    // Sends one control line; throws SimError with the simulator's complaint when refused.
    void Control(const std::string& line);
    void Fail(const std::string& device, const std::string& op, unsigned nth = 1,
              bool always = false, int error = EIO);
    void FlipBit(const std::string& device, std::uint32_t offset, unsigned bit, unsigned nth = 1,
                 bool always = true);
    void CutPowerAfter(std::uint64_t bytes);
    void PowerOn();
    void Clear();

    [[nodiscard]] FlashStatus Status() const;
    // The whole chip image as the simulator holds it.
    [[nodiscard]] std::vector<std::uint8_t> Image() const;
    // The bytes a device covers now.
    [[nodiscard]] std::vector<std::uint8_t> Contents(const std::string& device) const;
    [[nodiscard]] std::uint32_t Checksum(const std::string& device) const;
    // The FIS directory as the FIS directory device shows it now.
    [[nodiscard]] std::vector<FisEntry> FisTable() const;
    // A table of the devices, their windows and checksums, and the FIS records, as the
    // simulator's map file (/dev/.flash/map inside) shows it.
    [[nodiscard]] std::string Map() const;

    // The device of the FIS directory ("mtd7" on the normal board, "mtd5" on the junior).
    [[nodiscard]] std::string FisDevice() const;

  private:
    [[nodiscard]] std::vector<std::uint8_t> ReadImage(std::uint64_t offset,
                                                      std::uint64_t length) const;

    std::string root_;
    Board board_;
    std::uint32_t chipBase_;
    std::uint32_t chipSize_;
    std::function<std::string()> daemonLog_;
};

}  // namespace kivo::sim
