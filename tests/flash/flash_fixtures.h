// Small builders the flash engine's tests share: FIS records as the flash holds them
// (big-endian), image contents and a package directory to run in.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "flash/partition_model.h"

namespace kivo::test {

struct FisEntry {
    std::string name;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    std::uint32_t length = 0;
};

inline KIVO_FIS_RECORD MakeFisRecord(const FisEntry& entry) {
    KIVO_FIS_RECORD record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.bytes, entry.name.data(), std::min(entry.name.size(), kFisNameSize));
    const std::uint32_t words[] = {entry.base, 0x00100000, entry.size, 0x00100040, entry.length};
    for (int i = 0; i < 5; ++i) {
        for (int b = 0; b < 4; ++b) {
            record.bytes[16 + 4 * i + b] = static_cast<unsigned char>(words[i] >> (24 - 8 * b));
        }
    }
    return record;
}

inline std::vector<KIVO_FIS_RECORD> MakeFisRecords(const std::vector<FisEntry>& entries) {
    std::vector<KIVO_FIS_RECORD> records;
    for (const auto& entry : entries) records.push_back(MakeFisRecord(entry));
    return records;
}

// The directory as it lies on flash: the records, then an erased record.
inline std::string FisDirectoryBytes(const std::vector<FisEntry>& entries) {
    std::string bytes;
    for (const auto& entry : entries) {
        const KIVO_FIS_RECORD record = MakeFisRecord(entry);
        bytes.append(reinterpret_cast<const char*>(record.bytes), kFisRecordSize);
    }
    bytes.append(kFisRecordSize, '\xFF');
    return bytes;
}

// Bytes that differ from block to block, so a misplaced block shows.
inline std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

// A fresh directory that the test works in; the previous working directory comes back and the
// directory goes away at the end.
class WorkDirectory {
  public:
    explicit WorkDirectory(const std::string& path) : path_(path) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
    }
    WorkDirectory(const WorkDirectory&) = delete;
    WorkDirectory& operator=(const WorkDirectory&) = delete;
    ~WorkDirectory() {
        std::error_code error;
        std::filesystem::current_path(previous_, error);
        std::filesystem::remove_all(path_, error);
    }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::filesystem::path previous_;
};

}  // namespace kivo::test
