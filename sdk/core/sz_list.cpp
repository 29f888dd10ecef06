/*
 * Keeps a list of strings in one heap block: the offset array grows upward after the 24-byte
 * header while strings are copied downward from the block's end, and cbFree is the gap between
 * them. Calls that may need room take PSZLIST* and go through grow, which rebuilds the list in a
 * doubled block, frees the old one and stores the new address, so pointers into the old block die
 * there. Removal and compaction only drop offsets; string bytes stay until grow rebuilds or Clear
 * resets the block. In a sorted mode, inserts pick their place by binary search and Set re-sorts.
 */
#include "sdk/core/sz_list.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"

using namespace tavo::szlist;

namespace tavo::szlist {

// Normalises strcmp to -1, 0 or 1; the case-insensitive path passes its -2 failure through, and
// search and sort_items each handle that value themselves.
int compare(uint32_t mode, const char *a, const char *b)
{
    if (mode == SZLIST_SORT_NOCASE)
        return TLIBUnicodeUTF8StrCaseCmp(a, b);
    int r = strcmp(a, b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

// Example: items "a","c" and s "b": mid 0 gives 1 so low becomes 1, mid 1 gives -1 so high becomes
// 0, and the result is ~1 = -2, which callers turn back into insertion index 1. With duplicates it
// returns whichever equal index the halving reaches.
int search(const SZLIST *l, uint32_t mode, const char *s, uint32_t count)
{
    int low = 0, high = static_cast<int>(std::min(count, l->nItem)) - 1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        int r = compare(mode, s, item(l, mid));
        if (r == -2)
            break;
        if (r < 0)
            high = mid - 1;
        else if (r > 0)
            low = mid + 1;
        else
            return mid;
    }
    return ~low;
}

void sort_items(SZLIST *l, uint32_t mode)
{
    // Bottom-up merge sort: stable, and it never reads outside the array even when
    // the comparison fails (-2 keeps the left item first).
    uint32_t n = l->nItem;
    uint32_t *it = items(l);
    // This allocation can throw std::bad_alloc, which TLIBSzListSort and tlib_guarded catch; tmp
    // spans all n items because every index is written on each pass.
    std::vector<uint32_t> tmp(n);
    for (uint32_t width = 1; width < n; width *= 2) {
        for (uint32_t lo = 0; lo < n; lo += 2 * width) {
            uint32_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            uint32_t a = lo, b = mid, k = lo;
            while (a < mid && b < hi)
                tmp[k++] = compare(mode, str_at(l, it[b]), str_at(l, it[a])) == -1 ? it[b++] : it[a++];
            while (a < mid)
                tmp[k++] = it[a++];
            while (b < hi)
                tmp[k++] = it[b++];
        }
        std::copy(tmp.begin(), tmp.end(), it);
    }
}

}  // namespace tavo::szlist

namespace {

// calloc zeroes the block, so the last byte (offEmpty) is 0 and reads as ""; offTop starts past
// the end, so the first stored string's terminator lands on that byte.
PSZLIST alloc_block(uint64_t size)
{
    if (size > kMaxBlock)
        return nullptr;
    auto *l = static_cast<PSZLIST>(calloc(1, size));
    if (!l)
        return nullptr;
    l->cbSize = static_cast<uint32_t>(size);
    l->cbFree = l->cbSize - kHeaderSize;
    l->offTop = l->cbSize;
    l->offEmpty = l->cbSize - 1;
    return l;
}

// Copies s (with its terminator) below the string top; the caller has checked the room.
uint32_t store_string(SZLIST *l, const char *s, size_t len)
{
    l->offTop -= static_cast<uint32_t>(len + 1);
    memcpy(str_at(l, l->offTop), s, len + 1);
    return l->offTop;
}

// Doubles the block until its free bytes cover need; the list is unchanged on failure.
bool grow(PSZLIST *pp, uint64_t need)
{
    PSZLIST old = *pp;
    if (old->cbFree >= need)
        return true;
    // Only live strings count, because the rebuild copies each item again and leaves removed
    // strings behind. Example: a 512-byte block with 10 items and 100 string bytes has fixed = 24
    // + 40 + 100 = 164; a need of 400 doubles once to 1024, leaving 860 free bytes.
    uint64_t strings = 0;
    for (uint32_t i = 0; i < old->nItem; ++i)
        if (!is_hole(old, i))
            strings += strlen(item(old, i)) + 1;
    uint64_t fixed = kHeaderSize + 4ull * old->nItem + strings;
    uint64_t size = old->cbSize;
    // Once past kMaxBlock the loop stops and alloc_block refuses the size, so an oversized need
    // fails with ERR_OUT_OF_MEMORY and the old block is kept.
    do
        size *= 2;
    while (size <= kMaxBlock && size - fixed < need);
    PSZLIST l = alloc_block(size);
    if (!l) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return false;
    }
    l->nItem = old->nItem;
    l->nSortMode = old->nSortMode;
    uint32_t *dst = items(l);
    for (uint32_t i = 0; i < old->nItem; ++i)
        dst[i] = is_hole(old, i) ? l->offEmpty : store_string(l, item(old, i), strlen(item(old, i)));
    l->cbFree = l->offTop - kHeaderSize - 4 * l->nItem;
    free(old);
    *pp = l;
    return true;
}

bool valid(const SZLIST *l, int index) { return l && index >= 0 && static_cast<uint32_t>(index) < l->nItem; }

}  // namespace

