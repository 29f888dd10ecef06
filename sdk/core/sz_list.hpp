// Block layout helpers shared by the SzList modules (not part of the C API).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/core/sz_list.h"

namespace tavo::szlist {

constexpr uint32_t kHeaderSize = 24;
// Offsets are 32-bit and sizes pass through int arguments.
constexpr uint64_t kMaxBlock = 0x7FFFFFFF;

inline uint32_t *items(SZLIST *l)
{
    return reinterpret_cast<uint32_t *>(reinterpret_cast<unsigned char *>(l) + kHeaderSize);
}
inline const uint32_t *items(const SZLIST *l)
{
    return reinterpret_cast<const uint32_t *>(reinterpret_cast<const unsigned char *>(l) + kHeaderSize);
}
inline const char *str_at(const SZLIST *l, uint32_t off) { return reinterpret_cast<const char *>(l) + off; }
inline char *str_at(SZLIST *l, uint32_t off) { return reinterpret_cast<char *>(l) + off; }
inline const char *item(const SZLIST *l, uint32_t i) { return str_at(l, items(l)[i]); }
inline bool is_hole(const SZLIST *l, uint32_t i) { return items(l)[i] == l->offEmpty; }
inline bool is_sorted_mode(uint32_t mode) { return mode == SZLIST_SORT_STRCMP || mode == SZLIST_SORT_NOCASE; }
// Whether p points into the block (such a string must be copied before the block moves).
inline bool inside(const SZLIST *l, const char *p)
{
    auto base = reinterpret_cast<uintptr_t>(l), at = reinterpret_cast<uintptr_t>(p);
    return at >= base && at < base + l->cbSize;
}

// -1, 0 or 1; -2 when the case-insensitive comparison fails. Mode 0 compares bytes.
int compare(uint32_t mode, const char *a, const char *b);
// The index of an equal item among the first count items (all by default), or the
// complement of the insertion point.
int search(const SZLIST *l, uint32_t mode, const char *s, uint32_t count = UINT32_MAX);
// Stable sort of the items; safe with a comparison that fails.
void sort_items(SZLIST *l, uint32_t mode);
// Drops the items for which drop(index) is true, keeping order; free grows by 4 each.
template <class Pred>
void drop_items(SZLIST *l, Pred drop)
{
    uint32_t *it = items(l), kept = 0, n = l->nItem;
    for (uint32_t i = 0; i < n; ++i)
        if (!drop(i))
            it[kept++] = it[i];
    l->cbFree += 4 * (n - kept);
    l->nItem = kept;
}

}  // namespace tavo::szlist

namespace tavo {

// The record key of a packed list: "#" and the name in ASCII lower case. The
// record stores it with its terminator (name length + 2 bytes).
std::string list_db_key(std::string_view name);

}  // namespace tavo

namespace tavo {

// Owns a list block and frees it on every path.
struct SzListFree {
    void operator()(PSZLIST l) const { TLIBSzListFree(l); }
};

}  // namespace tavo
