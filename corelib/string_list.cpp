/*
 * Builds, searches, sorts, merges and stores string lists, each held in one heap block. Additions
 * run through KVLIBCSzListInsert, which chooses the position, lets Grow make room and then places
 * the string and its slot; the push functions and the merge build on it. A sorted fMode turns
 * insertion and lookup into bisection, so the items have to stay in that mode's order. One balance
 * is shared throughout: nFree equals offpchEndOfFree minus the end of the offset array, and code
 * that moves either side must adjust it. Growth replaces the caller's pointer, so it is read again
 * after an insertion.
 */
#include "corelib/string_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "corelib/error.h"
#include "corelib/unicode.h"

namespace {

constexpr std::uint32_t kHeaderSize = sizeof(KVLIBSZLIST);
constexpr std::uint32_t kSlotSize = sizeof(std::uint32_t);
constexpr std::uint32_t kMinimumSize = 512;
// Blocks stay addressable by 32-bit offsets and 32-bit signed sizes.
constexpr std::uint64_t kMaximumSize = 0x7FFFFFFF;

char* Base(KVLIBSZLIST* list) {
    return reinterpret_cast<char*>(list);
}
const char* Base(const KVLIBSZLIST* list) {
    return reinterpret_cast<const char*>(list);
}

std::uint32_t* Items(KVLIBSZLIST* list) {
    return reinterpret_cast<std::uint32_t*>(Base(list) + kHeaderSize);
}
const std::uint32_t* Items(const KVLIBSZLIST* list) {
    return reinterpret_cast<const std::uint32_t*>(Base(list) + kHeaderSize);
}

// The index must be below nItem, as nothing is checked here. An empty item reads as "" because its
// offset is that of the block's closing NUL.
const char* Text(const KVLIBSZLIST* list, std::uint32_t index) {
    return Base(list) + Items(list)[index];
}

bool IsEmptyItem(const KVLIBSZLIST* list, std::uint32_t index) {
    return Items(list)[index] == list->offpchEnd;
}

bool IsSortedMode(std::uint32_t mode) {
    return mode == OP_SORTED || mode == OP_UNICODE_SORTED;
}

bool IsKnownMode(int mode) {
    return mode == OP_UNSORTED || mode == OP_SORTED || mode == OP_UNICODE_SORTED;
}

// Allocates a zero-filled block (free and unused bytes never carry stale heap contents into a
// stored copy) and sets up an empty list in it.
KVLIBSZLIST* NewBlock(std::uint64_t size) {
    if (size > kMaximumSize) return nullptr;
    auto* list = static_cast<KVLIBSZLIST*>(std::calloc(1, static_cast<size_t>(size)));
    if (list == nullptr) return nullptr;
    list->nSize = static_cast<std::uint32_t>(size);
    list->nItem = 0;
    list->fMode = OP_UNSORTED;
    // The zero fill has already put the NUL at this offset, so it needs no write of its own.
    list->offpchEnd = list->nSize - 1;
    // The first string stored ends exactly on the last byte, whose NUL it shares.
    list->offpchEndOfFree = list->nSize;
    list->nFree = list->nSize - kHeaderSize;
    return list;
}

std::uint64_t ItemArrayEnd(std::uint64_t items) {
    return kHeaderSize + kSlotSize * items;
}

// Copies a string with its NUL just below the string area and returns its offset.
std::uint32_t StoreString(KVLIBSZLIST* list, const char* text, size_t length) {
    // The caller has made sure of the room and accounts for nFree; only offpchEndOfFree moves
    // here. In a new 512-byte block "abc" takes 4 bytes and goes to 512 - 4 = 508, so its NUL
    // lands on byte 511, which is offpchEnd.
    const std::uint32_t offset = list->offpchEndOfFree - static_cast<std::uint32_t>(length + 1);
    std::memcpy(Base(list) + offset, text, length + 1);
    list->offpchEndOfFree = offset;
    return offset;
}

// Doubles the block until `needed` bytes are free, re-packing the strings of all items (in
// item order, from the end down) into the new block.
bool Grow(KVLIBSZLIST** pp, std::uint64_t needed) {
    KVLIBSZLIST* old = *pp;
    // Only strings that an item still points to are counted, so the bytes left behind by removed
    // items are won back by the move.
    std::uint64_t stringBytes = 0;
    for (std::uint32_t i = 0; i < old->nItem; ++i) {
        if (!IsEmptyItem(old, i)) stringBytes += std::strlen(Text(old, i)) + 1;
    }
    const std::uint64_t fixed = ItemArrayEnd(old->nItem) + stringBytes;
    std::uint64_t size = old->nSize;
    // The block doubles at least once. With 300 bytes fixed and 800 needed, 512 becomes 1024,
    // which leaves 724, and then 2048, which leaves 1748. Testing size against fixed first keeps
    // the unsigned subtraction from wrapping; a size past the maximum ends the loop and is refused
    // by NewBlock.
    do {
        size *= 2;
    } while (size <= kMaximumSize && (size < fixed || size - fixed < needed));

    // Nothing has changed up to here, so a failed growth leaves the caller with the old list
    // intact.
    KVLIBSZLIST* grown = NewBlock(size);
    if (grown == nullptr) return false;
    grown->nItem = old->nItem;
    grown->fMode = old->fMode;
    for (std::uint32_t i = 0; i < old->nItem; ++i) {
        if (IsEmptyItem(old, i)) {
            // The marker for an empty item is the block's own offpchEnd, which is larger in the
            // new block, so the old offset cannot be carried over.
            Items(grown)[i] = grown->offpchEnd;
        } else {
            const char* text = Text(old, i);
            Items(grown)[i] = StoreString(grown, text, std::strlen(text));
        }
    }
    // StoreString leaves nFree alone, so it is worked out here, once both areas have their final
    // extent.
    grown->nFree = grown->offpchEndOfFree - static_cast<std::uint32_t>(ItemArrayEnd(grown->nItem));
    // Strings handed out earlier by KVLIBCSzListGet or KVLIBCSzListRemove point into this block
    // and are invalid from here on.
    std::free(old);
    *pp = grown;
    return true;
}

// The case-insensitive order a list in mode OP_UNICODE_SORTED needs; none for the other modes.
// False (ERR_OPEN_FAILED recorded) when the list needs it and it cannot be loaded.
bool OrderOfMode(std::uint32_t mode, const kivo::CaseOrder*& order) {
    order = nullptr;
    if (mode != OP_UNICODE_SORTED) return true;
    order = kivo::CaseOrder::Get();
    return order != nullptr;
}

// Order of two items: case-insensitive with an order, by bytes without.
int Compare(const kivo::CaseOrder* order, const char* a, const char* b) {
    if (order != nullptr) return order->Compare(a, b);
    const int result = std::strcmp(a, b);
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// First index whose item does not order before the text (bisection over a sorted list; the
// list's mode decides the order, as OrderOfMode gives it).
std::uint32_t LowerBound(const KVLIBSZLIST* list, const char* text,
                         const kivo::CaseOrder* order) {
    // Items below low order before the text and items from high upward do not. For b, d, f and the
    // text d: middle 1 is not less, so high becomes 1; middle 0 is less, so low becomes 1, the
    // result. A text after all items gives nItem.
    std::uint32_t low = 0;
    std::uint32_t high = list->nItem;
    if (order != nullptr) {
        // The text's key is built once for the whole search; comparing two keys by bytes then
        // gives the case-insensitive order.
        const std::string key = order->SortKey(text);
        while (low < high) {
            const std::uint32_t middle = low + (high - low) / 2;
            if (order->SortKey(Text(list, middle)) < key) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        return low;
    }
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        if (std::strcmp(Text(list, middle), text) < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

// Index of a non-empty item equal to the text under the list's sort mode, found by bisection.
int FindSorted(const KVLIBSZLIST* list, const char* text, const kivo::CaseOrder* order) {
    // Equal items are neighbours and LowerBound gives the first of them. The walk continues only
    // past empty items and ends at the first one that differs.
    for (std::uint32_t i = LowerBound(list, text, order); i < list->nItem; ++i) {
        if (Compare(order, Text(list, i), text) != 0) break;
        if (!IsEmptyItem(list, i)) return static_cast<int>(i);
    }
    return -1;
}

void RemoveSlot(KVLIBSZLIST* list, std::uint32_t index) {
    // The index must be below nItem, or the count of slots to move would wrap. Since only the
    // array shrinks, nFree grows by one slot and the string area stays as it is.
    std::uint32_t* items = Items(list);
    std::memmove(items + index, items + index + 1, (list->nItem - index - 1) * kSlotSize);
    --list->nItem;
    list->nFree += kSlotSize;
}

// The non-empty items, copied out of the block (which may move while they are used).
bool CopyItems(const KVLIBSZLIST* list, std::vector<std::string>& texts) {
    // On failure the vector may hold some of the items, and recording the error is left to the
    // caller.
    try {
        for (std::uint32_t i = 0; i < list->nItem; ++i) {
            if (!IsEmptyItem(list, i)) texts.emplace_back(Text(list, i));
        }
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Adds every text the list does not hold yet; unsorted lists compare bytes, sorted lists
// compare in their mode and keep their order.
bool MergeInto(KVLIBSZLIST** pp, const std::vector<std::string>& texts) {
    try {
        if (IsSortedMode((*pp)->fMode)) {
            const kivo::CaseOrder* order = nullptr;
            if (!OrderOfMode((*pp)->fMode, order)) return false;
            // A text added in one round is found by the search of a later one, so a repeated
            // source item goes in once. The list is reached through pp each time because an
            // insertion may have moved the block.
            for (const auto& text : texts) {
                if (FindSorted(*pp, text.c_str(), order) >= 0) continue;
                if (KVLIBCSzListInsert(pp, 0, text.c_str()) < 0) return false;
            }
            return true;
        }
        // The set holds its own copies of the strings, so a push that moves the block does not
        // disturb it, and no text needs a scan of the list.
        std::unordered_set<std::string> present;
        for (std::uint32_t i = 0; i < (*pp)->nItem; ++i) {
            if (!IsEmptyItem(*pp, i)) present.emplace(Text(*pp, i));
        }
        for (const auto& text : texts) {
            // The insertion both asks and records: second is false for a text that the list held
            // or that came earlier in the source.
            if (!present.insert(text).second) continue;
            if (KVLIBCSzListPush(pp, text.c_str()) < 0) return false;
        }
        return true;
    } catch (const std::bad_alloc&) {
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
        return false;
    }
}

bool ValidIndex(const KVLIBSZLIST* list, int index) {
    return index >= 0 && static_cast<std::uint32_t>(index) < list->nItem;
}

}  // namespace

KVLIBSZLIST* KVLIBCSzListAlloc(int cbSize) {
    // The comparison is made in signed 64 bits, so a negative size gives the 512-byte minimum
    // instead of turning into a huge unsigned value.
    KVLIBSZLIST* list = NewBlock(std::max<std::int64_t>(cbSize, kMinimumSize));
    if (list == nullptr) {
        KIVO_ERROR(ERR_OUT_OF_MEMORY);
    }
    return list;
}

void KVLIBCSzListFree(KVLIBSZLIST* pList) {
    std::free(pList);
}

void KVLIBCSzListClear(KVLIBSZLIST* pList) {
    if (pList == nullptr) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        return;
    }
    // fMode is kept, so a cleared sorted list goes on placing new items in order. The block keeps
    // its size too.
    pList->nItem = 0;
    pList->offpchEndOfFree = pList->nSize;
    pList->nFree = pList->nSize - kHeaderSize;
    Base(pList)[pList->offpchEnd] = '\0';
}

int KVLIBCSzListInsert(KVLIBSZLIST** ppList, int index, const char* szItem) {
    // The text must lie outside the list's block, because growth frees the old block before the
    // text is copied.
    if (ppList == nullptr || *ppList == nullptr || szItem == nullptr || index < 0) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    std::uint32_t position = static_cast<std::uint32_t>(index);
    if (IsSortedMode((*ppList)->fMode)) {
        const kivo::CaseOrder* order = nullptr;
        if (!OrderOfMode((*ppList)->fMode, order)) return -1;
        // The result is at most nItem, so a sorted insertion never opens a gap.
        position = LowerBound(*ppList, szItem, order);
    }

    const size_t length = std::strlen(szItem);
    const std::uint32_t count = (*ppList)->nItem;
    // Inserting "abc" at index 5 of a list with 2 items leaves 3 gap slots, so it needs 4 bytes of
    // string, 4 for its own slot and 12 for the gap, 20 in all. The sum is 64 bits wide so that a
    // very large index cannot wrap it.
    const std::uint64_t gapSlots = position > count ? position - count : 0;
    const std::uint64_t needed = length + 1 + kSlotSize + kSlotSize * gapSlots;
    if (needed > kMaximumSize) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }
    // Grow keeps the number and order of the items, so position and count remain valid after it;
    // addresses do not, which is why list and items are taken afterwards.
    if ((*ppList)->nFree < needed && !Grow(ppList, needed)) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), -1;
    }

    KVLIBSZLIST* list = *ppList;
    const std::uint32_t offset = StoreString(list, szItem, length);
    std::uint32_t* items = Items(list);
    // Inside the list the later slots move up by one. At or past the end, the slots from count to
    // position become empty items and the list ends right after the new one.
    if (position < count) {
        std::memmove(items + position + 1, items + position, (count - position) * kSlotSize);
        ++list->nItem;
    } else {
        std::fill(items + count, items + position, list->offpchEnd);
        list->nItem = position + 1;
    }
    items[position] = offset;
    list->nFree -= static_cast<std::uint32_t>(needed);
    return static_cast<int>(position);
}

int KVLIBCSzListPush(KVLIBSZLIST** ppList, const char* szItem) {
    if (ppList == nullptr || *ppList == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    // In an unsorted list this index appends without a gap; a sorted list ignores it. A null
    // string is refused by the insertion.
    return KVLIBCSzListInsert(ppList, static_cast<int>((*ppList)->nItem), szItem);
}

int KVLIBCSzListPushFront(KVLIBSZLIST** ppList, const char* szItem) {
    return KVLIBCSzListInsert(ppList, 0, szItem);
}

const char* KVLIBCSzListGet(const KVLIBSZLIST* pList, int index) {
    if (pList == nullptr || !ValidIndex(pList, index)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    return Text(pList, static_cast<std::uint32_t>(index));
}

int KVLIBCSzListFind(const KVLIBSZLIST* pList, const char* szItem) {
    // Bisection by bytes would miss items in a case-insensitively ordered list, so that mode is
    // refused.
    if (pList == nullptr || szItem == nullptr || pList->fMode == OP_UNICODE_SORTED) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    int found = -1;
    if (pList->fMode == OP_SORTED) {
        found = FindSorted(pList, szItem, nullptr);
    } else {
        // The condition on found ends the scan at the first match, so the lowest index wins among
        // duplicates.
        for (std::uint32_t i = 0; i < pList->nItem && found < 0; ++i) {
            if (!IsEmptyItem(pList, i) && std::strcmp(Text(pList, i), szItem) == 0) {
                found = static_cast<int>(i);
            }
        }
    }
    if (found < 0) KIVO_ERROR(ERR_KEY_NOT_FOUND);
    return found;
}

int KVLIBCSzListCaseFind(const KVLIBSZLIST* pList, const char* szItem) {
    // Byte order puts "B" before "a", so a list sorted that way cannot be bisected ignoring case.
    if (pList == nullptr || szItem == nullptr || pList->fMode == OP_SORTED) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), -1;
    }
    const kivo::CaseOrder* order = kivo::CaseOrder::Get();
    if (order == nullptr) return -1;
    int found = -1;
    if (pList->fMode == OP_UNICODE_SORTED) {
        found = FindSorted(pList, szItem, order);
    } else {
        // Without an order to bisect, each item's key is built and compared in turn, which costs
        // far more than a byte search on a long list.
        const std::string key = order->SortKey(szItem);
        for (std::uint32_t i = 0; i < pList->nItem && found < 0; ++i) {
            if (!IsEmptyItem(pList, i) && order->SortKey(Text(pList, i)) == key) {
                found = static_cast<int>(i);
            }
        }
    }
    if (found < 0) KIVO_ERROR(ERR_KEY_NOT_FOUND);
    return found;
}

const char* KVLIBCSzListRemove(KVLIBSZLIST* pList, int index) {
    if (pList == nullptr || !ValidIndex(pList, index)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    // The address is taken before the slot is overwritten by its successors; the string bytes
    // themselves are not moved.
    const char* text = Text(pList, static_cast<std::uint32_t>(index));
    RemoveSlot(pList, static_cast<std::uint32_t>(index));
    return text;
}

const char* KVLIBCSzListShift(KVLIBSZLIST* pList) {
    return KVLIBCSzListRemove(pList, 0);
}

const char* KVLIBCSzListPop(KVLIBSZLIST* pList) {
    if (pList == nullptr) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    // An empty list gives index -1, which the removal refuses, so popping from it returns none
    // with ERR_BAD_PARAMETERS.
    return KVLIBCSzListRemove(pList, static_cast<int>(pList->nItem) - 1);
}

void KVLIBCSzListCompact(KVLIBSZLIST* pList) {
    if (pList == nullptr) {
        KIVO_ERROR(ERR_BAD_PARAMETERS);
        return;
    }
    std::uint32_t* items = Items(pList);
    std::uint32_t kept = 0;
    // kept never runs ahead of i, so the array can be packed in place without overwriting an
    // offset not read yet. Three slots with one empty leave kept at 2 and give 4 bytes back to
    // nFree.
    for (std::uint32_t i = 0; i < pList->nItem; ++i) {
        if (items[i] != pList->offpchEnd) items[kept++] = items[i];
    }
    pList->nFree += (pList->nItem - kept) * kSlotSize;
    pList->nItem = kept;
}

KVLIBSZLIST* KVLIBCSzListSort(KVLIBSZLIST* pList, int mode) {
    if (pList == nullptr || !IsKnownMode(mode)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    if (pList->fMode == OP_UNSORTED && mode != OP_UNSORTED) {
        // The order is loaded before anything changes: a list that cannot be sorted stays as
        // it was.
        const kivo::CaseOrder* order = nullptr;
        if (!OrderOfMode(static_cast<std::uint32_t>(mode), order)) return nullptr;
        // Empty items would otherwise take part in the ordering as "".
        KVLIBCSzListCompact(pList);
        std::uint32_t* items = Items(pList);
        const char* base = Base(pList);
        // OP_UNICODE_SORTED is 16 and lacks this bit, so it takes the other branch. Both branches
        // rearrange offsets only and leave the string bytes in place.
        if ((mode & OP_SORTED) != 0) {
            std::sort(items, items + pList->nItem, [base](std::uint32_t a, std::uint32_t b) {
                return std::strcmp(base + a, base + b) < 0;
            });
        } else {
            try {
                // Each key is built once per item and paired with the item's offset, instead of
                // being rebuilt for every comparison.
                std::vector<std::pair<std::string, std::uint32_t>> keyed;
                keyed.reserve(pList->nItem);
                for (std::uint32_t i = 0; i < pList->nItem; ++i) {
                    keyed.emplace_back(order->SortKey(base + items[i]), items[i]);
                }
                // The stable sort keeps items that differ only in case in the order they had.
                std::stable_sort(keyed.begin(), keyed.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                for (std::uint32_t i = 0; i < pList->nItem; ++i) items[i] = keyed[i].second;
            } catch (const std::bad_alloc&) {
                return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
            }
        }
    }
    // Relabelling a sorted list as OP_UNSORTED keeps its order and makes insertion by index work
    // again.
    pList->fMode = static_cast<std::uint32_t>(mode);
    return pList;
}

KVLIBSZLIST* KVLIBCSzListOr(KVLIBSZLIST** ppDest, const KVLIBSZLIST* pSource, int flags) {
    if (ppDest == nullptr || *ppDest == nullptr || pSource == nullptr ||
        (flags != 0 && flags != KVLIB_LIST_OR_NEW)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    // Two different sorted modes are refused; a list in either mode may be combined with an
    // unsorted one.
    if (IsSortedMode((*ppDest)->fMode) && IsSortedMode(pSource->fMode) &&
        (*ppDest)->fMode != pSource->fMode) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    std::vector<std::string> sourceItems;
    if (!CopyItems(pSource, sourceItems)) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
    }
    if ((flags & KVLIB_LIST_OR_NEW) == 0) {
        KVLIBCSzListCompact(*ppDest);
        return MergeInto(ppDest, sourceItems) ? *ppDest : nullptr;
    }

    std::vector<std::string> destItems;
    if (!CopyItems(*ppDest, destItems)) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
    }
    // The sum is formed in 64 bits, so two large blocks give a size that NewBlock refuses rather
    // than one that has wrapped.
    const std::uint64_t size = std::uint64_t{(*ppDest)->nSize} + pSource->nSize;
    KVLIBSZLIST* result = NewBlock(size);
    if (result == nullptr) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
    }
    for (const auto& text : destItems) {
        // The result is still unsorted here, so each push appends and the destination's order
        // carries over without any search.
        if (KVLIBCSzListPush(&result, text.c_str()) < 0) {
            KVLIBCSzListFree(result);
            return nullptr;
        }
    }
    // The mode is set only after the copy; from here the merge treats the result as it would the
    // destination.
    result->fMode = (*ppDest)->fMode;
    if (!MergeInto(&result, sourceItems)) {
        KVLIBCSzListFree(result);
        return nullptr;
    }
    return result;
}

KIVOPACKEDLIST* KVLIBCListDBPack(const KVLIBSZLIST* pList, int cbSize) {
    // A cbSize above nSize would read past the block. A smaller one gives a cut copy whose header
    // still states the full nSize, which KVLIBCListDBUnpack refuses.
    if (pList == nullptr || cbSize <= 0 || static_cast<std::uint32_t>(cbSize) > pList->nSize) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    void* packed = std::malloc(static_cast<size_t>(cbSize));
    if (packed == nullptr) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
    }
    std::memcpy(packed, pList, static_cast<size_t>(cbSize));
    return static_cast<KIVOPACKEDLIST*>(packed);
}

KVLIBSZLIST* KVLIBCListDBUnpack(const KIVOPACKEDLIST* pPacked, int cbSize) {
    // The header must be present in full before its fields can be read.
    if (pPacked == nullptr || cbSize < static_cast<int>(kHeaderSize)) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    // The block comes from a file: every offset is checked before any is followed.
    const auto* stored = reinterpret_cast<const KVLIBSZLIST*>(pPacked);
    const std::uint64_t size = stored->nSize;
    // The 64-bit result keeps a huge nItem from wrapping to a small array end that would pass the
    // tests below.
    const std::uint64_t arrayEnd = ItemArrayEnd(stored->nItem);
    // The order of the tests matters: size is held to cbSize and offpchEnd to size - 1 before the
    // last byte is read. The array end lying below the string area keeps the loop over the offsets
    // inside the block.
    const bool consistent =
        size > kHeaderSize && size <= static_cast<std::uint64_t>(cbSize) &&
        stored->offpchEnd == size - 1 && arrayEnd <= stored->offpchEndOfFree &&
        stored->offpchEndOfFree <= size && stored->nFree == stored->offpchEndOfFree - arrayEnd &&
        IsKnownMode(static_cast<int>(stored->fMode)) && Base(stored)[stored->offpchEnd] == '\0';
    if (!consistent) {
        return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
    }
    // An offset must fall in the string area, and the NUL on the last byte then ends even the
    // string that starts nearest to it. offpchEnd is let through separately because in a block
    // without strings offpchEndOfFree is nSize, one past it.
    for (std::uint32_t i = 0; i < stored->nItem; ++i) {
        const std::uint32_t offset = Items(stored)[i];
        if (offset != stored->offpchEnd &&
            (offset < stored->offpchEndOfFree || offset > stored->offpchEnd)) {
            return KIVO_ERROR(ERR_BAD_PARAMETERS), nullptr;
        }
    }
    auto* list = static_cast<KVLIBSZLIST*>(std::malloc(static_cast<size_t>(size)));
    if (list == nullptr) {
        return KIVO_ERROR(ERR_OUT_OF_MEMORY), nullptr;
    }
    // Only nSize bytes are taken, so surplus bytes of the stored block are dropped.
    std::memcpy(list, stored, static_cast<size_t>(size));
    return list;
}
