// The union of two string lists.
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sdk/core/sz_list.h"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"

using namespace tavo::szlist;

namespace {

using Strings = std::vector<const char *>;

// The pointers lead into l's block and stay valid only while that block is not grown or freed.
Strings strings_of(const SZLIST *l)
{
    Strings out;
    out.reserve(l->nItem);
    for (uint32_t i = 0; i < l->nItem; ++i)
        if (!is_hole(l, i))
            out.push_back(item(l, i));
    return out;
}

// Stops at the first failed push; strings pushed before it stay in the list.
bool push_all(PSZLIST *pp, const Strings &strings)
{
    for (const char *s : strings)
        if (TLIBSzListPush(pp, s) < 0)
            return false;
    return true;
}

// Strings of other that the sorted list (its first count items) does not hold.
Strings missing_from_sorted(const SZLIST *list, uint32_t count, const SZLIST *other)
{
    Strings out;
    for (const char *s : strings_of(other))
        if (search(list, list->nSortMode, s, count) < 0)
            out.push_back(s);
    return out;
}

// Both lists sorted in the same mode: a merge in sort order.
Strings merged(const SZLIST *list, const SZLIST *other)
{
    Strings a = strings_of(list), b = strings_of(other), out;
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        // Equal strings keep only list's copy. Example: a = "a","c" and b = "b","c" give "a", then
        // "b", then on the equal "c" b's copy is skipped and a's taken: "a","b","c". A failed
        // comparison takes from a.
        int r = compare(list->nSortMode, a[i], b[j]);
        if (r == 0)
            ++j;
        out.push_back(r > 0 ? b[j++] : a[i++]);
    }
    out.insert(out.end(), a.begin() + i, a.end());
    out.insert(out.end(), b.begin() + j, b.end());
    return out;
}

PSZLIST union_new(const SZLIST *list, const SZLIST *other)
{
    const bool ls = is_sorted_mode(list->nSortMode), os = is_sorted_mode(other->nSortMode);
    Strings result;
    // Unless both lists are sorted the new list stays unsorted and holds result in push order:
    // list's strings first when it is sorted, other's first when only other is.
    if (ls && os) {
        result = merged(list, other);
    } else if (ls) {
        result = strings_of(list);
        Strings add = missing_from_sorted(list, list->nItem, other);
        result.insert(result.end(), add.begin(), add.end());
    } else if (os) {
        result = strings_of(other);
        for (const char *s : strings_of(list))
            if (search(other, other->nSortMode, s) < 0)
                result.push_back(s);
    } else {
        result = strings_of(list);
        std::unordered_set<std::string_view> have(result.begin(), result.end());
        for (const char *s : strings_of(other))
            if (!have.count(s))
                result.push_back(s);
    }
    // The start size is the bytes both blocks use, headers and removed strings included; above
    // kMaxBlock it passes -1, which PslTLIBSzListAlloc raises to the minimum and the pushes then
    // grow.
    uint64_t used = uint64_t{list->cbSize} - list->cbFree + other->cbSize - other->cbFree;
    PSZLIST out = PslTLIBSzListAlloc(used > kMaxBlock ? -1 : static_cast<int>(used));
    if (!out || !push_all(&out, result)) {
        TLIBSzListFree(out);
        return nullptr;
    }
    if (ls && os)
        out->nSortMode = list->nSortMode;  // the merge is in sort order already
    return out;
}

PSZLIST union_in_place(PSZLIST *pp, const SZLIST *other)
{
    PSZLIST list = *pp;
    const uint32_t mode = list->nSortMode, n0 = list->nItem;
    if (is_sorted_mode(mode)) {
        Strings add = missing_from_sorted(list, n0, other);
        // Appended unsorted, then sorted once at the end.
        (*pp)->nSortMode = SZLIST_UNSORTED;
        bool ok = push_all(pp, add);
        // The sort runs even after a failed push, restoring the mode when it succeeds, and it also
        // drops holes.
        TLIBSzListSort(*pp, mode);
        return ok ? *pp : nullptr;
    }
    // All of other is appended, then original items found in other are dropped, so each such
    // string appears once, at the end, while the list's other items keep their order.
    if (is_sorted_mode(other->nSortMode)) {
        if (!push_all(pp, strings_of(other)))
            return nullptr;
        list = *pp;
        drop_items(list, [&](uint32_t i) {
            return i < n0 && !is_hole(list, i) && search(other, other->nSortMode, item(list, i)) >= 0;
        });
        return list;
    }
    Strings add;
    {
        Strings own = strings_of(list);
        std::unordered_set<std::string_view> have(own.begin(), own.end());
        for (const char *s : strings_of(other))
            if (!have.count(s))
                add.push_back(s);
    }
    return push_all(pp, add) ? *pp : nullptr;
}

}  // namespace

extern "C" PSZLIST PslTLIBSzListOr(PSZLIST *pplist, const SZLIST *other, int flags)
{
    if (!pplist || !*pplist || !other) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const uint32_t mode = (*pplist)->nSortMode, omode = other->nSortMode;
    // Two lists sorted in different modes are rejected; one sorted list with an unsorted one is
    // accepted.
    if (is_sorted_mode(mode) && is_sorted_mode(omode) && mode != omode) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    PSZLIST self_copy = nullptr;
    try {
        if (other == *pplist) {
            // Growing the list would free the other list under us.
            self_copy = static_cast<PSZLIST>(malloc(other->cbSize));
            if (!self_copy)
                throw std::bad_alloc();
            memcpy(self_copy, other, other->cbSize);
            other = self_copy;
        }
        // union_new leaves *pplist untouched; union_in_place returns *pplist, possibly at a new
        // address, or null.
        PSZLIST out = (flags & SZLIST_OR_NEW) ? union_new(*pplist, other) : union_in_place(pplist, other);
        free(self_copy);
        return out;
    } catch (const std::bad_alloc &) {
        free(self_copy);
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
}
