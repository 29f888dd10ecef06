/*
 * Builds owned hashes and sorted lists from test data, and copies a hash back into a map through
 * its enumerated keys.
 */
#include "tests/support/sz_fixture.hpp"

namespace tavo::test {

Hash make_hash(const std::vector<std::pair<std::string, std::string>> &pairs)
{
    PSZHASH h = TLIBSzHashAlloc(0);
    for (auto &[k, v] : pairs)
        TLIBSzHashSetValue(&h, k.c_str(), v.c_str());
    return Hash(h);
}

List make_list(const std::vector<const char *> &items, int mode)
{
    PSZLIST l = PslTLIBSzListAlloc(0);
    for (const char *s : items)
        TLIBSzListPush(&l, s);
    TLIBSzListSort(l, mode);
    return List(l);
}

Pairs pairs_of(const SZHASH *h)
{
    PSZLIST keys = PslTLIBSzListAlloc(0);
    TLIBSzHashEnumKey(h, &keys);
    Pairs out;
    // Keys are read by index up to nItem; each value is copied into the map as a string.
    for (uint32_t i = 0; i < keys->nItem; ++i) {
        const char *k = TLIBSzListGet(keys, static_cast<int>(i));
        out[k] = SzTLIBSzHashGetValue(h, k);
    }
    // The key list is freed only after every key has been copied into the map.
    TLIBSzListFree(keys);
    return out;
}

}  // namespace tavo::test
