#include "corelib/string_hash.h"

#include <cstdlib>
#include <cstring>

#include "corelib/error.h"

namespace {

constexpr std::uint32_t kHeaderSize = sizeof(KVLIBSZHASH);
constexpr std::uint32_t kInitialSlots = 31;
constexpr std::uint32_t kMinimumPool = 512;
// Blocks stay addressable by 32-bit offsets and 32-bit signed sizes.
constexpr std::uint64_t kMaximumBlock = 0x7FFFFFFF;

char* Base(KVLIBSZHASH* hash) {
    return reinterpret_cast<char*>(hash);
}
const char* Base(const KVLIBSZHASH* hash) {
    return reinterpret_cast<const char*>(hash);
}

KVLIBSZPAIR* Pairs(KVLIBSZHASH* hash) {
    return reinterpret_cast<KVLIBSZPAIR*>(Base(hash) + hash->offpPairs);
}
const KVLIBSZPAIR* Pairs(const KVLIBSZHASH* hash) {
    return reinterpret_cast<const KVLIBSZPAIR*>(Base(hash) + hash->offpPairs);
}

bool IsEmpty(const KVLIBSZPAIR& pair) {
    return pair.offszKey == 0 && pair.offszVal == 0;
}

// The sum of the key's bytes read as big-endian 32-bit words, the last padded with zeros.
std::uint32_t HashValue(const char* key) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(key);
    const size_t length = std::strlen(key);
    std::uint32_t sum = 0;
    for (size_t i = 0; i < length; i += 4) {
        std::uint32_t word = 0;
        for (size_t j = 0; j < 4; ++j) {
            word = (word << 8) | (i + j < length ? bytes[i + j] : 0u);
        }
        sum += word;
    }
    return sum;
}

KVLIBSZHASH* NewHash(std::uint64_t slots, std::uint64_t pool) {
    const std::uint64_t size = kHeaderSize + slots * sizeof(KVLIBSZPAIR) + pool;
    if (slots == 0 || size > kMaximumBlock) return nullptr;
    auto* hash = static_cast<KVLIBSZHASH*>(std::calloc(1, static_cast<size_t>(size)));
    if (hash == nullptr) return nullptr;
    hash->nSize = static_cast<std::uint32_t>(pool);
    hash->nFree = hash->nSize;
    hash->nHash = static_cast<std::uint32_t>(slots);
    hash->nPair = 0;
    hash->offpPairs = kHeaderSize;
    hash->offpNextFree = static_cast<std::uint32_t>(kHeaderSize + slots * sizeof(KVLIBSZPAIR));
    return hash;
}

// Copies a string into the pool (the caller made sure it fits) and returns its offset.
std::uint32_t StoreString(KVLIBSZHASH* hash, const char* text) {
    const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(text)) + 1;
    const std::uint32_t offset = hash->offpNextFree;
    std::memcpy(Base(hash) + offset, text, length);
    hash->offpNextFree += length;
    hash->nFree -= length;
    return offset;
}

// The slot holding the key, or -1: probe from the home slot, stepping over tombstones, until
// the key, an empty slot, or the home slot again.
int FindSlot(const KVLIBSZHASH* hash, const char* key) {
    const std::uint32_t slots = hash->nHash;
    const std::uint32_t home = HashValue(key) % slots;
    const KVLIBSZPAIR* pairs = Pairs(hash);
    std::uint32_t i = home;
    do {
        if (IsEmpty(pairs[i])) return -1;
        if (pairs[i].offszKey != 0 && std::strcmp(Base(hash) + pairs[i].offszKey, key) == 0) {
            return static_cast<int>(i);
        }
        i = (i + 1) % slots;
    } while (i != home);
    return -1;
}

// The slot a new key goes to: the home slot when it is empty; otherwise the first slot after
// it whose key is none (tombstone or empty), found by probing up to an empty slot or all the
// way round. -1 when every slot is live.
int PlacementSlot(const KVLIBSZHASH* hash, const char* key) {
    const std::uint32_t slots = hash->nHash;
    const std::uint32_t home = HashValue(key) % slots;
    const KVLIBSZPAIR* pairs = Pairs(hash);
    if (IsEmpty(pairs[home])) return static_cast<int>(home);
    int remembered = -1;
    for (std::uint32_t i = (home + 1) % slots; i != home; i = (i + 1) % slots) {
        if (pairs[i].offszKey != 0) continue;
        if (remembered < 0) remembered = static_cast<int>(i);
        if (IsEmpty(pairs[i])) break;
    }
    if (remembered < 0 && pairs[home].offszKey == 0) remembered = static_cast<int>(home);
    return remembered;
}

// Stores a pair that is not in the hash yet; the caller made sure slot and pool room exist.
int PlaceNew(KVLIBSZHASH* hash, const char* key, const char* value) {
    const int slot = PlacementSlot(hash, key);
    if (slot < 0) return -1;
    KVLIBSZPAIR& pair = Pairs(hash)[slot];
    pair.offszKey = StoreString(hash, key);
    pair.offszVal = StoreString(hash, value);
    ++hash->nPair;
    return slot;
}

// Pool size after growth for `needed` more bytes.
std::uint64_t GrownPool(const KVLIBSZHASH* hash, std::uint64_t needed) {
    const std::uint64_t freeSlots = hash->nHash - hash->nPair;
    const std::uint64_t share = hash->nPair == 0
                                    ? needed
                                    : static_cast<std::uint64_t>(static_cast<float>(hash->nSize) /
                                                                 static_cast<float>(hash->nPair));
    return hash->nSize + freeSlots * share + needed;
}

