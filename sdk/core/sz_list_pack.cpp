// The packed image of a list: the block with offsets instead of addresses, big-endian.
#include <cstdlib>
#include <cstring>

#include "sdk/core/byte_order.hpp"
#include "sdk/core/sz_list.h"
#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_internal.hpp"

using namespace tavo::szlist;
using tavo::get_be32;
using tavo::put_be32;

namespace {

// An image read back from a database is outside input: every offset must stay in the block.
bool well_formed(const SZLIST &h, const unsigned char *img, uint32_t size)
{
    // The last byte must be the 0 empty marker; with every offset then held in [offTop, size),
    // each string ends inside the block, at the latest on that byte.
    if (h.cbSize != size || size < SZLIST_MIN_SIZE || h.offEmpty != size - 1 || img[size - 1] != 0)
        return false;
    if (h.nSortMode != SZLIST_UNSORTED && !is_sorted_mode(h.nSortMode))
        return false;
    // Bounding nItem by the room after the header keeps 4 * nItem from overflowing and the offset
    // array inside the image.
    if (h.nItem > (size - kHeaderSize) / 4)
        return false;
    uint32_t items_end = kHeaderSize + 4 * h.nItem;
    if (h.offTop < items_end || h.offTop > size || h.cbFree != h.offTop - items_end)
        return false;
    for (uint32_t i = 0; i < h.nItem; ++i) {
        uint32_t off = get_be32(img + kHeaderSize + 4 * i);
        if (off < h.offTop || off >= size)
            return false;
    }
    return true;
}

}  // namespace

namespace tavo {

// Only ASCII A to Z are lowered and other bytes pass unchanged; "Admins" becomes "#admins".
std::string list_db_key(std::string_view name)
{
    std::string key = "#";
    for (char c : name)
        key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return key;
}

}  // namespace tavo

extern "C" {

void *TAVOListDBPack(const SZLIST *list, int size)
{
    // Only a size equal to cbSize is accepted, and the image has exactly that length.
    if (!list || size <= 0 || static_cast<uint32_t>(size) != list->cbSize) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    auto *img = static_cast<unsigned char *>(calloc(1, list->cbSize));
    if (!img) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // Header words and offsets are written big-endian; the string area is copied byte for byte
    // from offTop to the end, removed strings included.
    const uint32_t words[6] = {list->cbSize, list->nItem, list->cbFree, list->nSortMode, list->offTop,
                               list->offEmpty};
    for (int i = 0; i < 6; ++i)
        put_be32(img + 4 * i, words[i]);
    for (uint32_t i = 0; i < list->nItem; ++i)
        put_be32(img + kHeaderSize + 4 * i, items(list)[i]);
    // The free gap stays zero so that equal lists give equal images.
    memcpy(img + list->offTop, str_at(list, list->offTop), list->cbSize - list->offTop);
    return img;
}

PSZLIST TAVOListDBUnpack(const void *image, int size)
{
    if (!image || size <= 0) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const auto *img = static_cast<const unsigned char *>(image);
    const uint32_t usize = static_cast<uint32_t>(size);
    SZLIST h{};
    // A shorter image leaves h zeroed and fails the check below without reading past it.
    if (usize >= kHeaderSize) {
        h = {get_be32(img), get_be32(img + 4), get_be32(img + 8), get_be32(img + 12), get_be32(img + 16),
             get_be32(img + 20)};
    }
    if (usize < kHeaderSize || !well_formed(h, img, usize)) {
        TLIB_ERR(ERR_BAD_FORMAT);
        TLIB_LOG(LOG_ERR, "packed list of %d bytes is malformed", size);
        return nullptr;
    }
    auto *l = static_cast<PSZLIST>(calloc(1, usize));
    if (!l) {
        TLIB_ERR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    *l = h;
    // Offsets go back to host order; the gap between array and strings stays zero from calloc.
    for (uint32_t i = 0; i < h.nItem; ++i)
        items(l)[i] = get_be32(img + kHeaderSize + 4 * i);
    memcpy(str_at(l, h.offTop), img + h.offTop, usize - h.offTop);
    return l;
}

}  // extern "C"
