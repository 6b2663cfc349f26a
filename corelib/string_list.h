// String lists: an array of strings kept with all of its string bytes in one heap block.
//
// Block layout (every field 32 bits, the same on every host):
//   header (24 bytes) | item offsets, growing upward | free | string bytes, growing downward
// Items are stored as offsets from the block start rather than addresses, so the byte
// accounting is that of the appliance everywhere (a new 512-byte list has 488 bytes free) and
// the block can be copied, stored and reloaded as it is. The block's last byte always holds a
// NUL: an item whose offset is that byte's (offpchEnd) is an empty item, a placeholder that
// search, sort and merge skip. Removing an item frees its 4-byte slot but not its string bytes.
//
// Operations that may need a bigger block take the address of the caller's pointer and replace
// it when the block moves (the block doubles until the new string fits).
//
// The case-insensitive operations (OP_UNICODE_SORTED lists, KVLIBCSzListCaseFind) need the
// Unicode library; when it cannot be loaded they fail with ERR_OPEN_FAILED and change nothing.
#pragma once

#include <cstdint>
#include <utility>

enum LIST_SORT_OP : std::uint32_t {
    OP_UNSORTED = 0,
    OP_SORTED = 1,           // byte order
    OP_UNICODE_SORTED = 16,  // UTF-8, ignoring case, collation order
};

struct KVLIBSZLIST {
    std::uint32_t nSize;            // bytes of the whole block
    std::uint32_t nItem;            // number of items
    std::uint32_t nFree;            // bytes between the item array and the string area
    std::uint32_t fMode;            // LIST_SORT_OP
    std::uint32_t offpchEndOfFree;  // offset of the lowest string byte in use
    std::uint32_t offpchEnd;        // offset of the block's last byte (always NUL)
    // followed by nItem 32-bit item offsets
};

// The stored form of a list. Because the live block already holds offsets, the two layouts are
// the same; packing copies the block, unpacking copies it after checking every offset.
struct KIVOPACKEDLIST {
    std::uint32_t nSize;
    std::uint32_t nItem;
    std::uint32_t nFree;
    std::uint32_t fMode;
    std::uint32_t offpchEndOfFree;
    std::uint32_t offpchEnd;
    // followed by nItem 32-bit item offsets
};

static_assert(sizeof(KVLIBSZLIST) == 24 && sizeof(KIVOPACKEDLIST) == 24);

// Flag of KVLIBCSzListOr: build a new list and leave the destination untouched.
inline constexpr int KVLIB_LIST_OR_NEW = 0x1000;

// New empty unsorted list of the given size, at least 512 bytes; none (ERR_OUT_OF_MEMORY).
KVLIBSZLIST* KVLIBCSzListAlloc(int cbSize);
void KVLIBCSzListFree(KVLIBSZLIST* pList);
// No items; the whole string area is free again.
void KVLIBCSzListClear(KVLIBSZLIST* pList);

// Inserts a copy of the string at the index (gap slots before it become empty items); in a
// sorted list the index is ignored and the sorted position is used, before any equal item.
// Returns the index where the string went, or -1.
int KVLIBCSzListInsert(KVLIBSZLIST** ppList, int index, const char* szItem);
int KVLIBCSzListPush(KVLIBSZLIST** ppList, const char* szItem);
int KVLIBCSzListPushFront(KVLIBSZLIST** ppList, const char* szItem);

// The item's string inside the block, or none (ERR_BAD_PARAMETERS for a bad index).
const char* KVLIBCSzListGet(const KVLIBSZLIST* pList, int index);
// Index of the first item equal byte for byte, or -1 (ERR_KEY_NOT_FOUND). Refused for a list
// sorted by OP_UNICODE_SORTED.
int KVLIBCSzListFind(const KVLIBSZLIST* pList, const char* szItem);
// Index of an item equal ignoring case (UTF-8), or -1. Refused for a list sorted by OP_SORTED.
int KVLIBCSzListCaseFind(const KVLIBSZLIST* pList, const char* szItem);

// Removes an item and returns its string, which stays readable inside the block until the
// block is next changed; none for a bad index.
const char* KVLIBCSzListRemove(KVLIBSZLIST* pList, int index);
const char* KVLIBCSzListShift(KVLIBSZLIST* pList);
const char* KVLIBCSzListPop(KVLIBSZLIST* pList);
// Removes the empty items, keeping the order of the others.
void KVLIBCSzListCompact(KVLIBSZLIST* pList);
// Reorders an unsorted list (compacted first) by the mode and labels it with the mode; a list
// that is already sorted is only relabelled. Returns the list, or none.
KVLIBSZLIST* KVLIBCSzListSort(KVLIBSZLIST* pList, int mode);

// Adds to the destination every non-empty source item it does not hold yet, in source order
// (sorted destinations keep their order). Flags 0: the destination is compacted and extended in
// place (its pointer is updated when it moves). KVLIB_LIST_OR_NEW: a new list sized for both is
// returned and the destination is untouched. Returns the resulting list, or none.
KVLIBSZLIST* KVLIBCSzListOr(KVLIBSZLIST** ppDest, const KVLIBSZLIST* pSource, int flags);

// The stored form of the first cbSize bytes of the list (normally nSize); free with free().
KIVOPACKEDLIST* KVLIBCListDBPack(const KVLIBSZLIST* pList, int cbSize);
// A new list from a stored block of cbSize bytes; none (ERR_BAD_PARAMETERS) when the block is
// not a consistent list.
KVLIBSZLIST* KVLIBCListDBUnpack(const KIVOPACKEDLIST* pPacked, int cbSize);

namespace kivo {

// Owns a list and hands out the address of its pointer to the operations that may move it.
class SzListOwner {
public:
    explicit SzListOwner(KVLIBSZLIST* list = nullptr) : list_(list) {}
    SzListOwner(SzListOwner&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
    SzListOwner& operator=(SzListOwner&& other) noexcept {
        if (this != &other) {
            KVLIBCSzListFree(list_);
            list_ = std::exchange(other.list_, nullptr);
        }
        return *this;
    }
    SzListOwner(const SzListOwner&) = delete;
    SzListOwner& operator=(const SzListOwner&) = delete;
    ~SzListOwner() { KVLIBCSzListFree(list_); }

    [[nodiscard]] KVLIBSZLIST* get() const { return list_; }
    [[nodiscard]] KVLIBSZLIST** address() { return &list_; }
    [[nodiscard]] KVLIBSZLIST* release() { return std::exchange(list_, nullptr); }
    explicit operator bool() const { return list_ != nullptr; }

private:
    KVLIBSZLIST* list_;
};

}  // namespace kivo
