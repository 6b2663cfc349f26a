/*
 * Drives and inspects a running flash simulator through files below a root prefix: commands are
 * written to its control file, its state is parsed from the same file, and chip bytes come from
 * the image file. Contents joins the two, taking a device's window from Status and reading that
 * range with ReadImage; the checksum and the FIS table build on it. No state is cached, so each
 * call shows the simulator as it is at that moment.
 */
#include "sim/flash_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "flashsim/flash_chip.h"
#include "sim/host_util.h"
#include "sim/sim_error.h"

namespace kivo::sim {

namespace {

// These paths begin with a slash because they are appended directly to root_.
constexpr char kControl[] = "/dev/.flash/control";
constexpr char kMap[] = "/dev/.flash/map";
constexpr char kImage[] = "/.sim/flash.img";

// Searches with a space before the key, so that it matches a whole word. In "window mtd3
// base=0x100 size=0x200" the key "base" is found at 11, the value begins at 11 + 4 + 2 = 17 and
// ends before the space at 22. For the last value on a line find gives npos, and substr stops at
// the end of the text.
std::string ValueOf(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    const auto begin = at + key.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
}

// Base 0 takes both "0x100" and "256". An empty text, as ValueOf returns for a missing key,
// becomes 0.
unsigned long Number(const std::string& text) {
    return std::strtoul(text.c_str(), nullptr, 0);
}

}  // namespace

// The reference points into windows, so it is valid only as long as this status object and its
// list stay unchanged.
const FlashWindowState& FlashStatus::Window(const std::string& device) const {
    for (const auto& window : windows) {
        if (window.device == device) return window;
    }
    throw SimError("the flash has no device " + device);
}

FlashView::FlashView(std::string rootPrefix, const FlashSpec& spec,
                     std::function<std::string()> daemonLog)
    : root_(std::move(rootPrefix)),
      board_(spec.board),
      chipBase_(spec.chipBase),
      chipSize_(spec.chipSize),
      daemonLog_(std::move(daemonLog)) {}

void FlashView::Control(const std::string& line) {
    const std::string path = root_ + kControl;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) detail::ThrowErrno("cannot open the flash control");
    const std::string text = line + "\n";
    const ssize_t n = write(fd, text.data(), text.size());
    // Saved at once, because close may change errno.
    const int error = errno;
    close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        std::string log = daemonLog_ ? daemonLog_() : "";
        if (!log.empty() && log.back() == '\n') log.pop_back();
        // Keeps the last line of the log as the complaint: "a\nb" gives "b". With no line break,
        // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole text.
        log = log.substr(log.rfind('\n') + 1);
        throw SimError("the flash simulator refused \"" + line +
                       "\": " + (log.empty() ? std::strerror(error) : log));
    }
}

// Fail("mtd3", "write", 2) sends "fail mtd3 write nth=2 once errno=5". The error goes as a number,
// and FlashChip::Control accepts 1 to 4095.
void FlashView::Fail(const std::string& device, const std::string& op, unsigned nth, bool always,
                     int error) {
    Control("fail " + device + " " + op + " nth=" + std::to_string(nth) +
            (always ? " always" : " once") + " errno=" + std::to_string(error));
}

void FlashView::FlipBit(const std::string& device, std::uint32_t offset, unsigned bit, unsigned nth,
                        bool always) {
    Control("flip " + device + " " + std::to_string(offset) + " " + std::to_string(bit) +
            " nth=" + std::to_string(nth) + (always ? " always" : " once"));
}

void FlashView::CutPowerAfter(std::uint64_t bytes) {
    Control("powercut " + std::to_string(bytes));
}
void FlashView::PowerOn() {
    Control("poweron");
}
// In FlashChip::Control this disarms a coming power cut but does not switch the power back on;
// that takes PowerOn.
void FlashView::Clear() {
    Control("clear");
}

// The first word of a line selects how it is parsed. Lines of other kinds, such as "chip" and
// "powercut", are kept in text alone, so a new kind of line does no harm here.
FlashStatus FlashView::Status() const {
    std::ifstream in(root_ + kControl);
    if (!in) throw SimError("cannot read the flash control");
    FlashStatus status;
    for (std::string line; std::getline(in, line);) {
        status.text += line + "\n";
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "power") {
            std::string state;
            words >> state;
            status.powered = state == "on";
        } else if (kind == "programmed") {
            words >> status.programmed;
        } else if (kind == "window") {
            FlashWindowState window;
            words >> window.device;
            window.base = static_cast<std::uint32_t>(Number(ValueOf(line, "base")));
            window.size = static_cast<std::uint32_t>(Number(ValueOf(line, "size")));
            window.reads = Number(ValueOf(line, "reads"));
            window.writes = Number(ValueOf(line, "writes"));
            window.erases = Number(ValueOf(line, "erases"));
            window.requests = Number(ValueOf(line, "requests"));
            status.windows.push_back(window);
        } else if (kind == "locked") {
            // Drops "locked " with its 7 characters and keeps the range.
            status.locked.push_back(line.substr(7));
        } else if (kind == "fail" || kind == "flip") {
            status.faults.push_back(line);
        }
    }
    return status;
}

// Bytes of the chip image file from an offset.
std::vector<std::uint8_t> FlashView::ReadImage(std::uint64_t offset, std::uint64_t length) const {
    if (offset + length > chipSize_) throw SimError("range outside the flash chip");
    const int fd = open((root_ + kImage).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) detail::ThrowErrno("cannot read the flash image");
    std::vector<std::uint8_t> bytes(length);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        // An error and an early end of file both leave the loop here; the length check below
        // reports them once the descriptor is closed.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    if (done != bytes.size()) throw SimError("the flash image is shorter than the chip");
    return bytes;
}

std::vector<std::uint8_t> FlashView::Image() const {
    return ReadImage(0, chipSize_);
}

std::vector<std::uint8_t> FlashView::Contents(const std::string& device) const {
    // Has to be a copy: Status() returns a temporary, and a reference into its window list would
    // dangle after this statement.
    const auto window = Status().Window(device);
    // A window's base is an address that includes the chip's own base, while the image starts at
    // 0: with the chip at 0x1000, a window at 0x1400 begins at image offset 0x400.
    return ReadImage(window.base - chipBase_, window.size);
}

std::uint32_t FlashView::Checksum(const std::string& device) const {
    return Crc32(Contents(device));
}

std::string FlashView::FisDevice() const {
    return FisDirectoryDevice(board_);
}

std::vector<FisEntry> FlashView::FisTable() const {
    return DecodeFisDirectory(Contents(FisDevice()));
}

std::string FlashView::Map() const {
    std::ifstream in(root_ + kMap);
    if (!in) throw SimError("cannot read the flash map");
    std::ostringstream map;
    map << in.rdbuf();
    return map.str();
}

}  // namespace kivo::sim
