/*
 * Checks the string list's results and error codes together with the exact layout of its memory
 * block: a 24-byte header, an array of 4-byte string offsets growing upward, and the strings
 * packed downward from the end. Most tests build a list with ListOf, change it through the list
 * calls and read it back with ItemsOf, while LayoutFree recomputes the free bytes to compare with
 * the stored count. Calls that may grow the list take the address of the pointer because the block
 * can move, so pointers into it are fetched again after growth. Tests that need Unicode collation
 * or case folding skip themselves where it is unavailable.
 */
#include "corelib/string_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corelib/error.h"
#include "emulation.h"

namespace {

using kivo::SzListOwner;

// Copies the items, so the result stays valid when the list later grows or is freed. Gap slots
// come out as empty strings.
std::vector<std::string> ItemsOf(const KVLIBSZLIST* list) {
    std::vector<std::string> items;
    for (int i = 0; i < static_cast<int>(list->nItem); ++i)
        items.emplace_back(KVLIBCSzListGet(list, i));
    return items;
}

// The mode is set while the list is still empty, so with a sorted mode each push finds its own
// place and the returned index need not follow the input order. The checks are EXPECT because the
// ASSERT macros cannot be used in a function that returns a value.
SzListOwner ListOf(const std::vector<std::string>& items, int mode = OP_UNSORTED) {
    SzListOwner list(KVLIBCSzListAlloc(0));
    EXPECT_TRUE(list);
    EXPECT_NE(KVLIBCSzListSort(list.get(), mode), nullptr);
    for (const auto& item : items) EXPECT_GE(KVLIBCSzListPush(list.address(), item.c_str()), 0);
    return list;
}

// The free bytes as the block's layout defines them: between the item array and the strings.
uint32_t LayoutFree(const KVLIBSZLIST* list) {
    // An empty 512-byte block gives 512 - 24 = 488. After pushing "abc" the strings start at 508
    // and there is one slot, so 508 - 28 = 480.
    return list->offpchEndOfFree - (24 + 4 * list->nItem);
}

TEST(StringList, NewListsKeepTheAppliancesByteAccounting) {
    // 512 is the minimum size, also for zero and negative requests; a larger request such as 1000
    // is kept as it is and not rounded up.
    const struct {
        int requested;
        uint32_t size;
    } cases[] = {{100, 512}, {0, 512}, {-5, 512}, {512, 512}, {1000, 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        SzListOwner list(KVLIBCSzListAlloc(c.requested));
        ASSERT_TRUE(list);
        EXPECT_EQ(list.get()->nSize, c.size);
        EXPECT_EQ(list.get()->nFree, c.size - 24);
        EXPECT_EQ(list.get()->nItem, 0u);
        EXPECT_EQ(list.get()->fMode, static_cast<uint32_t>(OP_UNSORTED));
        EXPECT_EQ(list.get()->offpchEnd, c.size - 1);
        EXPECT_EQ(LayoutFree(list.get()), list.get()->nFree);
    }
}

TEST(StringList, PushStoresStringsFromTheEndDownward) {
    SzListOwner list(KVLIBCSzListAlloc(100));
    ASSERT_EQ(KVLIBCSzListPush(list.address(), "abc"), 0);
    ASSERT_EQ(KVLIBCSzListPush(list.address(), "de"), 1);
    // Pushing to the front shifts the offsets only. The string still goes below the ones already
    // stored, so the order in memory differs from the order of the items.
    ASSERT_EQ(KVLIBCSzListPushFront(list.address(), "f"), 0);
    const KVLIBSZLIST* l = list.get();
    // "abc" ends on the last byte, "de" right below it, "f" below that.
    EXPECT_EQ(KVLIBCSzListGet(l, 1), reinterpret_cast<const char*>(l) + 508);
    EXPECT_EQ(KVLIBCSzListGet(l, 2), reinterpret_cast<const char*>(l) + 505);
    EXPECT_EQ(KVLIBCSzListGet(l, 0), reinterpret_cast<const char*>(l) + 503);
    // Each item costs its text, a NUL and a 4-byte slot: 488 - 8 - 7 - 6 = 467. The layout agrees,
    // as 503 - (24 + 3 * 4) is 467 too.
    EXPECT_EQ(l->nFree, 488u - (4 + 4) - (3 + 4) - (2 + 4));
    EXPECT_EQ(LayoutFree(l), l->nFree);
    EXPECT_EQ(ItemsOf(l), (std::vector<std::string>{"f", "abc", "de"}));
}

TEST(StringList, GapSlotsBecomeEmptyItemsThatSearchSkipsAndCompactRemoves) {
    SzListOwner list(KVLIBCSzListAlloc(0));
    // Inserting past the end creates slots 0 to 4 as gaps. They cost 4 bytes each and no string
    // bytes, leaving 488 - 2 - 4 - 20 = 462 free.
    ASSERT_EQ(KVLIBCSzListInsert(list.address(), 5, "x"), 5);
    EXPECT_EQ(list.get()->nItem, 6u);
    EXPECT_EQ(list.get()->nFree, 488u - 2 - 4 - 5 * 4);
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(KVLIBCSzListGet(list.get(), i), "");
        // All gaps share the block's last byte, which is also the NUL that ends "x". A gap is
        // therefore recognisable by its offset and not just by its empty text.
        EXPECT_EQ(KVLIBCSzListGet(list.get(), i),
                  reinterpret_cast<const char*>(list.get()) + list.get()->offpchEnd);
    }
    EXPECT_EQ(KVLIBCSzListFind(list.get(), ""), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_KEY_NOT_FOUND);
    EXPECT_EQ(KVLIBCSzListFind(list.get(), "x"), 5);

    // Inserting inside the array moves the following items up.
    ASSERT_EQ(KVLIBCSzListInsert(list.address(), 2, "y"), 2);
    EXPECT_EQ(KVLIBCSzListFind(list.get(), "x"), 6);

    KVLIBCSzListCompact(list.get());
    EXPECT_EQ(ItemsOf(list.get()), (std::vector<std::string>{"y", "x"}));
    EXPECT_EQ(LayoutFree(list.get()), list.get()->nFree);
}

TEST(StringList, RemovingFreesTheSlotButNotTheStringBytes) {
    auto list = ListOf({"one", "two", "three", "four"});
    const uint32_t before = list.get()->nFree;
    const uint32_t stringsBefore = list.get()->offpchEndOfFree;

    // The returned pointers can still be read after the removal because the string bytes stay in
    // place.
    EXPECT_STREQ(KVLIBCSzListShift(list.get()), "one");
    EXPECT_STREQ(KVLIBCSzListPop(list.get()), "four");
    // Only "two" and "three" are left at this point, so index 1 is "three".
    EXPECT_STREQ(KVLIBCSzListRemove(list.get(), 1), "three");
    EXPECT_EQ(ItemsOf(list.get()), (std::vector<std::string>{"two"}));
    EXPECT_EQ(list.get()->nFree, before + 3 * 4);
    EXPECT_EQ(list.get()->offpchEndOfFree, stringsBefore);

    // One item remains, so index 1 is the first one past the end.
    const struct { int index; } badIndexes[] = {{-1}, {1}, {100}};
    for (const auto& c : badIndexes) {
        EXPECT_EQ(KVLIBCSzListRemove(list.get(), c.index), nullptr);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
        EXPECT_EQ(KVLIBCSzListGet(list.get(), c.index), nullptr);
    }
    EXPECT_STREQ(KVLIBCSzListPop(list.get()), "two");
    EXPECT_EQ(KVLIBCSzListPop(list.get()), nullptr);
    EXPECT_EQ(KVLIBCSzListShift(list.get()), nullptr);
}

TEST(StringList, GrowthDoublesAndRepacksKeepingItemsAndPlaceholders) {
    SzListOwner list(KVLIBCSzListAlloc(0));
    ASSERT_EQ(KVLIBCSzListInsert(list.address(), 1, "first"), 1);  // item 0 is a placeholder
    ASSERT_EQ(KVLIBCSzListPush(list.address(), "dropped"), 2);
    ASSERT_NE(KVLIBCSzListPop(list.get()), nullptr);  // its bytes stay until the next repack
    const KVLIBSZLIST* original = list.get();
    std::vector<std::string> expected{"", "first"};
    const std::string big(300, 'b');
    // Each big string takes 301 characters, a NUL and a slot, 306 bytes in all. The block has 466
    // bytes free before the loop, so the first push leaves 160 and the second forces the growth to
    // 1024.
    for (int i = 0; i < 3; ++i) {
        ASSERT_GE(KVLIBCSzListPush(list.address(), (big + std::to_string(i)).c_str()), 0);
        expected.push_back(big + std::to_string(i));
    }
    const KVLIBSZLIST* l = list.get();
    EXPECT_NE(l, original);
    EXPECT_EQ(l->nSize, 1024u);
    EXPECT_EQ(ItemsOf(l), expected);
    // Growth must also move the placeholder: it points at the last byte of the new block, not at
    // the old offset 511.
    EXPECT_EQ(KVLIBCSzListGet(l, 0), reinterpret_cast<const char*>(l) + 1023);
    // The repack kept only live strings: 1024 - header - 5 slots - ("first" + three bigs).
    EXPECT_EQ(l->nFree, 1024u - 24 - 5 * 4 - 6 - 3 * 302);
    EXPECT_EQ(LayoutFree(l), l->nFree);

    // A string bigger than twice the block doubles as often as needed.
    const std::string huge(5000, 'h');
    // The live content including the header is 956 bytes and the new item needs 5001 + 4. The
    // total of 5961 exceeds 2048 and 4096, so the size ends at 8192.
    ASSERT_EQ(KVLIBCSzListPush(list.address(), huge.c_str()), 5);
    EXPECT_EQ(list.get()->nSize, 8192u);
    EXPECT_EQ(KVLIBCSzListGet(list.get(), 5), huge);
    EXPECT_EQ(LayoutFree(list.get()), list.get()->nFree);
}

TEST(StringList, SortedListsInsertInOrderAndEqualStringsGoFirst) {
    auto list = ListOf({"b", "a", "c"}, OP_SORTED);
    EXPECT_EQ(ItemsOf(list.get()), (std::vector<std::string>{"a", "b", "c"}));
    // Comparing this pointer later is valid because the few short strings do not make the block
    // grow. It shows that the older "b" moved to index 2 and the new one took index 1.
    const char* oldB = KVLIBCSzListGet(list.get(), 1);
    EXPECT_EQ(KVLIBCSzListPush(list.address(), "b"), 1);
    EXPECT_EQ(KVLIBCSzListGet(list.get(), 2), oldB);
    // A sorted list ignores the requested position: "d" goes to the end although it is pushed to
    // the front, and "bb" lands at 3 although 0 was asked for.
    EXPECT_EQ(KVLIBCSzListPushFront(list.address(), "d"), 4);
    EXPECT_EQ(KVLIBCSzListInsert(list.address(), 0, "bb"), 3);
    EXPECT_EQ(ItemsOf(list.get()), (std::vector<std::string>{"a", "b", "b", "bb", "c", "d"}));
    EXPECT_EQ(KVLIBCSzListFind(list.get(), "bb"), 3);
    // With two equal strings, the search returns the first of them.
    EXPECT_EQ(KVLIBCSzListFind(list.get(), "b"), 1);
    EXPECT_EQ(KVLIBCSzListFind(list.get(), "ba"), -1);
}

TEST(StringList, SortReordersOnlyUnsortedListsAndRelabelsTheRest) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    auto list = ListOf({"b", "B", "a", "\xC3\xA4"});  // a-umlaut sorts between a and b
    // The list has four items, so this leaves gaps at 4 and 5. The sort drops them, which is why
    // five items remain. Byte order puts capitals first and the umlaut, which starts with 0xC3,
    // last.
    ASSERT_EQ(KVLIBCSzListInsert(list.address(), 6, "A"), 6);
    ASSERT_EQ(KVLIBCSzListSort(list.get(), OP_SORTED), list.get());
    EXPECT_EQ(ItemsOf(list.get()), (std::vector<std::string>{"A", "B", "a", "b", "\xC3\xA4"}));

