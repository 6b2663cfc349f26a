// The boot flash as the simulator builds it: one NOR chip at an absolute flash address, divided
// into partitions that a RedBoot FIS directory (256-byte big-endian records in the last
// partition) lists, and one window per /dev/mtdN over it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::sim {

enum class Board { Normal, Junior };

// The boot loader's names of its own two partitions, as it writes them in the FIS directory.
// Linux's RedBoot parser finds the directory by its record's exact name (compared with the NUL,
// case-sensitive); the engine compares names without regard to case.
inline constexpr char kFisDirectoryName[] = "FIS directory";
inline constexpr char kRedBootConfigName[] = "RedBoot config";

struct FlashPartition {
    std::string name;                         // at most 15 characters
    std::uint32_t base = 0;                   // absolute flash address
    std::uint32_t size = 0;                   // bytes, a multiple of the erase block
    std::vector<std::uint8_t> data;           // written from the partition's start
    std::optional<std::uint32_t> dataLength;  // FIS data length; data.size() when unset
    std::uint32_t memBase = 0;
    std::uint32_t entryPoint = 0;
};

struct FlashSpec {
    Board board = Board::Normal;
    std::uint32_t chipBase = 0xFF800000;
    std::uint32_t chipSize = 8u << 20;
    std::uint32_t eraseBlock = 64u << 10;
    // In flash order. The data of the partition named "FIS directory" is replaced by the
    // directory records of all partitions.
    std::vector<FlashPartition> partitions;
    // Every erase block starts locked (MEMUNLOCK needed before erase and write).
    bool locked = false;
    // A whole chip image (for example one saved after an earlier run) used instead of the
    // partitions; the windows come from its FIS directory.
    std::optional<std::vector<std::uint8_t>> image;
};

// One FIS directory record.
struct FisEntry {
    std::string name;
    std::uint32_t flashBase = 0;
    std::uint32_t memBase = 0;
    std::uint32_t size = 0;
    std::uint32_t entryPoint = 0;
    std::uint32_t dataLength = 0;
};

// One /dev/mtdN: the device name ("mtd1") and the chip range it covers.
struct FlashWindow {
    std::string device;
    std::uint32_t base = 0;  // absolute flash address
    std::uint32_t size = 0;
};

inline constexpr std::size_t kFisRecordBytes = 256;
inline constexpr std::size_t kFisNameBytes = 16;

// One row of a board's partition table, in the engine's processing order.
struct BoardPartition {
    std::string name;    // partition name
    std::string file;    // image file in an update package
    std::string device;  // "/dev/mtdN"
};

// The board's partition table, read from the engine's own table (flash/partition_model.cpp);
// the engine's working copies are left as they were.
std::vector<BoardPartition> BoardTable(Board board);

// The board's partitions by device number: element N is the partition name of /dev/mtdN.
std::vector<std::string> BoardPartitionNames(Board board);

// The device of the board's FIS directory ("mtd7" on the normal board).
std::string FisDirectoryDevice(Board board);

// One partition of a layout: name and size; partitions lie one after the other in flash order.
struct FlashLayoutRow {
    const char* name;
    std::uint32_t size;
};

// A chip that ends at 4 GiB and holds these partitions in order, with the given contents (by
// partition name; absent partitions stay erased, data length 0). Throws std::invalid_argument
// for content whose name is no partition of the layout.
FlashSpec LaidOutFlash(Board board, std::span<const FlashLayoutRow> layout,
                       const std::map<std::string, std::vector<std::uint8_t>>& contents = {});

// The standard layout of a board (names, addresses, sizes) with the given partition contents.
FlashSpec StandardFlash(Board board,
                        const std::map<std::string, std::vector<std::uint8_t>>& contents = {});

// Deterministic bytes that differ for every seed: stand-in image contents.
std::vector<std::uint8_t> PatternBytes(std::size_t size, std::string_view seed);

std::vector<std::uint8_t> EncodeFisRecord(const FisEntry& entry);
// The records from the start of the FIS directory up to the first one whose first byte is 0xFF
// (or to the end of the bytes).
std::vector<FisEntry> DecodeFisDirectory(std::span<const std::uint8_t> directory);

// Builds the chip image of a spec (erased bytes where nothing is written). Throws
// std::invalid_argument for a partition outside the chip, overlapping another, unaligned or with
// more data than room.
std::vector<std::uint8_t> BuildFlashImage(const FlashSpec& spec);

// The offset of the FIS directory in a chip image: the erase block holding a record named
// "FIS directory" (in any case) whose flash base is that block. nullopt when there is none.
std::optional<std::uint32_t> FindFisDirectory(std::span<const std::uint8_t> image,
                                              std::uint32_t chipBase, std::uint32_t eraseBlock);

// The windows of the board's devices, from the FIS directory of the image. Throws
// std::invalid_argument when the directory is missing or lacks one of the board's partitions.
std::vector<FlashWindow> WindowsFromImage(Board board, std::span<const std::uint8_t> image,
                                          std::uint32_t chipBase, std::uint32_t eraseBlock);

// The flash map as the demo and the simulator's map file show it: each device's window and
// CRC-32 of its bytes beside the FIS directory's records.
std::string FormatFlashMap(const std::vector<FlashWindow>& windows,
                           const std::vector<FisEntry>& fis,
                           const std::function<std::uint32_t(const FlashWindow&)>& checksum);

// CRC-32 (IEEE, as zlib computes it) of bytes.
std::uint32_t Crc32(std::span<const std::uint8_t> bytes);

}  // namespace kivo::sim
