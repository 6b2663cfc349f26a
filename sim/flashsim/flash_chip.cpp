/*
 * Simulates a NOR flash chip on a caller's memory image, reached through named windows that map
 * device offsets to chip offsets. Read, Write and Request take the same path: power check,
 * counter, armed faults, then the range and lock checks and the work itself. Program is where
 * bytes are written and where an armed power cut runs down. Control changes the faults, power and
 * pacing that those operations consult, while Status and Map render the state as text. All of it
 * is shared state without a lock, so calls must come one at a time.
 */
#include "flashsim/flash_chip.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace kivo::sim {

namespace {

// Serves both directions: ParseErrno looks up by name, ErrnoName by value.
struct ErrnoEntry {
    const char* name;
    int value;
};
// The array size must change with the list. A slot left over would hold a null name, and
// ParseErrno compares each name with its text.
constexpr std::array<ErrnoEntry, 13> kErrnoNames = {{
    {"EIO", EIO},
    {"EROFS", EROFS},
    {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC},
    {"ENOMEM", ENOMEM},
    {"EBUSY", EBUSY},
    {"EPERM", EPERM},
    {"EACCES", EACCES},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ENODEV", ENODEV},
    {"ENXIO", ENXIO},
    {"ENOENT", ENOENT},
    {"EFAULT", EFAULT},
}};

// Apart from "request", each word must be one that OpName returns, since ArmedFailure compares the
// texts; a fault armed under any other word could not fire.
constexpr std::array<const char*, 9> kFaultOps = {"read", "write",  "erase",    "request", "info",
                                                  "lock", "unlock", "geometry", "fisentry"};

const char* OpName(FlashOp op) {
    switch (op) {
        case FlashOp::Read:
            return "read";
        case FlashOp::Write:
            return "write";
        case FlashOp::Erase:
            return "erase";
        case FlashOp::Info:
            return "info";
        case FlashOp::Lock:
            return "lock";
        case FlashOp::Unlock:
            return "unlock";
        case FlashOp::Geometry:
            return "geometry";
        case FlashOp::FisEntry:
            return "fisentry";
    }
    return "?";
}

// An erase also arrives through Request, but it has its own counter and fault word. A new FlashOp
// would count as a request here, as it would in Count.
bool IsRequest(FlashOp op) {
    return op != FlashOp::Read && op != FlashOp::Write && op != FlashOp::Erase;
}

// Tries the names first, then a number in base 0, so "EIO", "5" and "0x5" mean the same on Linux.
// 0 is refused because the operations return 0 for success.
std::optional<int> ParseErrno(std::string_view text) {
    for (const auto& entry : kErrnoNames) {
        if (text == entry.name) return entry.value;
    }
    char* end = nullptr;
    // strtol needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    const long value = std::strtol(copy.c_str(), &end, 0);
    if (copy.empty() || *end != '\0' || value <= 0 || value > 4095) return std::nullopt;
    return static_cast<int>(value);
}

std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    const std::string copy(text);
    char* end = nullptr;
    // strtoull reports overflow through errno alone and does not reset it, so an older value would
    // look like a failure.
    errno = 0;
    const unsigned long long value = std::strtoull(copy.c_str(), &end, 0);
    // The test for '-' is needed because strtoull accepts "-1" and wraps it to a huge number.
    if (copy.empty() || *end != '\0' || errno != 0 || copy[0] == '-') return std::nullopt;
    return value;
}

// Pads to at least 8 digits: 0x1000 becomes "0x00001000". A larger value prints more digits, and
// 24 characters hold even 16 of them.
std::string Hex32(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

// Refuses input shorter than the record and ignores bytes after it. The copy makes the alignment
// of the input irrelevant.
template <typename Record>
bool Unpack(std::span<const std::uint8_t> in, Record& record) {
    if (in.size() < sizeof(Record)) return false;
    std::memcpy(&record, in.data(), sizeof(Record));
    return true;
}

}  // namespace

// An error without a listed name comes back as its number, which ParseErrno also accepts.
std::string ErrnoName(int error) {
    for (const auto& entry : kErrnoNames) {
        if (entry.value == error) return entry.name;
    }
    return std::to_string(error);
}