    // Already sorted: relabelled, not reordered.
    ASSERT_EQ(KVLIBCSzListSort(list.get(), OP_UNICODE_SORTED), list.get());
    // Only the mode field changes; the items still stand in byte order, with "B" before "a".
    EXPECT_EQ(list.get()->fMode, static_cast<uint32_t>(OP_UNICODE_SORTED));
    EXPECT_EQ(ItemsOf(list.get()), (std::vector<std::string>{"A", "B", "a", "b", "\xC3\xA4"}));

    auto unicode = ListOf({"b", "B", "\xC3\xA4", "a", "C", "A"});
    ASSERT_NE(KVLIBCSzListSort(unicode.get(), OP_UNICODE_SORTED), nullptr);
    // Case-insensitive collation order; equal texts keep their order.
    EXPECT_EQ(ItemsOf(unicode.get()),
              (std::vector<std::string>{"a", "A", "\xC3\xA4", "b", "B", "C"}));
    // The capital umlaut equals the small one under this collation, so it goes in front of it, at
    // index 2. That moves "C" to 6 and makes the new item the first match for either case.
    EXPECT_EQ(KVLIBCSzListPush(unicode.address(), "\xC3\x84"), 2);  // capital A-umlaut
    EXPECT_EQ(KVLIBCSzListCaseFind(unicode.get(), "c"), 6);
    EXPECT_EQ(KVLIBCSzListCaseFind(unicode.get(), "\xC3\xA4"), 2);
    EXPECT_EQ(KVLIBCSzListCaseFind(unicode.get(), "d"), -1);