extern "C" {

PSZLIST PslTLIBSzListAlloc(int size)
{
    // Any size below SZLIST_MIN_SIZE, negative ones included, is raised to it.
    PSZLIST l = alloc_block(size < SZLIST_MIN_SIZE ? SZLIST_MIN_SIZE : static_cast<uint64_t>(size));
    if (!l)
        TLIB_ERR(ERR_OUT_OF_MEMORY);
    return l;
}

void TLIBSzListFree(PSZLIST list) { free(list); }

const char *TLIBSzListGet(const SZLIST *list, int index)
{
    if (!valid(list, index)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return item(list, index);
}

PSZLIST TLIBSzListSort(PSZLIST list, int mode)
{
    // Only an unsorted list is reordered, after its holes are removed; choosing SZLIST_UNSORTED
    // just changes the flag and keeps the order.
    if (!list || (mode != SZLIST_UNSORTED && !is_sorted_mode(mode))) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    if (list->nSortMode == SZLIST_UNSORTED && mode != SZLIST_UNSORTED) {
        try {
            TLIBSzListCompact(list);
            sort_items(list, mode);
        } catch (const std::bad_alloc &) {
            TLIB_ERR(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    list->nSortMode = mode;
    return list;
}

int TLIBSzListInsert(PSZLIST *pplist, int index, const char *str)
{
    if (!pplist || !*pplist || !str || index < 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        // A string taken from this list would be freed by growth.
        std::string copy;
        if (inside(*pplist, str))
            str = (copy = str).c_str();
        // In a sorted mode the index argument is replaced by the search position; an equal string
        // goes before the existing one, so duplicates are kept.
        if (is_sorted_mode((*pplist)->nSortMode)) {
            int r = search(*pplist, (*pplist)->nSortMode, str);
            index = r >= 0 ? r : ~r;
        }
        size_t len = strlen(str);
        uint32_t count = (*pplist)->nItem;
        // need covers the string, its terminator and one offset; an index past the end adds an
        // offset per hole in between. Example: 3 items and index 5 add 8 bytes for holes 3 and 4,
        // and nItem becomes 6.
        uint64_t need = len + 1 + 4;
        if (static_cast<uint32_t>(index) >= count)
            need += 4ull * (static_cast<uint32_t>(index) - count);
        if (!grow(pplist, need))
            return -1;
        PSZLIST l = *pplist;
        uint32_t off = store_string(l, str, len);
        uint32_t *it = items(l);
        if (static_cast<uint32_t>(index) < count) {
            memmove(it + index + 1, it + index, 4ull * (count - index));
            l->nItem = count + 1;
        } else {
            for (uint32_t i = count; i < static_cast<uint32_t>(index); ++i)
                it[i] = l->offEmpty;
            l->nItem = static_cast<uint32_t>(index) + 1;
        }
        it[index] = off;
        l->cbFree -= static_cast<uint32_t>(need);
        return index;
    });
}

int TLIBSzListPush(PSZLIST *pplist, const char *str)
{
    if (!pplist || !*pplist) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return TLIBSzListInsert(pplist, static_cast<int>((*pplist)->nItem), str);
}

int TLIBSzListUnshift(PSZLIST *pplist, const char *str) { return TLIBSzListInsert(pplist, 0, str); }

const char *SzTLIBSzListRemove(PSZLIST list, int index)
{
    if (!valid(list, index)) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    uint32_t *it = items(list);
    // Only the offset leaves the array: the returned pointer still points into the block until it
    // grows or is cleared, and cbFree gains just 4 bytes.
    const char *s = str_at(list, it[index]);
    memmove(it + index, it + index + 1, 4ull * (list->nItem - index - 1));
    list->nItem--;
    list->cbFree += 4;
    return s;
}

const char *SzTLIBSzListShift(PSZLIST list) { return SzTLIBSzListRemove(list, 0); }

const char *SzTLIBSzListPop(PSZLIST list)
{
    // A null list passes index 0 and an empty one -1, so both fail in SzTLIBSzListRemove with
    // ERR_BAD_PARAMETERS.
    return SzTLIBSzListRemove(list, list ? static_cast<int>(list->nItem) - 1 : 0);
}

void TLIBSzListClear(PSZLIST list)
{
    if (!list) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return;
    }
    list->nItem = 0;
    list->offTop = list->cbSize;
    list->cbFree = list->cbSize - kHeaderSize;
}

void TLIBSzListCompact(PSZLIST list)
{
    if (!list) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return;
    }
    drop_items(list, [list](uint32_t i) { return is_hole(list, i); });
}

int TLIBSzListFind(const SZLIST *list, const char *str)
{
    // A list sorted case-insensitively is rejected here; a byte-sorted one is binary-searched, an
    // unsorted one scanned in order, skipping holes, so the first match wins.
    if (!list || !str || list->nSortMode == SZLIST_SORT_NOCASE) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (list->nSortMode == SZLIST_SORT_STRCMP) {
        int r = search(list, SZLIST_SORT_STRCMP, str);
        return r >= 0 ? r : -1;
    }
    for (uint32_t i = 0; i < list->nItem; ++i)
        if (!is_hole(list, i) && strcmp(item(list, i), str) == 0)
            return static_cast<int>(i);
    return -1;
}

int TLIBSzListCaseFind(const SZLIST *list, const char *str)
{
    if (!list || !str || list->nSortMode == SZLIST_SORT_STRCMP) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (list->nSortMode == SZLIST_SORT_NOCASE) {
        int r = search(list, SZLIST_SORT_NOCASE, str);
        return r >= 0 ? r : -1;
    }
    for (uint32_t i = 0; i < list->nItem; ++i)
        if (!is_hole(list, i) && TLIBUnicodeUTF8StrCaseCmp(item(list, i), str) == 0)
            return static_cast<int>(i);
    return -1;
}

int TLIBSzListSet(PSZLIST *pplist, int index, const char *str)
{
    if (!pplist || !valid(*pplist, index) || !str) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    return tlib_guarded([&] {
        std::string copy;
        if (inside(*pplist, str))
            str = (copy = str).c_str();
        size_t len = strlen(str);
        PSZLIST l = *pplist;
        char *old = str_at(l, items(l)[index]);
        // A string no longer than the old one overwrites it in place; a longer one is stored anew
        // and the old bytes stay until a rebuild.
        if (len <= strlen(old)) {
            memcpy(old, str, len + 1);
        } else {
            if (!grow(pplist, len + 1))
                return -1;
            l = *pplist;
            items(l)[index] = store_string(l, str, len);
            l->cbFree -= static_cast<uint32_t>(len + 1);
        }
        // A sorted list is re-sorted after the change and the result is a fresh search for str,
        // which with duplicates may be any equal item.
        if (l->nSortMode == SZLIST_SORT_STRCMP) {
            sort_items(l, SZLIST_SORT_STRCMP);
            return TLIBSzListFind(l, str);
        }
        if (l->nSortMode == SZLIST_SORT_NOCASE) {
            sort_items(l, SZLIST_SORT_NOCASE);
            return TLIBSzListCaseFind(l, str);
        }
        return index;
    });
}

}  // extern "C"
