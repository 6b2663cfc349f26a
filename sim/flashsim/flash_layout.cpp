/*
 * Describes how a board's flash is divided, turns that description into the bytes of a chip and
 * reads it back. A layout table becomes a FlashSpec with addresses; BuildFlashImage checks a spec
 * and writes the partition data plus a FIS directory. WindowsFromImage goes the other way: it
 * finds that directory in an image and gives each mtd device the range recorded under its name.
 * Names and device numbers come from the flash engine's global tables, which BoardTable borrows
 * and puts back. The rest makes repeatable filler bytes, checksums and the printed map.
 */
#include "flashsim/flash_layout.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "flash/partition_model.h"

namespace kivo::sim {

namespace {

// Flash order; the sums are the chip sizes (8 MiB and 4 MiB) with 64 KiB erase blocks.
constexpr std::array<FlashLayoutRow, 8> kNormalLayout = {{
    {"RedBoot", 0x40000},
    {"zImage", 0x200000},
    {"rd.gz", 0x300000},
    {"AllLib.tgz", 0x180000},
    {"vendor", 0x10000},
    {"kivocfg", 0x110000},
    {kRedBootConfigName, 0x10000},
    {kFisDirectoryName, 0x10000},
}};
// Row order and sizes decide the addresses, because LaidOutFlash packs the rows and ends the last
// one at 4 GiB. Here RedBoot lands at 0xFFC00000 and zImage at 0xFFC40000. Enlarging a row moves
// that row and those before it down, while the rows after it stay put.
constexpr std::array<FlashLayoutRow, 6> kJuniorLayout = {{
    {"RedBoot", 0x40000},
    {"zImage", 0x180000},
    {"rd.gz", 0x210000},
    {"vendor", 0x10000},
    {kRedBootConfigName, 0x10000},
    {kFisDirectoryName, 0x10000},
}};

// Stores the high byte first whatever the host's byte order: 0xFF840000 becomes FF 84 00 00.
void PutBigEndian32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// Inverse of PutBigEndian32. Each byte is widened to an unsigned 32-bit value before the shift, so
// a top byte of 0x80 or more never passes through a signed int.
std::uint32_t GetBigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The lengths are compared first, so "vendor" does not match "vendor2", and strncasecmp gets a
// bound because a string_view need not end in a NUL.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The longest result is "0x" plus 16 digits and the NUL, 19 bytes, so the buffer holds any 64-bit
// value.
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// Copies the engine's partition rows for a board. The global tables hold the chosen board from the
// select call until the restore below, so nothing else may use them meanwhile.
std::vector<BoardPartition> BoardTable(Board board) {
    // Selecting a board fills the engine's process-wide working tables: keep what they held, so
    // a process that also runs the engine in-process is not disturbed.
    const auto savedPatchInfo = std::to_array(gPatchInfo);
    const auto savedDevices = std::to_array(gMtdDevices);
    const char* const savedFisDevice = gszDevMtdPartition;
    const int savedCount = gnPartitionCount;
    KIVOFlashSelectBoard(board == Board::Junior ? KIVO_BOARD_JUNIOR : KIVO_BOARD_NORMAL);
    // The rows must be collected before the restore, since both the tables and their row count go
    // back to the earlier board then.
    std::vector<BoardPartition> table;
    for (int row = 0; row < gnPartitionCount; ++row) {
        table.push_back({gPatchInfo[row].name, gPatchInfo[row].file, gMtdDevices[row].device});
    }
    std::copy(savedPatchInfo.begin(), savedPatchInfo.end(), std::begin(gPatchInfo));
    std::copy(savedDevices.begin(), savedDevices.end(), std::begin(gMtdDevices));
    gszDevMtdPartition = savedFisDevice;
    gnPartitionCount = savedCount;
    return table;
}

// Returns the names indexed by mtd number, which need not be the order of the engine's rows.
std::vector<std::string> BoardPartitionNames(Board board) {
    const auto table = BoardTable(board);
    std::vector<std::string> names(table.size());
    for (const auto& row : table) {
        // The index is the first run of digits in the device name: one ending in "mtd5" fills
        // names[5]. The bound check below keeps a number beyond the row count from writing outside
        // the vector.
        const auto number = std::stoul(row.device.substr(row.device.find_first_of("0123456789")));
        if (number >= names.size()) throw std::logic_error("device table out of order");
        names[number] = row.name;
    }
    return names;
}

// Gives the short form, such as "mtd7", that WindowsFromImage also uses for its windows, not a
// /dev path.
std::string FisDirectoryDevice(Board board) {
    const auto names = BoardPartitionNames(board);
    for (std::size_t n = 0; n < names.size(); ++n) {
        if (SameName(names[n], kFisDirectoryName)) return "mtd" + std::to_string(n);
    }
    throw std::logic_error("the board has no FIS directory device");
}

FlashSpec LaidOutFlash(Board board, std::span<const FlashLayoutRow> layout,
                       const std::map<std::string, std::vector<std::uint8_t>>& contents) {
    FlashSpec spec;
    spec.board = board;
    spec.chipSize = 0;
    for (const auto& row : layout) spec.chipSize += row.size;
    // The chip ends exactly at 4 GiB, so the sizes must be summed first. For 8 MiB the base is
    // 0x100000000 - 0x800000 = 0xFF800000. After the last row the 32-bit address wraps to 0, which
    // is harmless as it is not used again.
    spec.chipBase = static_cast<std::uint32_t>(0x100000000ull - spec.chipSize);
    std::uint32_t address = spec.chipBase;
    for (const auto& row : layout) {
        FlashPartition partition;
        partition.name = row.name;
        partition.base = address;
        partition.size = row.size;
        // Names match exactly here, case included. A partition without content keeps empty data,
        // so BuildFlashImage leaves it erased and records a data length of 0 unless dataLength is
        // set.
        if (const auto content = contents.find(row.name); content != contents.end()) {
            partition.data = content->second;
        }
        spec.partitions.push_back(std::move(partition));
        address += row.size;
    }
    // Content for a name the layout lacks (a name written in another case, say) would
    // otherwise be dropped without a word.
    for (const auto& [name, content] : contents) {
        if (std::none_of(layout.begin(), layout.end(),
                         [&](const FlashLayoutRow& row) { return name == row.name; })) {
            throw std::invalid_argument("the layout has no partition named " + name);
        }
    }
    return spec;
}

FlashSpec StandardFlash(Board board,
                        const std::map<std::string, std::vector<std::uint8_t>>& contents) {
    // The two tables are arrays of different lengths and thus different types; converting both to
    // spans lets the conditional choose between them.
    return LaidOutFlash(board,
                        board == Board::Junior ? std::span<const FlashLayoutRow>(kJuniorLayout)
                                               : std::span<const FlashLayoutRow>(kNormalLayout),
                        contents);
}

// The same seed gives the same bytes, and a shorter result is a prefix of a longer one.
std::vector<std::uint8_t> PatternBytes(std::size_t size, std::string_view seed) {
    // xorshift64* seeded from an FNV-1a hash of the seed.
    std::uint64_t state = 0xcbf29ce484222325ull;
    for (char c : seed) state = (state ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
    // Zero is a fixed point of the shifts and XORs below, so the generator would produce nothing
    // but zeros from it.
    if (state == 0) state = 1;
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; i += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t word = state * 0x2545F4914F6CDD1Dull;
        // Each word is spent low byte first, independent of the host. The second bound cuts the
        // last word: for size 10 it supplies only two bytes.
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    return bytes;
}

// Fills one fixed-size record; bytes not set here stay 0. A name shorter than the field is
// therefore NUL-terminated, and a longer one is cut.
std::vector<std::uint8_t> EncodeFisRecord(const FisEntry& entry) {
    std::vector<std::uint8_t> record(kFisRecordBytes, 0);
    std::copy_n(entry.name.begin(), std::min<std::size_t>(entry.name.size(), kFisNameBytes),
                record.begin());
    PutBigEndian32(&record[16], entry.flashBase);
    PutBigEndian32(&record[20], entry.memBase);
    PutBigEndian32(&record[24], entry.size);
    PutBigEndian32(&record[28], entry.entryPoint);
    PutBigEndian32(&record[32], entry.dataLength);
    return record;
}

// Reads records until the first one that starts with 0xFF, the erased state, which marks the end
// of the directory. A trailing piece shorter than a record is ignored.
std::vector<FisEntry> DecodeFisDirectory(std::span<const std::uint8_t> directory) {
    std::vector<FisEntry> entries;
    for (std::size_t at = 0; at + kFisRecordBytes <= directory.size(); at += kFisRecordBytes) {
        const std::uint8_t* record = directory.data() + at;
        if (record[0] == 0xFF) break;
        FisEntry entry;
        const auto* name = reinterpret_cast<const char*>(record);
        // strnlen stops at the field's end, so a name that fills the field without a NUL does not
        // run into the flash base.
        entry.name.assign(name, strnlen(name, kFisNameBytes));
        entry.flashBase = GetBigEndian32(record + 16);
        entry.memBase = GetBigEndian32(record + 20);
        entry.size = GetBigEndian32(record + 24);
        entry.entryPoint = GetBigEndian32(record + 28);
        entry.dataLength = GetBigEndian32(record + 32);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::uint8_t> BuildFlashImage(const FlashSpec& spec) {
    if (spec.eraseBlock == 0 || spec.chipSize == 0 || spec.chipSize % spec.eraseBlock != 0) {
        throw std::invalid_argument("chip size " + Hex(spec.chipSize) +
                                    " is not a positive multiple of the erase block " +
                                    Hex(spec.eraseBlock));
    }
    // A ready image is returned unchanged once its size fits; the partitions in the spec are then
    // neither checked nor written.
    if (spec.image) {
        if (spec.image->size() != spec.chipSize) {
            throw std::invalid_argument("the chip image has " + std::to_string(spec.image->size()) +
                                        " bytes, not " + std::to_string(spec.chipSize));
        }
        return *spec.image;
    }
    // Kept in 64 bits because a chip at the top of the address space ends at 0x100000000, which
    // would wrap to 0 in 32 bits.
    const std::uint64_t chipEnd = std::uint64_t{spec.chipBase} + spec.chipSize;
    std::vector<std::uint8_t> image(spec.chipSize, 0xFF);
    std::vector<std::uint8_t> directory;
    const FlashPartition* fisPartition = nullptr;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
    for (const auto& partition : spec.partitions) {
        const std::uint64_t begin = partition.base;
        const std::uint64_t end = begin + partition.size;
        const std::string what = "partition " + partition.name;
        if (partition.name.empty() || partition.name.size() >= kFisNameBytes) {
            throw std::invalid_argument(what + ": name must have 1 to 15 characters");
        }
        // This must precede the alignment check and the copy, which subtract chipBase from begin
        // and would wrap for a lower address.
        if (begin < spec.chipBase || end > chipEnd || partition.size == 0) {
            throw std::invalid_argument(what + " lies outside the chip");
        }
        if ((begin - spec.chipBase) % spec.eraseBlock != 0 || partition.size % spec.eraseBlock) {
            throw std::invalid_argument(what + " is not aligned to erase blocks");
        }
        for (const auto& [usedBegin, usedEnd] : used) {
            // Ranges are half-open, so a partition may start exactly where another ends.
            if (begin < usedEnd && usedBegin < end) {
                throw std::invalid_argument(what + " overlaps another partition");
            }
        }
        used.emplace_back(begin, end);
        if (partition.data.size() > partition.size) {
            throw std::invalid_argument(what + " has more data than room");
        }
        std::copy(partition.data.begin(), partition.data.end(),
                  image.begin() + static_cast<std::ptrdiff_t>(begin - spec.chipBase));
        if (SameName(partition.name, kFisDirectoryName)) fisPartition = &partition;
        // The record's data length defaults to the bytes supplied, but a spec can set it apart
        // from them.
        FisEntry entry{
            partition.name,
            partition.base,
            partition.memBase,
            partition.size,
            partition.entryPoint,
            partition.dataLength.value_or(static_cast<std::uint32_t>(partition.data.size()))};
        const auto record = EncodeFisRecord(entry);
        directory.insert(directory.end(), record.begin(), record.end());
    }
    if (fisPartition == nullptr) throw std::invalid_argument("no FIS directory partition");
    if (directory.size() > fisPartition->size) {
        throw std::invalid_argument("the FIS directory does not fit its partition");
    }
    const std::size_t fisOffset = fisPartition->base - spec.chipBase;
    // Clears whatever data the FIS partition was given, so the generated directory replaces it and
    // the 0xFF after the last record ends the decoding.
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(fisOffset), fisPartition->size, 0xFF);
    std::copy(directory.begin(), directory.end(),
              image.begin() + static_cast<std::ptrdiff_t>(fisOffset));
    return image;
}

// Returns the directory's offset within the image, searching from the last erase block down.
std::optional<std::uint32_t> FindFisDirectory(std::span<const std::uint8_t> image,
                                              std::uint32_t chipBase, std::uint32_t eraseBlock) {
    if (eraseBlock == 0) return std::nullopt;
    for (std::size_t block = image.size() / eraseBlock; block-- > 0;) {
        const std::size_t offset = block * eraseBlock;
        const auto entries = DecodeFisDirectory(image.subspan(offset, eraseBlock));
        for (const auto& entry : entries) {
            // The name alone is not enough: the record must also give the address of the block it
            // was found in. A copy of the directory stored elsewhere still names the original
            // address and is passed over.
            if (SameName(entry.name, kFisDirectoryName) &&
                entry.flashBase == chipBase + static_cast<std::uint32_t>(offset)) {
                return static_cast<std::uint32_t>(offset);
            }
        }
    }
    return std::nullopt;
}

// Window n belongs to mtd number n, so the result follows the driver's numbering rather than the
// order of the records. A board partition without a record throws.
std::vector<FlashWindow> WindowsFromImage(Board board, std::span<const std::uint8_t> image,
                                          std::uint32_t chipBase, std::uint32_t eraseBlock) {
    const auto fisOffset = FindFisDirectory(image, chipBase, eraseBlock);
    if (!fisOffset) throw std::invalid_argument("the chip image has no FIS directory");
    const auto entries = DecodeFisDirectory(image.subspan(*fisOffset));
    std::vector<FlashWindow> windows;
    const auto names = BoardPartitionNames(board);
    for (std::size_t number = 0; number < names.size(); ++number) {
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const FisEntry& e) {
            return SameName(e.name, names[number]);
        });
        if (entry == entries.end()) {
            throw std::invalid_argument("the FIS directory has no partition " + names[number]);
        }
        windows.push_back({"mtd" + std::to_string(number), entry->flashBase, entry->size});
    }
    return windows;
}

std::string FormatFlashMap(const std::vector<FlashWindow>& windows,
                           const std::vector<FisEntry>& fis,
                           const std::function<std::uint32_t(const FlashWindow&)>& checksum) {
    const auto hex = [](std::uint32_t value) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08X", value);
        return std::string(text);
    };
    std::ostringstream out;
    char line[200];
    std::snprintf(line, sizeof line, "  %-6s %-10s %-10s %-10s   %-15s %-10s %-10s %s\n", "device",
                  "base", "size", "crc32", "FIS record", "base", "size", "data");
    out << line;
    // Window i and record i share a line only by position; they need not describe the same
    // partition. The longer list sets the number of lines.
    for (std::size_t i = 0; i < std::max(windows.size(), fis.size()); ++i) {
        // 39 is the width of the four left columns, 6 + 10 + 10 + 10 plus three spaces, so records
        // stay aligned once the windows run out.
        std::string left(39, ' ');
        if (i < windows.size()) {
            const auto& w = windows[i];
            std::snprintf(line, sizeof line, "%-6s %-10s %-10s %-10s", w.device.c_str(),
                          hex(w.base).c_str(), hex(w.size).c_str(), hex(checksum(w)).c_str());
            left = line;
        }
        std::string right;
        if (i < fis.size()) {
            const auto& e = fis[i];
            std::snprintf(line, sizeof line, "%-15s %-10s %-10s %s", e.name.c_str(),
                          hex(e.flashBase).c_str(), hex(e.size).c_str(), hex(e.dataLength).c_str());
            right = line;
        }
        out << "  " << left << "   " << right << "\n";
    }
    return out.str();
}

// The common reflected CRC-32, as used by zlib: "123456789" gives 0xCBF43926 and empty input gives
// 0. The table is built once, on the first call.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace kivo::sim