// The image is a view, so the caller must keep its memory alive as long as the chip. There is one
// lock flag per erase block, all starting as locked says: 64 KiB in blocks of 4 KiB gives 16.
// eraseBlock must not be 0.
FlashChip::FlashChip(std::span<std::uint8_t> image, std::uint32_t chipBase,
                     std::uint32_t eraseBlock, std::vector<FlashWindow> windows, bool locked,
                     std::string fisDevice)
    : image_(image),
      chipBase_(chipBase),
      eraseBlock_(eraseBlock),
      windows_(std::move(windows)),
      fisDevice_(std::move(fisDevice)),
      counters_(windows_.size()),
      locked_(image.size() / eraseBlock, locked) {}

// Runs after the power check and before the faults, so an operation that an armed fault fails is
// still counted, and one refused for lack of power is not.
void FlashChip::Count(std::size_t window, FlashOp op) {
    auto& counters = counters_[window];
    switch (op) {
        case FlashOp::Read:
            ++counters.reads;
            break;
        case FlashOp::Write:
            ++counters.writes;
            break;
        case FlashOp::Erase:
            ++counters.erases;
            break;
        default:
            ++counters.requests;
            break;
    }
}

int FlashChip::ArmedFailure(std::size_t window, FlashOp op) {
    int failure = 0;
    for (auto& fault : faults_) {
        // Flips change data instead of failing the operation, so Read handles them and counts them
        // itself.
        if (fault.flip) continue;
        if (fault.device != "*" && fault.device != windows_[window].device) continue;
        const bool matches = fault.op == OpName(op) || (fault.op == "request" && IsRequest(op));
        if (!matches) continue;
        ++fault.seen;
        // seen counts matching operations since arming. With nth=3, "once" fires on the third
        // alone and "always" on the third and each later one. A spent fault stays in the list, so
        // Status can still show it.
        const bool fires = fault.always ? fault.seen >= fault.nth : fault.seen == fault.nth;
        if (!fires) continue;
        // Every fault that fires is used up; the first one armed decides the error.
        ++fault.fired;
        if (failure == 0) failure = fault.error;
    }
    return failure;
}

// Tells whether any block the range touches is locked, even by one byte: with blocks of 0x1000,
// two bytes at 0xFFF touch blocks 0 and 1. An empty range returns early, because length - 1 would
// wrap.
bool FlashChip::AnyLocked(std::uint64_t chipOffset, std::uint64_t length) const {
    if (length == 0) return false;
    const std::uint64_t first = chipOffset / eraseBlock_;
    const std::uint64_t last = (chipOffset + length - 1) / eraseBlock_;
    for (std::uint64_t block = first; block <= last && block < locked_.size(); ++block) {
        if (locked_[block]) return true;
    }
    return false;
}

// Programs byte by byte so that a power cut can fall between any two bytes. With a budget of 3 and
// 5 bytes of data, three are stored, the fourth finds the budget empty, and the call returns EIO
// with programmed at 3. Callers check range and locks beforehand.
int FlashChip::Program(std::uint64_t chipOffset, std::span<const std::uint8_t> data,
                       std::size_t& programmed) {
    programmed = 0;
    for (std::uint8_t wanted : data) {
        if (powerCutArmed_ && powerBudget_ == 0) {
            powered_ = false;
            powerCutArmed_ = false;
            return EIO;
        }
        std::uint8_t& cell = image_[chipOffset + programmed];
        // Programming can clear bits but not set them: an erased 0xFF takes any value, while 0xF0
        // programmed with 0x0F becomes 0x00. That byte stays changed and counted although EIO
        // follows.
        const std::uint8_t result = cell & wanted;
        cell = result;
        ++programmed;
        ++programmedTotal_;
        if (powerCutArmed_) --powerBudget_;
        if (result != wanted) return EIO;  // a bit that only an erase can set
    }
    // When the data ends exactly with the budget, the write itself succeeds and the power is off
    // for whatever comes next.
    if (powerCutArmed_ && powerBudget_ == 0) {
        powered_ = false;
        powerCutArmed_ = false;
    }
    return 0;
}

