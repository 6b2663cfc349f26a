#include "corelib/string_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "corelib/error.h"
#include "corelib/string_list.h"

namespace {

using kivo::SzHashOwner;

SzHashOwner NewHash(int pool = 0) {
    SzHashOwner hash(KVLIBCSzHashAlloc(pool));
    EXPECT_TRUE(hash);
    return hash;
}

std::vector<std::pair<std::string, std::string>> PairsInSlotOrder(const KVLIBSZHASH* hash) {
    std::vector<std::pair<std::string, std::string>> pairs;
    kivo::ForEachPair(hash, [&](const char* key, const char* value) {
        pairs.emplace_back(key, value);
        return true;
    });
    return pairs;
}

TEST(StringHash, NewHashHas31SlotsAndAtLeast512PoolBytes) {
    const struct {
        int requested;
        uint32_t pool;
    } cases[] = {{0, 512}, {100, 512}, {-1, 512}, {1024, 1024}};
    for (const auto& c : cases) {
        auto hash = NewHash(c.requested);
        EXPECT_EQ(hash.get()->nHash, 31u);
        EXPECT_EQ(hash.get()->nSize, c.pool);
        EXPECT_EQ(hash.get()->nFree, c.pool);
        EXPECT_EQ(hash.get()->nPair, 0u);
    }
}

// Home slots: the key's bytes as big-endian words, summed with wrap-around, modulo nHash.
TEST(StringHash, KeysGoToTheirBigEndianHomeSlots) {
    const struct {
        const char* key;
        int slot;
    } cases[] = {
        {"abcd", 5},                   // 0x61626364 % 31
        {"abcde", 9},                  // + 0x65000000 (padded with zeros at the end)
        {"", 0},                       // an empty key hashes to 0
        {"a", 2},                      // 0x61000000 % 31
        {"key", 30},                   // 0x6B657900 % 31
        {"\xFF\xFF\xFF\xFF\xFF", 18},  // 0xFFFFFFFF + 0xFF000000 wraps around
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto hash = NewHash();
        EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), c.key, "v"), c.slot);
        EXPECT_STREQ(KVLIBCSzHashGetValue(hash.get(), c.key), "v");
    }
}

TEST(StringHash, CollisionsProbeForwardWrapAndSurviveRemoval) {
    auto hash = NewHash();
    // "a", "bt", "cl" and "dd" share home slot 2.
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "a", "1"), 2);
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "bt", "2"), 3);
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "cl", "3"), 4);
    ASSERT_STREQ(KVLIBCSzHashRemoveKey(hash.get(), "a"), "1");
    EXPECT_EQ(hash.get()->nPair, 2u);
    EXPECT_EQ(KVLIBCSzHashGetValue(hash.get(), "a"), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
    EXPECT_STREQ(KVLIBCSzHashGetValue(hash.get(), "bt"), "2");
    EXPECT_STREQ(KVLIBCSzHashGetValue(hash.get(), "cl"), "3");
    // A tombstone in the home slot is not reused: the first free slot after it is.
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "dd", "4"), 5);
    ASSERT_STREQ(KVLIBCSzHashRemoveKey(hash.get(), "bt"), "2");
    // Further along the chain a tombstone is reused.
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "a", "5"), 3);
    EXPECT_STREQ(KVLIBCSzHashGetValue(hash.get(), "dd"), "4");
    // Setting an existing key behind a tombstone updates it in place.
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "dd", "6"), 5);
    EXPECT_EQ(hash.get()->nPair, 3u);

    // "key" and "ak" share the last slot: the probe wraps to slot 0.
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "key", "k"), 30);
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "ak", "w"), 0);
    EXPECT_STREQ(KVLIBCSzHashGetValue(hash.get(), "ak"), "w");
}

