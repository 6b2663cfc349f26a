// String hashes: a map from string keys to string values with open addressing, kept with all of
// its strings in one heap block.
//
// Block layout (every field 32 bits, the same on every host):
//   header (24 bytes) | nHash slots of {key offset, value offset} | string pool of nSize bytes
// Strings are addressed by their offset from the block start; offset 0 means none. A slot is
// empty when both offsets are 0, live when the key is set, and a tombstone (a removed pair) when
// only the value is set. Pool bytes are only reclaimed by clearing or rebuilding.
//
// A key's home slot is the sum of its bytes read as big-endian 32-bit words (the last one padded
// with zero bytes) modulo nHash; collisions probe the following slots, wrapping around. Writers
// visit the slots from 0 upward, so the order of a written section depends on the hash values
// and the history of insertions and removals, exactly as on the appliance.
#pragma once

#include <cstdint>
#include <utility>

#include "corelib/string_list.h"

struct KVLIBSZPAIR {
    std::uint32_t offszKey;  // none (0) for an empty slot or a tombstone
    std::uint32_t offszVal;  // set for live pairs and tombstones
};

struct KVLIBSZHASH {
    std::uint32_t nSize;         // bytes of the string pool
    std::uint32_t nFree;         // pool bytes not used yet
    std::uint32_t nHash;         // number of slots
    std::uint32_t nPair;         // number of live pairs
    std::uint32_t offpNextFree;  // offset of the first free pool byte
    std::uint32_t offpPairs;     // offset of the slot array
    // followed by nHash KVLIBSZPAIR slots and the pool
};

static_assert(sizeof(KVLIBSZHASH) == 24 && sizeof(KVLIBSZPAIR) == 8);

// New hash with 31 slots and a pool of at least 512 bytes; none (ERR_OUT_OF_MEMORY).
KVLIBSZHASH* KVLIBCSzHashAlloc(int cbPool);
void KVLIBCSzHashFree(KVLIBSZHASH* pHash);
// Every live pair becomes a tombstone and the pool is empty again; returns the hash.
KVLIBSZHASH* KVLIBCSzHashClear(KVLIBSZHASH* pHash);

// Stores a copy of the pair, replacing the value of an existing key. The hash is rebuilt with
// four times the slots less five once fewer than a quarter of its slots would be free, and
// with a bigger pool when the strings do not fit; the caller's pointer is then updated.
// Returns the pair's slot index, or -1 (null arguments record nothing).
int KVLIBCSzHashSetValue(KVLIBSZHASH** ppHash, const char* szKey, const char* szValue);
// The value inside the hash, or none (ERR_KEY_NOT_FOUND).
const char* KVLIBCSzHashGetValue(const KVLIBSZHASH* pHash, const char* szKey);
// Turns the pair's slot into a tombstone; returns the removed value, which stays readable in
// the pool, or none when the key is absent (ERR_KEY_NOT_FOUND).
const char* KVLIBCSzHashRemoveKey(KVLIBSZHASH* pHash, const char* szKey);
// Number of live keys; with a list, each key is appended to it in slot order. -1 on error.
int KVLIBCSzHashEnumKey(const KVLIBSZHASH* pHash, KVLIBSZLIST** ppList);

namespace kivo {

// The value of a key, or none; records nothing (for scans that expect most keys to be absent).
const char* LookupValue(const KVLIBSZHASH* hash, const char* key);

// Calls fn(key, value) for every live pair in slot order; stops early when fn returns false.
// Returns false when fn stopped the walk.
template <typename F>
bool ForEachPair(const KVLIBSZHASH* hash, F&& fn) {
    const char* base = reinterpret_cast<const char*>(hash);
    const auto* pairs = reinterpret_cast<const KVLIBSZPAIR*>(base + hash->offpPairs);
    for (std::uint32_t i = 0; i < hash->nHash; ++i) {
        if (pairs[i].offszKey == 0) continue;
        if (!fn(base + pairs[i].offszKey, base + pairs[i].offszVal)) return false;
    }
    return true;
}

// Owns a hash and hands out the address of its pointer to the operations that may move it.
class SzHashOwner {
public:
    explicit SzHashOwner(KVLIBSZHASH* hash = nullptr) : hash_(hash) {}
    SzHashOwner(SzHashOwner&& other) noexcept : hash_(std::exchange(other.hash_, nullptr)) {}
    SzHashOwner& operator=(SzHashOwner&& other) noexcept {
        if (this != &other) {
            KVLIBCSzHashFree(hash_);
            hash_ = std::exchange(other.hash_, nullptr);
        }
        return *this;
    }
    SzHashOwner(const SzHashOwner&) = delete;
    SzHashOwner& operator=(const SzHashOwner&) = delete;
    ~SzHashOwner() { KVLIBCSzHashFree(hash_); }

    [[nodiscard]] KVLIBSZHASH* get() const { return hash_; }
    [[nodiscard]] KVLIBSZHASH** address() { return &hash_; }
    explicit operator bool() const { return hash_ != nullptr; }

private:
    KVLIBSZHASH* hash_;
};

}  // namespace kivo
