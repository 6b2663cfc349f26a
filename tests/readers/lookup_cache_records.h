// The records that the cache writer stores into a lookup-cache database file, shared by the
// writer (run in the simulated appliance) and the test that reads the file back with the
// distribution's Berkeley DB tools. Every key is stored with the length it has here, so the text
// keys carry their terminating NUL as the system's callers store them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::test {

using namespace std::string_literals;

struct CacheRecord {
    std::string key;
    std::string value;
};

// Every byte value once, so that no byte of a value or key is lost or rewritten on the way.
inline std::string EveryByte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
    return bytes;
}

// A value far larger than a database page, so it is kept on overflow pages.
inline std::string LongValue() {
    std::string value;
    while (value.size() < 20000) value += "member" + std::to_string(value.size()) + ",";
    return value;
}

// Ordinary records, stored in this order. "staff" is stored twice: a file opened with
// duplicates keeps both values, any other file only the second.
inline std::vector<CacheRecord> CacheRecords() {
    return {
        {"alice\0"s, "1026:users:/volume1/homes/alice"},
        {"bob\0"s, "1027:users:/volume1/homes/bob"},
        {"staff\0"s, "first value of staff"},
        {"\x01\\\n\x7f\x80\xff\0 binary key\0"s, EveryByte()},
        {"members\0"s, LongValue()},
        {"staff\0"s, "second value of staff"},
    };
}

// The bookkeeping the writer adds.
inline constexpr std::int32_t kCacheDeprecatedMark = 3;
inline constexpr std::int32_t kCacheSyncTime = 0x5F5E1000;
// A source file of the cache: its modification time is stored under its own key.
inline constexpr char kCacheSourceFile[] = "/etc/passwd";
// A string list stored hidden ('#' in front of the upper-cased name) and one stored visible.
inline constexpr char kCacheHiddenListName[] = "Admins";
inline constexpr char kCacheVisibleListName[] = "GästeListe";
inline const std::vector<std::string> kCacheListItems = {"admin", "root", "Ümit"};

}  // namespace kivo::test