int FlashChip::Read(std::size_t window, std::uint64_t offset, std::size_t length,
                    std::vector<std::uint8_t>& out) {
    out.clear();
    if (!powered_) return EIO;
    Count(window, FlashOp::Read);
    // Sleeps before the faults are checked, so a read that fails is slowed down as well.
    if (readPaceUs_ != 0) std::this_thread::sleep_for(std::chrono::microseconds(readPaceUs_));
    if (const int failure = ArmedFailure(window, FlashOp::Read)) return failure;
    const FlashWindow& w = windows_[window];
    // Reading at or past the window's end succeeds with no bytes, like the end of a file; Write
    // returns ENOSPC there.
    if (offset >= w.size) return 0;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, w.size - offset));
    const auto begin = image_.begin() + static_cast<std::ptrdiff_t>(ChipOffset(window) + offset);
    out.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
    // The flip is applied to the copy in out, after the image was read, so the chip's content
    // stays as it is.
    for (auto& fault : faults_) {
        if (!fault.flip || (fault.device != "*" && fault.device != w.device)) continue;
        // A flip counts only reads that return its byte: for offset 0x10, a read of 0x10 bytes
        // from 0 does not count and one of 0x11 bytes does.
        if (fault.flipOffset < offset || fault.flipOffset >= offset + count) continue;
        ++fault.seen;
        const bool fires = fault.always ? fault.seen >= fault.nth : fault.seen == fault.nth;
        if (!fires) continue;
        ++fault.fired;
        // Bit 3 turns 0x00 into 0x08. Two flips of the same bit that fire together cancel out.
        out[fault.flipOffset - offset] ^= static_cast<std::uint8_t>(1u << fault.flipBit);
    }
    return 0;
}

int FlashChip::Write(std::size_t window, std::uint64_t offset, std::span<const std::uint8_t> data,
                     std::size_t& written) {
    written = 0;
    if (!powered_) return EIO;
    Count(window, FlashOp::Write);
    if (writePaceUs_ != 0) std::this_thread::sleep_for(std::chrono::microseconds(writePaceUs_));
    if (const int failure = ArmedFailure(window, FlashOp::Write)) return failure;
    const FlashWindow& w = windows_[window];
    if (offset >= w.size) return ENOSPC;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), w.size - offset));
    const std::uint64_t chipOffset = ChipOffset(window) + offset;
    // One locked block refuses the whole write before any byte is programmed.
    if (AnyLocked(chipOffset, count)) return EROFS;
    // written is filled in even when this returns EIO, with the number of bytes that did change.
    return Program(chipOffset, data.first(count), written);
}

// Sets whole blocks to 0xFF. Offsets are relative to the window, so aligned ones meet chip blocks
// only if the window's base is aligned too, as SetGeometry demands. An erase uses up none of the
// power budget.
int FlashChip::Erase(std::size_t window, const erase_info_user& range) {
    const FlashWindow& w = windows_[window];
    // The sum is made in 64 bits: in 32 bits, 0xFFFFF000 + 0x2000 would wrap to 0x1000 and could
    // pass.
    if (range.start % eraseBlock_ != 0 || range.length % eraseBlock_ != 0 ||
        std::uint64_t{range.start} + range.length > w.size) {
        return EINVAL;
    }
    const std::uint64_t chipOffset = ChipOffset(window) + range.start;
    if (AnyLocked(chipOffset, range.length)) return EROFS;
    std::fill_n(image_.begin() + static_cast<std::ptrdiff_t>(chipOffset), range.length, 0xFF);
    return 0;
}

// Unlike Erase, takes unaligned ranges and widens them to whole blocks: with blocks of 0x1000 and
// a window at chip offset 0, 0x1000 bytes from 0x1800 cover blocks 1 and 2. The flags belong to
// the chip, so they stay in place when a window moves and apply to any window that reaches the
// block.
int FlashChip::Lock(std::size_t window, const erase_info_user& range, bool lock) {
    const FlashWindow& w = windows_[window];
    if (range.length == 0 || std::uint64_t{range.start} + range.length > w.size) return EINVAL;
    const std::uint64_t chipOffset = ChipOffset(window) + range.start;
    const std::uint64_t first = chipOffset / eraseBlock_;
    const std::uint64_t last = (chipOffset + range.length - 1) / eraseBlock_;
    for (std::uint64_t block = first; block <= last; ++block) locked_[block] = lock;
    return 0;
}

// Moves or resizes a window without touching the image, the locks or the counters. Flip offsets
// are relative to the window, so armed flips move along with it.
int FlashChip::SetGeometry(std::size_t window, const KIVO_MTD_GEOMETRY& geometry) {
    const std::uint64_t begin = geometry.flashBase;
    const std::uint64_t end = begin + geometry.size;
    if (geometry.size == 0 || begin < chipBase_ || end > std::uint64_t{chipBase_} + image_.size() ||
        (begin - chipBase_) % eraseBlock_ != 0 || geometry.size % eraseBlock_ != 0) {
        return EINVAL;
    }
    windows_[window].base = geometry.flashBase;
    windows_[window].size = geometry.size;
    return 0;
}

