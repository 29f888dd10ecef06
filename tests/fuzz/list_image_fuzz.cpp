// The packed list image. Any bytes: the unpacker accepts only an image whose every
// offset stays inside the block, and an accepted image packs back to itself (with its
// free gap zeroed) and can be worked on. Lists built by a run of operations: the image
// unpacks to the same list and packs back to the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/sz_list.h"
#include "sdk/core/tlib_err.h"
#include "tests/fuzz/containers.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using fuzz::List;
using Image = std::unique_ptr<unsigned char, decltype(&free)>;

Image pack(const SZLIST *l)
{
    return Image(static_cast<unsigned char *>(TAVOListDBPack(l, static_cast<int>(l->cbSize))), free);
}

uint32_t be32(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Items as text, holes marked apart from empty strings.
std::vector<std::string> contents(const SZLIST *l)
{
    std::vector<std::string> out;
    const auto *offsets = reinterpret_cast<const uint32_t *>(l + 1);
    for (uint32_t i = 0; i < l->nItem; ++i) {
        const char *s = TLIBSzListGet(l, static_cast<int>(i));
        FUZZ_CHECK(s != nullptr);
        out.push_back(offsets[i] == l->offEmpty ? std::string("\x01hole") : std::string(s));
    }
    return out;
}

void check_header_equal(const SZLIST *a, const SZLIST *b)
{
    FUZZ_CHECK(a->cbSize == b->cbSize && a->nItem == b->nItem && a->cbFree == b->cbFree);
    FUZZ_CHECK(a->nSortMode == b->nSortMode && a->offTop == b->offTop && a->offEmpty == b->offEmpty);
}

void unpack_any(const uint8_t *data, size_t size)
{
    List l(TAVOListDBUnpack(data, static_cast<int>(size)));
    if (!l) {
        FUZZ_CHECK(TLIBErrGet() == (size == 0 ? ERR_BAD_PARAMETERS : ERR_BAD_FORMAT));
        return;
    }
    FUZZ_CHECK(l->cbSize == size && size >= SZLIST_MIN_SIZE);
    const uint32_t items_end = 24 + 4 * l->nItem;
    FUZZ_CHECK(items_end <= l->offTop && l->offTop <= size && l->cbFree == l->offTop - items_end);
    const std::vector<std::string> before = contents(l.get());

    // Packs back to the same bytes, except the free gap, which is written as zeros.
    std::vector<unsigned char> want(data, data + size);
    std::fill(want.begin() + items_end, want.begin() + l->offTop, 0);
    Image img = pack(l.get());
    FUZZ_CHECK(img && memcmp(img.get(), want.data(), size) == 0);

    // Usable as any list: a push (growing the block when it is full), then compaction.
    const int at = fuzz::on_list(l, [](PSZLIST *p) { return TLIBSzListPush(p, "pushed"); });
    FUZZ_CHECK(at >= 0 && strcmp(TLIBSzListGet(l.get(), at), "pushed") == 0);
    FUZZ_CHECK(l->nItem == before.size() + 1);
    TLIBSzListCompact(l.get());
    size_t kept = 0;
    for (const std::string &s : before)
        kept += s != "\x01hole";
    FUZZ_CHECK(l->nItem == kept + 1);
}

// A list built by the operations the input spells, then through its image and back.
void build_and_round_trip(FuzzedDataProvider &in)
{
    List list = fuzz::new_list();
    for (int op = 0; op < 64 && in.remaining_bytes() > 0; ++op) {
        PSZLIST l = list.release();
        const uint8_t kind = in.ConsumeIntegral<uint8_t>();
        const std::string s = fuzz::c_text(in.ConsumeRandomLengthString(24));
        switch (kind % 5) {
        case 0:
            TLIBSzListPush(&l, s.c_str());
            break;
        case 1:  // beyond the end leaves holes
            TLIBSzListInsert(&l, static_cast<int>(l->nItem) + kind / 5 % 4, s.c_str());
            break;
        case 2:
            if (l->nItem)
                SzTLIBSzListRemove(l, kind / 5 % static_cast<int>(l->nItem));
            break;
        case 3:
            if (l->nItem)
                TLIBSzListSet(&l, kind / 5 % static_cast<int>(l->nItem), s.c_str());
            break;
        case 4: {
            static const int modes[] = {SZLIST_UNSORTED, SZLIST_SORT_STRCMP, SZLIST_SORT_NOCASE};
            l = TLIBSzListSort(l, modes[kind / 5 % 3]);
            break;
        }
        }
        list.reset(l);
        FUZZ_CHECK(list != nullptr);
    }

    Image img = pack(list.get());
    FUZZ_CHECK(img != nullptr);
    FUZZ_CHECK(be32(img.get()) == list->cbSize && be32(img.get() + 4) == list->nItem);
    List back(TAVOListDBUnpack(img.get(), static_cast<int>(list->cbSize)));
    FUZZ_CHECK(back != nullptr);
    check_header_equal(back.get(), list.get());
    FUZZ_CHECK(contents(back.get()) == contents(list.get()));
    Image again = pack(back.get());
    FUZZ_CHECK(again && memcmp(again.get(), img.get(), list->cbSize) == 0);

    // The size must be the block's.
    FUZZ_CHECK(TAVOListDBPack(list.get(), static_cast<int>(list->cbSize) - 1) == nullptr);
    FUZZ_CHECK(TLIBErrGet() == ERR_BAD_PARAMETERS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    unpack_any(data, size);
    FuzzedDataProvider in(data, size);
    build_and_round_trip(in);
    return 0;
}