    // The mode is checked even for a list that is already sorted, where an accepted mode would
    // merely change the label.
    const int badModes[] = {2, 17, -1};
    for (const int mode : badModes) {
        EXPECT_EQ(KVLIBCSzListSort(list.get(), mode), nullptr);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    }
}

TEST(StringList, FindAndCaseFindRefuseTheOtherSortMode) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // Both lists contain "x", so the -1 comes from the mode. The error code confirms it: a failed
    // search would record ERR_KEY_NOT_FOUND instead.
    auto bytes = ListOf({"x"}, OP_SORTED);
    auto unicode = ListOf({"x"}, OP_UNICODE_SORTED);
    EXPECT_EQ(KVLIBCSzListCaseFind(bytes.get(), "x"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCSzListFind(unicode.get(), "x"), -1);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

TEST(StringList, CaseFindFoldsUnicodeCase) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    // The second literal is split because a hex escape takes every hex digit that follows, and the
    // "e" would become part of \x9F. "stra" must not match this item, since whole strings are
    // compared.
    auto list = ListOf({"plain",
                        "Stra\xC3\x9F"
                        "e",
                        "\xC3\x89t\xC3\xA9"});
    const struct {
        const char* wanted;
        int index;
    } cases[] = {
        {"PLAIN", 0},
        {"STRASSE", 1},            // sharp s upper-cases to SS
        {"\xC3\xA9T\xC3\x89", 2},  // e-acute in either case
        {"stra", -1},
        {"\xFF", -1},  // not UTF-8: compared by bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(KVLIBCSzListCaseFind(list.get(), c.wanted), c.index);
    }
}