// Changes the address, size and data length of one directory record. NOR cannot set single bits
// back to 1, so the whole erase block around the record is rewritten.
int FlashChip::SetFisEntry(std::size_t window, const KIVO_FIS_ENTRY_UPDATE& update) {
    const FlashWindow& w = windows_[window];
    // strnlen, because a name may fill its field with no terminator.
    const std::string_view wanted(update.name, strnlen(update.name, sizeof update.name));
    const auto directory = image_.subspan(ChipOffset(window), w.size);
    const auto entries = DecodeFisDirectory(directory);
    // The index also gives the record's place in the directory, so this relies on
    // DecodeFisDirectory returning entries in record order with none left out.
    std::size_t index = 0;
    while (index < entries.size() &&
           !(entries[index].name.size() == wanted.size() &&
             strncasecmp(entries[index].name.data(), wanted.data(), wanted.size()) == 0)) {
        ++index;
    }
    if (index == entries.size()) return ENOENT;
    // The record's block is rewritten as the driver does it on NOR: copy, erase, program.
    const std::uint64_t recordOffset = ChipOffset(window) + index * kFisRecordBytes;
    // Rounds down to the block's start: a record at 0x1340 with blocks of 0x1000 gives 0x1000.
    const std::uint64_t blockOffset = recordOffset - recordOffset % eraseBlock_;
    if (AnyLocked(blockOffset, eraseBlock_)) return EROFS;
    // The copy has to be taken before the erase, which also wipes the neighbouring records.
    std::vector<std::uint8_t> block(
        image_.begin() + static_cast<std::ptrdiff_t>(blockOffset),
        image_.begin() + static_cast<std::ptrdiff_t>(blockOffset + eraseBlock_));
    FisEntry entry = entries[index];
    entry.flashBase = update.flashBase;
    entry.size = update.size;
    entry.dataLength = update.dataLength;
    auto record = EncodeFisRecord(entry);
    // Keep the record's name bytes and the bytes after the fields as they are.
    const std::size_t inBlock = recordOffset - blockOffset;
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(inBlock),
              block.begin() + static_cast<std::ptrdiff_t>(inBlock + kFisNameBytes), record.begin());
    std::copy(block.begin() + static_cast<std::ptrdiff_t>(inBlock + 36),
              block.begin() + static_cast<std::ptrdiff_t>(inBlock + kFisRecordBytes),
              record.begin() + 36);
    std::copy(record.begin(), record.end(), block.begin() + static_cast<std::ptrdiff_t>(inBlock));
    // Fills directly instead of calling Erase, so neither the erase counter nor an armed erase
    // fault sees it.
    std::fill_n(image_.begin() + static_cast<std::ptrdiff_t>(blockOffset), eraseBlock_, 0xFF);
    std::size_t programmed = 0;
    // The full block counts as programmed and draws on the power budget. A cut after 100 bytes
    // leaves those 100 written and the rest of the block at 0xFF.
    return Program(blockOffset, block, programmed);
}

// Names the operation first, so that power, counting and faults are handled in one place before
// any input is unpacked. An unknown request gets ENOTTY even with the power off and is not
// counted.
int FlashChip::Request(std::size_t window, unsigned long request, std::span<const std::uint8_t> in,
                       std::vector<std::uint8_t>& out) {
    out.clear();
    FlashOp op;
    switch (request) {
        case MEMGETINFO:
            op = FlashOp::Info;
            break;
        case MEMERASE:
            op = FlashOp::Erase;
            break;
        case MEMLOCK:
            op = FlashOp::Lock;
            break;
        case MEMUNLOCK:
            op = FlashOp::Unlock;
            break;
        case KIVO_MTD_SET_GEOMETRY:
            op = FlashOp::Geometry;
            break;
        case KIVO_MTD_SET_FIS_ENTRY:
            op = FlashOp::FisEntry;
            break;
        default:
            return ENOTTY;
    }
    if (!powered_) return EIO;
    Count(window, op);
    if (const int failure = ArmedFailure(window, op)) return failure;
    switch (op) {
        case FlashOp::Info: {
            mtd_info_user info{};
            info.type = MTD_NORFLASH;
            info.flags = MTD_CAP_NORFLASH;
            // Reports the window's present size, so a geometry change shows up in the next query.
            info.size = windows_[window].size;
            info.erasesize = eraseBlock_;
            info.writesize = 1;
            out.resize(sizeof info);
            std::memcpy(out.data(), &info, sizeof info);
            return 0;
        }
        case FlashOp::Erase:
        case FlashOp::Lock:
        case FlashOp::Unlock: {
            erase_info_user range{};
            // Too little input fails only here, after the request was counted and may have used up
            // a fault.
            if (!Unpack(in, range)) return EFAULT;
            if (op == FlashOp::Erase) return Erase(window, range);
            return Lock(window, range, op == FlashOp::Lock);
        }
        case FlashOp::Geometry: {
            KIVO_MTD_GEOMETRY geometry{};
            if (!Unpack(in, geometry)) return EFAULT;
            return SetGeometry(window, geometry);
        }
        case FlashOp::FisEntry: {
            KIVO_FIS_ENTRY_UPDATE update{};
            if (!Unpack(in, update)) return EFAULT;
            return SetFisEntry(window, update);
        }
        default:
            return ENOTTY;
    }
}