TEST(StringHash, TheTwentyFifthPairRebuildsWith119Slots) {
    auto hash = NewHash();
    for (int i = 0; i < 24; ++i) {
        const std::string key = "key" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), key.c_str(), std::to_string(i).c_str()), 0);
    }
    EXPECT_EQ(hash.get()->nHash, 31u);
    const KVLIBSZHASH* before = hash.get();
    // Replacing a value is not a new pair and never grows the table.
    ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), "key00", "0"), 0);
    EXPECT_EQ(hash.get(), before);

    ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), "key24", "24"), 0);
    EXPECT_EQ(hash.get()->nHash, 119u);
    EXPECT_EQ(hash.get()->nPair, 25u);
    for (int i = 0; i < 25; ++i) {
        const std::string key = "key" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        EXPECT_STREQ(KVLIBCSzHashGetValue(hash.get(), key.c_str()), std::to_string(i).c_str());
    }
    // 119 slots: 29 free of 119 is the first ratio below a quarter, so the next rebuild comes
    // with the 91st pair.
    for (int i = 25; i < 90; ++i) {
        ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), ("k" + std::to_string(i)).c_str(), "v"), 0);
    }
    EXPECT_EQ(hash.get()->nHash, 119u);
    ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), "k90", "v"), 0);
    EXPECT_EQ(hash.get()->nHash, 471u);
    EXPECT_EQ(hash.get()->nPair, 91u);
}

TEST(StringHash, PoolGrowsByTheDocumentedAmount) {
    auto hash = NewHash();
    const std::string big(600, 'v');
    // No pairs yet: 512 + (31 - 0) * 603 + 603.
    ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), "k", big.c_str()), 0);
    EXPECT_EQ(hash.get()->nSize, 512u + 31 * 603 + 603);
    EXPECT_EQ(hash.get()->nFree, hash.get()->nSize - 603);

    auto other = NewHash();
    ASSERT_GE(KVLIBCSzHashSetValue(other.address(), "a", "1"), 0);  // 4 bytes
    ASSERT_GE(KVLIBCSzHashSetValue(other.address(), "b", "2"), 0);  // 4 bytes, 504 free
    // Needs 503 bytes: 504 free is more, so it fits.
    ASSERT_GE(KVLIBCSzHashSetValue(other.address(), "c", std::string(500, 'x').c_str()), 0);
    EXPECT_EQ(other.get()->nSize, 512u);
    EXPECT_EQ(other.get()->nFree, 1u);
    // One free byte, 4 needed: 512 + (31 - 3) * trunc(512 / 3) + 4.
    ASSERT_GE(KVLIBCSzHashSetValue(other.address(), "d", "4"), 0);
    EXPECT_EQ(other.get()->nSize, 512u + 28 * 170 + 4);
    // The rebuild compacts the pool: the live strings and the new pair only.
    EXPECT_EQ(other.get()->nFree, other.get()->nSize - (4 + 4 + 503 + 4));
}

TEST(StringHash, ReplacingAValueReusesItsBytesWhenNotLonger) {
    auto hash = NewHash();
    ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), "key", "long value"), 0);
    const char* stored = KVLIBCSzHashGetValue(hash.get(), "key");
    const uint32_t freeBefore = hash.get()->nFree;
    ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), "key", "short"), 0);
    EXPECT_EQ(KVLIBCSzHashGetValue(hash.get(), "key"), stored);
    EXPECT_STREQ(stored, "short");
    EXPECT_EQ(hash.get()->nFree, freeBefore);
    ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), "key", "a longer value"), 0);
    EXPECT_NE(KVLIBCSzHashGetValue(hash.get(), "key"), stored);
    EXPECT_STREQ(KVLIBCSzHashGetValue(hash.get(), "key"), "a longer value");
    EXPECT_EQ(hash.get()->nFree, freeBefore - 15);
    EXPECT_EQ(hash.get()->nPair, 1u);

    // A longer value that does not fit grows the pool; the key stays where it was.
    const std::string huge(2000, 'h');
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "key", huge.c_str()), 30);
    EXPECT_EQ(KVLIBCSzHashGetValue(hash.get(), "key"), huge);
    EXPECT_EQ(hash.get()->nSize, 512u + 30 * 512 + 2001);
}

