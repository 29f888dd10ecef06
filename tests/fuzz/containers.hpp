// Owners of the library's lists and hashes for the fuzz targets, and conversions to and
// from plain maps.
#pragma once

#include <memory>

#include "sdk/core/sz_hash.h"
#include "sdk/core/sz_list.h"
#include "tests/fuzz/fuzz_support.hpp"
#include "tests/fuzz/grammar_model.hpp"

namespace fuzz {

struct ListFree {
    void operator()(PSZLIST l) const { TLIBSzListFree(l); }
};
using List = std::unique_ptr<SZLIST, ListFree>;

struct HashFree {
    void operator()(PSZHASH h) const { TLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<SZHASH, HashFree>;

inline List new_list()
{
    List l(PslTLIBSzListAlloc(0));
    FUZZ_CHECK(l != nullptr);
    return l;
}

// Runs op on the list's address, which it may replace by a grown block.
template <class Op>
auto on_list(List &list, Op op)
{
    PSZLIST l = list.release();
    auto result = op(&l);
    list.reset(l);
    return result;
}

template <class Op>
auto on_hash(Hash &hash, Op op)
{
    PSZHASH h = hash.release();
    auto result = op(&h);
    hash.reset(h);
    return result;
}

inline Hash hash_of(const model::Pairs &pairs)
{
    Hash h(TLIBSzHashAlloc(0));
    FUZZ_CHECK(h != nullptr);
    for (const auto &pair : pairs) {
        const char *key = pair.first.c_str(), *value = pair.second.c_str();
        const int at = on_hash(h, [&](PSZHASH *p) { return TLIBSzHashSetValue(p, key, value); });
        FUZZ_CHECK(at >= 0);
    }
    return h;
}

inline model::Pairs pairs_of(const SZHASH *h)
{
    List keys = new_list();
    FUZZ_CHECK(on_list(keys, [&](PSZLIST *l) { return TLIBSzHashEnumKey(h, l); }) == static_cast<int>(h->nEntry));
    model::Pairs pairs;
    for (uint32_t i = 0; i < h->nEntry; ++i) {
        const char *k = TLIBSzListGet(keys.get(), static_cast<int>(i));
        pairs[k] = SzTLIBSzHashGetValue(h, k);
    }
    FUZZ_CHECK(pairs.size() == h->nEntry);
    return pairs;
}

}  // namespace fuzz