// Rebuilds the hash with the given slot count and pool size, re-inserting the live pairs in
// slot order. On failure the old hash stays as it was.
bool Rebuild(KVLIBSZHASH** pp, std::uint64_t slots, std::uint64_t pool) {
    KVLIBSZHASH* old = *pp;
    KVLIBSZHASH* rebuilt = NewHash(slots, pool);
    if (rebuilt == nullptr) return false;
    const bool complete = kivo::ForEachPair(old, [rebuilt](const char* key, const char* value) {
        return PlaceNew(rebuilt, key, value) >= 0;
    });
    if (!complete) {
        std::free(rebuilt);
        return false;
    }
    std::free(old);
    *pp = rebuilt;
    return true;
}

int ReplaceValue(KVLIBSZHASH** pp, int slot, const char* key, const char* value) {
    KVLIBSZHASH* hash = *pp;
    char* old = Base(hash) + Pairs(hash)[slot].offszVal;
    const size_t length = std::strlen(value);
    if (length <= std::strlen(old)) {
        std::memcpy(old, value, length + 1);
        return slot;
    }
    const std::uint64_t needed = length + 1;
    if (hash->nFree <= needed) {
        if (!Rebuild(pp, hash->nHash, GrownPool(hash, needed))) {
            return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
        }
        hash = *pp;
        slot = FindSlot(hash, key);
    }
    Pairs(hash)[slot].offszVal = StoreString(hash, value);
    return slot;
}

}  // namespace

namespace kivo {

const char* LookupValue(const KVLIBSZHASH* hash, const char* key) {
    const int slot = FindSlot(hash, key);
    return slot < 0 ? nullptr : Base(hash) + Pairs(hash)[slot].offszVal;
}

}  // namespace kivo

KVLIBSZHASH* KVLIBCSzHashAlloc(int cbPool) {
    const std::uint64_t pool =
        cbPool > static_cast<int>(kMinimumPool) ? static_cast<std::uint64_t>(cbPool) : kMinimumPool;
    KVLIBSZHASH* hash = NewHash(kInitialSlots, pool);
    if (hash == nullptr) {
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
    }
    return hash;
}

void KVLIBCSzHashFree(KVLIBSZHASH* pHash) {
    std::free(pHash);
}

KVLIBSZHASH* KVLIBCSzHashClear(KVLIBSZHASH* pHash) {
    if (pHash == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    KVLIBSZPAIR* pairs = Pairs(pHash);
    for (std::uint32_t i = 0; i < pHash->nHash; ++i) pairs[i].offszKey = 0;
    pHash->nPair = 0;
    pHash->offpNextFree =
        pHash->offpPairs + pHash->nHash * static_cast<std::uint32_t>(sizeof(KVLIBSZPAIR));
    pHash->nFree = pHash->nSize;
    return pHash;
}

int KVLIBCSzHashSetValue(KVLIBSZHASH** ppHash, const char* szKey, const char* szValue) {
    if (ppHash == nullptr || *ppHash == nullptr || szKey == nullptr || szValue == nullptr) {
        return -1;
    }
    const int existing = FindSlot(*ppHash, szKey);
    if (existing >= 0) return ReplaceValue(ppHash, existing, szKey, szValue);

    KVLIBSZHASH* hash = *ppHash;
    const std::uint64_t needed = std::uint64_t{std::strlen(szKey)} + std::strlen(szValue) + 2;
    const bool moreSlots =
        static_cast<float>(hash->nHash - hash->nPair) / static_cast<float>(hash->nHash) < 0.25F;
    const bool morePool = hash->nFree <= needed;
    if (moreSlots || morePool) {
        const std::uint64_t slots = moreSlots ? 4 * std::uint64_t{hash->nHash} - 5 : hash->nHash;
        const std::uint64_t pool = morePool ? GrownPool(hash, needed) : hash->nSize;
        if (!Rebuild(ppHash, slots, pool)) {
            return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
        }
    }
    return PlaceNew(*ppHash, szKey, szValue);
}

const char* KVLIBCSzHashGetValue(const KVLIBSZHASH* pHash, const char* szKey) {
    if (pHash == nullptr || szKey == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    const int slot = FindSlot(pHash, szKey);
    if (slot < 0) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), nullptr;
    }
    return Base(pHash) + Pairs(pHash)[slot].offszVal;
}

const char* KVLIBCSzHashRemoveKey(KVLIBSZHASH* pHash, const char* szKey) {
    if (pHash == nullptr || szKey == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    const int slot = FindSlot(pHash, szKey);
    if (slot < 0) {
        return KIVO_ERROR(ERR_KEY_NOT_FOUND), nullptr;
    }
    KVLIBSZPAIR& pair = Pairs(pHash)[slot];
    pair.offszKey = 0;
    --pHash->nPair;
    return Base(pHash) + pair.offszVal;
}

int KVLIBCSzHashEnumKey(const KVLIBSZHASH* pHash, KVLIBSZLIST** ppList) {
    if (pHash == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    int count = 0;
    const bool complete = kivo::ForEachPair(pHash, [&](const char* key, const char*) {
        ++count;
        return ppList == nullptr || KVLIBCSzListPush(ppList, key) >= 0;
    });
    return complete ? count : -1;
}