TEST(StringList, OrAddsMissingSourceItemsInSourceOrder) {
    if (const std::string reason = kivo::test::UnicodeSkipReason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    auto dest = ListOf({"a", "b"});
    ASSERT_EQ(KVLIBCSzListInsert(dest.address(), 3, "c"), 3);  // gap at 2
    auto source = ListOf({"b", "d", "c", "d", "e"});
    ASSERT_EQ(KVLIBCSzListInsert(source.address(), 7, "f"), 7);  // gaps at 5 and 6

    KVLIBSZLIST* before = dest.get();
    // With this flag the merge returns a separate list that the caller has to free, hence the
    // owner. Gaps from both sides are left out, and "d", which occurs twice in the source, is
    // added once.
    KVLIBSZLIST* fresh = KVLIBCSzListOr(dest.address(), source.get(), KVLIB_LIST_OR_NEW);
    ASSERT_NE(fresh, nullptr);
    SzListOwner freshOwner(fresh);
    EXPECT_EQ(dest.get(), before);
    EXPECT_EQ(dest.get()->nItem, 4u);  // untouched, gap included
    // The contents do not force this size: six items of 2 + 4 bytes plus the header come to 60
    // bytes.
    EXPECT_EQ(fresh->nSize, 1024u);
    EXPECT_EQ(ItemsOf(fresh), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

    // Without the flag the destination itself is changed and returned. Its own gap at index 2
    // disappears as well.
    ASSERT_EQ(KVLIBCSzListOr(dest.address(), source.get(), 0), dest.get());
    EXPECT_EQ(ItemsOf(dest.get()), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));

    // A list merged with itself gains nothing.
    ASSERT_NE(KVLIBCSzListOr(dest.address(), dest.get(), 0), nullptr);
    EXPECT_EQ(dest.get()->nItem, 6u);

    // A sorted destination keeps its order.
    auto sorted = ListOf({"m", "c"}, OP_SORTED);
    ASSERT_NE(KVLIBCSzListOr(sorted.address(), source.get(), 0), nullptr);
    EXPECT_EQ(ItemsOf(sorted.get()), (std::vector<std::string>{"b", "c", "d", "e", "f", "m"}));

    auto unicode = ListOf({"x"}, OP_UNICODE_SORTED);
    // Lists sorted by different rules cannot be merged.
    EXPECT_EQ(KVLIBCSzListOr(sorted.address(), unicode.get(), 0), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KVLIBCSzListOr(dest.address(), source.get(), 0x1), nullptr);
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
}

TEST(StringList, OrGrowsTheDestinationWhenNeeded) {
    auto dest = ListOf({"a"});
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back("item-" + std::to_string(i));
    auto source = ListOf(many);
    // The result needs 24 + 101 * 4 + 792 = 1220 bytes, so the destination outgrows 1024 as well
    // as 512. It is read through dest.get() again afterwards because the block may have moved.
    ASSERT_NE(KVLIBCSzListOr(dest.address(), source.get(), 0), nullptr);
    EXPECT_EQ(dest.get()->nItem, 101u);
    EXPECT_STREQ(KVLIBCSzListGet(dest.get(), 100), "item-99");
}

TEST(StringList, PackAndUnpackRoundTripAndRejectInconsistentBlocks) {
    auto list = ListOf({"alpha", "beta"});
    ASSERT_EQ(KVLIBCSzListInsert(list.address(), 3, "gamma"), 3);
    const int size = static_cast<int>(list.get()->nSize);
    // A packed list is a byte-for-byte copy of the block in memory of its own, released with free
    // below. Unpacking makes another separate block, which the owner holds.
    KIVOPACKEDLIST* packed = KVLIBCListDBPack(list.get(), size);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(std::memcmp(packed, list.get(), static_cast<size_t>(size)), 0);
    SzListOwner copy(KVLIBCListDBUnpack(packed, size));
    ASSERT_TRUE(copy);
    EXPECT_EQ(ItemsOf(copy.get()), ItemsOf(list.get()));
    EXPECT_EQ(KVLIBCSzListFind(copy.get(), ""), -1);  // the placeholder stays a placeholder
    EXPECT_GE(KVLIBCSzListPush(copy.address(), "delta"), 0);

    // Each entry damages one field. The header words are 0 for the size, 1 for the item count, 2
    // for the free count and 3 for the mode; the offsets start at byte 24. With four slots and 17
    // string bytes the free area runs from 40 to 494, so an offset of 100 falls inside it, and
    // 1000 items would need an array ending at 4024.
    struct Corruption {
        const char* name;
        void (*apply)(std::vector<char>& block);
        int size;  // 0: the block's own size
    };
    const Corruption corruptions[] = {
        {"item beyond the block",
         [](std::vector<char>& b) { reinterpret_cast<uint32_t*>(b.data() + 24)[0] = 5000; }, 0},
        {"item inside the free area",
         [](std::vector<char>& b) { reinterpret_cast<uint32_t*>(b.data() + 24)[0] = 100; }, 0},
        {"more items than the array holds",
         [](std::vector<char>& b) { reinterpret_cast<uint32_t*>(b.data())[1] = 1000; }, 0},
        {"last byte not NUL", [](std::vector<char>& b) { b.back() = 'x'; }, 0},
        {"size larger than the record",
         [](std::vector<char>& b) { reinterpret_cast<uint32_t*>(b.data())[0] = 4096; }, 0},
        {"unknown sort mode",
         [](std::vector<char>& b) { reinterpret_cast<uint32_t*>(b.data())[3] = 7; }, 0},
        {"free count that disagrees",
         [](std::vector<char>& b) { reinterpret_cast<uint32_t*>(b.data())[2] += 4; }, 0},
        {"record shorter than a header", [](std::vector<char>&) {}, 20},
    };
    for (const auto& c : corruptions) {
        SCOPED_TRACE(c.name);
        // Every case starts from a new copy of the good record, so one damage cannot hide behind
        // another.
        std::vector<char> block(reinterpret_cast<char*>(packed),
                                reinterpret_cast<char*>(packed) + size);
        c.apply(block);
        // The reset matters because the previous case left the same error code behind, which would
        // satisfy the check below.
        KVLIBCErrorSet(ERR_SUCCESS);
        EXPECT_EQ(KVLIBCListDBUnpack(reinterpret_cast<KIVOPACKEDLIST*>(block.data()),
                                     c.size != 0 ? c.size : size),
                  nullptr);
        EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    }
    std::free(packed);

    EXPECT_EQ(KVLIBCListDBPack(list.get(), 0), nullptr);
    // One byte more than the block is refused, as is a size of zero.
    EXPECT_EQ(KVLIBCListDBPack(list.get(), size + 1), nullptr);
    EXPECT_EQ(KVLIBCListDBPack(nullptr, size), nullptr);
    EXPECT_EQ(KVLIBCListDBUnpack(nullptr, size), nullptr);
}

TEST(StringList, ClearEmptiesTheWholeStringArea) {
    auto list = ListOf({"a", "b"});
    // Unlike removing items one by one, clearing gives the string bytes back too: 512 - 24 = 488
    // bytes are free, and the next string is stored at the very end, at offset 510.
    KVLIBCSzListClear(list.get());
    EXPECT_EQ(list.get()->nItem, 0u);
    EXPECT_EQ(list.get()->nFree, 488u);
    EXPECT_EQ(KVLIBCSzListPush(list.address(), "c"), 0);
    EXPECT_EQ(KVLIBCSzListGet(list.get(), 0), reinterpret_cast<const char*>(list.get()) + 510);
}

TEST(StringList, NullArgumentsAreRefused) {
    auto list = ListOf({"a"});
    KVLIBSZLIST* none = nullptr;
    EXPECT_EQ(KVLIBCSzListInsert(nullptr, 0, "x"), -1);
    EXPECT_EQ(KVLIBCSzListInsert(&none, 0, "x"), -1);
    EXPECT_EQ(KVLIBCSzListInsert(list.address(), 0, nullptr), -1);
    EXPECT_EQ(KVLIBCSzListInsert(list.address(), -1, "x"), -1);
    EXPECT_EQ(KVLIBCSzListPush(nullptr, "x"), -1);
    EXPECT_EQ(KVLIBCSzListFind(nullptr, "x"), -1);
    EXPECT_EQ(KVLIBCSzListFind(list.get(), nullptr), -1);
    EXPECT_EQ(KVLIBCSzListCaseFind(nullptr, "x"), -1);
    EXPECT_EQ(KVLIBCSzListGet(nullptr, 0), nullptr);
    EXPECT_EQ(KVLIBCSzListSort(nullptr, OP_SORTED), nullptr);
    EXPECT_EQ(KVLIBCSzListOr(nullptr, list.get(), 0), nullptr);
    EXPECT_EQ(KVLIBCSzListOr(list.address(), nullptr, 0), nullptr);
    // This checks the code recorded by the last call. The item count below shows that none of the
    // refused calls changed the list.
    EXPECT_EQ(KVLIBCErrorCode(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(list.get()->nItem, 1u);
}

}  // namespace