TEST(StringHash, ClearLeavesTombstonesAndAnEmptyPool) {
    auto hash = NewHash();
    ASSERT_EQ(KVLIBCSzHashSetValue(hash.address(), "a", "1"), 2);
    ASSERT_EQ(KVLIBCSzHashSetValue(hash.address(), "bt", "2"), 3);
    ASSERT_EQ(KVLIBCSzHashClear(hash.get()), hash.get());
    EXPECT_EQ(hash.get()->nPair, 0u);
    EXPECT_EQ(hash.get()->nFree, 512u);
    EXPECT_EQ(KVLIBCSzHashEnumKey(hash.get(), nullptr), 0);
    EXPECT_EQ(KVLIBCSzHashGetValue(hash.get(), "a"), nullptr);
    // Slots 2 and 3 are tombstones now: the home slot is skipped, the next one is taken.
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "cl", "3"), 3);
}

TEST(StringHash, EnumerationFollowsSlotOrder) {
    auto hash = NewHash();
    for (const char* key : {"key", "b", "abcd", "a"}) {
        ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), key, key), 0);
    }
    kivo::SzListOwner list(KVLIBCSzListAlloc(0));
    ASSERT_EQ(KVLIBCSzListPush(list.address(), "already there"), 0);
    EXPECT_EQ(KVLIBCSzHashEnumKey(hash.get(), list.address()), 4);
    std::vector<std::string> keys;
    for (int i = 0; i < static_cast<int>(list.get()->nItem); ++i)
        keys.emplace_back(KVLIBCSzListGet(list.get(), i));
    // Slots: a 2, abcd 5, b 18, key 30.
    EXPECT_EQ(keys, (std::vector<std::string>{"already there", "a", "abcd", "b", "key"}));
    EXPECT_EQ(PairsInSlotOrder(hash.get()).front(),
              (std::pair<std::string, std::string>{"a", "a"}));
    EXPECT_EQ(KVLIBCSzHashEnumKey(nullptr, nullptr), -1);
}

TEST(StringHash, ManyRemovalsNeverLoseLiveKeys) {
    auto hash = NewHash();
    // Churn: keys come and go so that tombstones fill the table; live keys must stay
    // reachable and the table must not fill up.
    for (int round = 0; round < 200; ++round) {
        const std::string key = "churn" + std::to_string(round);
        ASSERT_GE(KVLIBCSzHashSetValue(hash.address(), key.c_str(), "x"), 0);
        if (round % 3 != 0) {
            ASSERT_NE(KVLIBCSzHashRemoveKey(hash.get(), key.c_str()), nullptr);
        }
    }
    int live = 0;
    for (int round = 0; round < 200; ++round) {
        const std::string key = "churn" + std::to_string(round);
        const char* value = KVLIBCSzHashGetValue(hash.get(), key.c_str());
        EXPECT_EQ(value != nullptr, round % 3 == 0) << key;
        live += value != nullptr;
    }
    EXPECT_EQ(static_cast<int>(hash.get()->nPair), live);
}

TEST(StringHash, NullArgumentsFailWithoutRecordingOnSet) {
    auto hash = NewHash();
    KVLIBSZHASH* none = nullptr;
    KVLIBCErrorSet(ERR_SUCCESS);
    EXPECT_EQ(KVLIBCSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(KVLIBCSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), nullptr, "v"), -1);
    EXPECT_EQ(KVLIBCSzHashSetValue(hash.address(), "k", nullptr), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_SUCCESS);
    EXPECT_EQ(KVLIBCSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCSzHashRemoveKey(hash.get(), "absent"), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(KVLIBCSzHashClear(nullptr), nullptr);
}

}  // namespace