// Returns "" for success and for a blank line, otherwise the complaint. Each command checks its
// arguments before it changes state, so a refused line leaves the chip as it was.
std::string FlashChip::Control(std::string_view line) {
    std::istringstream words{std::string(line)};
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    if (args.empty()) return "";
    const std::string& verb = args[0];
    const auto knownDevice = [this](const std::string& device) {
        return device == "*" ||
               std::any_of(windows_.begin(), windows_.end(),
                           [&](const FlashWindow& w) { return w.device == device; });
    };
    // Options shared by "fail" and "flip": nth=N, once, always, errno=E.
    const auto parseOptions = [](const std::vector<std::string>& rest,
                                 Fault& fault) -> std::string {
        // Options apply from left to right, so "once always" ends as always.
        for (const auto& option : rest) {
            if (option == "once") {
                fault.always = false;
            } else if (option == "always") {
                fault.always = true;
            } else if (option.rfind("nth=", 0) == 0) {
                const auto n = ParseNumber(option.substr(4));
                // seen is already 1 at the first match, so a "once" fault with nth=0 could not
                // fire.
                if (!n || *n == 0 || *n > 1000000000) return "bad " + option;
                fault.nth = static_cast<unsigned>(*n);
            } else if (option.rfind("errno=", 0) == 0 && !fault.flip) {
                // A flip has no error to return, so errno= on a flip line ends as an unknown
                // option.
                const auto error = ParseErrno(option.substr(6));
                if (!error) return "bad " + option;
                fault.error = *error;
            } else {
                return "unknown option " + option;
            }
        }
        return "";
    };
    if (verb == "fail" && args.size() >= 3) {
        Fault fault;
        fault.device = args[1];
        fault.op = args[2];
        if (!knownDevice(fault.device)) return "unknown device " + fault.device;
        if (std::find(kFaultOps.begin(), kFaultOps.end(), fault.op) == kFaultOps.end()) {
            return "unknown operation " + fault.op;
        }
        if (auto error = parseOptions({args.begin() + 3, args.end()}, fault); !error.empty()) {
            return error;
        }
        faults_.push_back(fault);
        return "";
    }
    if (verb == "flip" && args.size() >= 4) {
        Fault fault;
        // Must be set before parseOptions, which decides by it whether errno= is allowed. A flip
        // repeats unless the line says "once", while a fault made by "fail" keeps the default of
        // Fault.
        fault.flip = true;
        fault.always = true;
        fault.device = args[1];
        fault.op = "read";
        if (!knownDevice(fault.device)) return "unknown device " + fault.device;
        const auto offset = ParseNumber(args[2]);
        const auto bit = ParseNumber(args[3]);
        // The offset is not compared with the window's size, which SetGeometry can change later; a
        // flip outside what is read just does not fire.
        if (!offset || *offset > 0xFFFFFFFFull) return "bad offset " + args[2];
        if (!bit || *bit > 7) return "bad bit " + args[3];
        fault.flipOffset = static_cast<std::uint32_t>(*offset);
        fault.flipBit = static_cast<unsigned>(*bit);
        if (auto error = parseOptions({args.begin() + 4, args.end()}, fault); !error.empty()) {
            return error;
        }
        faults_.push_back(fault);
        return "";
    }
    // A new budget replaces an earlier one. "powercut 100" arms a cut without switching anything,
    // so a chip that is already off stays off.
    if (verb == "powercut" && args.size() == 2) {
        const auto bytes = ParseNumber(args[1]);
        if (!bytes) return "bad byte count " + args[1];
        // A budget of 0 is the power failing now: not even an erase gets through after it.
        powerCutArmed_ = *bytes != 0;
        powerBudget_ = *bytes;
        if (*bytes == 0) powered_ = false;
        return "";
    }
    // Leaves an armed cut alone, so a budget given while the chip was off starts to count once it
    // is on.
    if (verb == "poweron" && args.size() == 1) {
        powered_ = true;
        return "";
    }
    if (verb == "pace" && args.size() == 3 && (args[1] == "read" || args[1] == "write")) {
        const auto micros = ParseNumber(args[2]);
        if (!micros || *micros > 1000000) return "bad pace " + args[2];
        (args[1] == "read" ? readPaceUs_ : writePaceUs_) = static_cast<unsigned>(*micros);
        return "";
    }
    // Power and block locks stay as they are. The leftover budget has no effect while
    // powerCutArmed_ is false.
    if (verb == "clear" && args.size() == 1) {
        faults_.clear();
        powerCutArmed_ = false;
        readPaceUs_ = 0;
        writePaceUs_ = 0;
        return "";
    }
    return "unknown command: " + std::string(line);
}

// Takes its bytes straight from the image, so drawing the map moves no counter and triggers no
// fault. The records come from the window named fisDevice_ at its present place; if no window has
// that name, the list stays empty.
std::string FlashChip::Map() const {
    const auto bytesOf = [this](const FlashWindow& w) {
        return std::span<const std::uint8_t>(image_).subspan(w.base - chipBase_, w.size);
    };
    std::vector<FisEntry> fis;
    for (const auto& w : windows_) {
        if (w.device == fisDevice_) fis = DecodeFisDirectory(bytesOf(w));
    }
    return FormatFlashMap(windows_, fis, [&](const FlashWindow& w) { return Crc32(bytesOf(w)); });
}

// FlashView::Status parses this text by the first word of each line and by " key=" pairs, so
// changes to the words or spacing must be made in both places.
std::string FlashChip::Status() const {
    std::ostringstream out;
    out << "power " << (powered_ ? "on" : "off") << "\n";
    out << "powercut " << (powerCutArmed_ ? std::to_string(powerBudget_) : "none") << "\n";
    out << "programmed " << programmedTotal_ << "\n";
    out << "chip base=" << Hex32(chipBase_) << " size=" << Hex32(image_.size())
        << " eraseblock=" << Hex32(eraseBlock_) << "\n";
    for (std::size_t i = 0; i < windows_.size(); ++i) {
        const auto& w = windows_[i];
        const auto& c = counters_[i];
        out << "window " << w.device << " base=" << Hex32(w.base) << " size=" << Hex32(w.size)
            << " reads=" << c.reads << " writes=" << c.writes << " erases=" << c.erases
            << " requests=" << c.requests << "\n";
    }
    // Joins neighbouring locked blocks into one line: with the chip at 0x10000 and blocks of
    // 0x1000, locked blocks 2 to 4 print base=0x00012000 size=0x00003000.
    for (std::size_t block = 0; block < locked_.size();) {
        if (!locked_[block]) {
            ++block;
            continue;
        }
        // Starts on a block known to be locked, so end moves on by at least one and the outer loop
        // always advances.
        std::size_t end = block;
        while (end < locked_.size() && locked_[end]) ++end;
        out << "locked base=" << Hex32(chipBase_ + block * eraseBlock_)
            << " size=" << Hex32((end - block) * eraseBlock_) << "\n";
        block = end;
    }
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        const auto& f = faults_[i];
        out << (f.flip ? "flip" : "fail") << " device=" << f.device << " op=" << f.op
            << " nth=" << f.nth << " mode=" << (f.always ? "always" : "once");
        if (f.flip) {
            out << " offset=" << Hex32(f.flipOffset) << " bit=" << f.flipBit;
        } else {
            out << " errno=" << ErrnoName(f.error);
        }
        // seen and fired tell apart a fault still waiting for its nth match from one that has
        // struck.
        out << " seen=" << f.seen << " fired=" << f.fired << "\n";
    }
    return out.str();
}

}  // namespace kivo::sim
