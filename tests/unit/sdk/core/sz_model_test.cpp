// Random sequences of list and hash operations (fixed seeds) checked after every
// step against plain models of the contents and of the block accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sdk/core/sz_hash.h"
#include "sdk/core/sz_list.h"
#include "tests/support/fixture.hpp"

namespace {

// ---- lists ----

struct ListModel {
    // Starts out as the accounting of PslTLIBSzListAlloc(0).
    uint32_t size = 512;
    uint32_t free = 512 - 24;
    int mode = SZLIST_UNSORTED;
    // While this is set, an empty string would land on the marker byte and count as a hole.
    bool nothing_stored = true;  // the string top is still the end of the block
    std::vector<std::optional<std::string>> items;  // nullopt: a hole

    // Bytes that survive a rebuild: each stored string and its terminator. Holes add nothing.
    uint64_t live_bytes() const
    {
        uint64_t n = 0;
        for (auto &i : items)
            if (i)
                n += i->size() + 1;
        return n;
    }
    // Strings are stored downward from the end: an empty first string lands on the
    // empty marker and is a hole from then on.
    std::optional<std::string> store(const std::string &s)
    {
        bool hole = nothing_stored && s.empty();
        nothing_stored = false;
        return hole ? std::nullopt : std::optional<std::string>(s);
    }
    // Grows only when free space is below the need (free >= need is enough). It doubles at least
    // once, until the block minus header, slots and live strings holds the need. It then re-stores
    // the strings in item order, so an empty first string becomes a hole.
    void grow(uint64_t need)
    {
        if (free >= need)
            return;
        uint64_t fixed = 24 + 4 * items.size() + live_bytes(), s = size;
        do
            s *= 2;
        while (s - fixed < need);
        size = static_cast<uint32_t>(s);
        free = static_cast<uint32_t>(s - fixed);
        nothing_stored = true;
        for (auto &i : items)
            if (i)
                i = store(*i);
    }
    // Bisects in byte order, with holes comparing as "". It returns the index of an equal item, or
    // ~low, the insertion point, when none is equal.
    int search(const std::string &s) const
    {
        int low = 0, high = static_cast<int>(items.size()) - 1;
        while (low <= high) {
            int mid = (low + high) / 2, r = s.compare(items[mid].value_or(""));
            if (r < 0)
                high = mid - 1;
            else if (r > 0)
                low = mid + 1;
            else
                return mid;
        }
        return ~low;
    }
    // In STRCMP mode the given index is replaced by the search result, so an equal string goes
    // before its match. The need is the string, its terminator and a slot, plus 4 for each hole
    // before an index past the end. The free space drops only after grow, so a rebuild does not
    // count the new string.
    int insert(int index, const std::string &s)
    {
        if (mode == SZLIST_SORT_STRCMP) {
            int r = search(s);
            index = r >= 0 ? r : ~r;
        }
        uint64_t need = s.size() + 5;
        if (index >= static_cast<int>(items.size()))
            need += 4 * (index - items.size());
        grow(need);
        auto item = store(s);
        if (index < static_cast<int>(items.size()))
            items.insert(items.begin() + index, item);
        else {
            items.resize(index, std::nullopt);
            items.push_back(item);
        }
        free -= static_cast<uint32_t>(need);
        return index;
    }
    // The same rule as the list: a string not longer than the old one goes in place, and a hole
    // stays a hole. A longer string is stored anew, and the old bytes stay used until the next
    // growth.
    void set(int index, const std::string &s)
    {
        auto &cur = items[index];
        if (s.size() <= cur.value_or("").size()) {
            if (cur)
                cur = s;  // overwritten in place; a hole stays a hole
            return;
        }
        grow(s.size() + 1);
        items[index] = store(s);
        free -= static_cast<uint32_t>(s.size() + 1);
    }
    // Gives back only the 4-byte slots of holes.
    void compact()
    {
        std::vector<std::optional<std::string>> kept;
        for (auto &i : items)
            if (i)
                kept.push_back(i);
        free += static_cast<uint32_t>(4 * (items.size() - kept.size()));
        items = kept;
    }
    // Only an unsorted list is reordered, with holes dropped first; a sorted list just changes its
    // mode.
    void sort()
    {
        if (mode == SZLIST_UNSORTED) {
            compact();
            std::stable_sort(items.begin(), items.end());
        }
        mode = SZLIST_SORT_STRCMP;
    }
};

// Checks that the free gap lies exactly between the slot array and the string top, that the marker
// is the last byte, and that holes match the model's nullopt items.
void expect_same(const SZLIST *l, const ListModel &m, int step)
{
    ASSERT_EQ(l->cbSize, m.size) << step;
    ASSERT_EQ(l->cbFree, m.free) << step;
    ASSERT_EQ(l->nItem, m.items.size()) << step;
    ASSERT_EQ(l->nSortMode, unsigned(m.mode)) << step;
    ASSERT_EQ(l->offTop, 24 + 4 * l->nItem + l->cbFree) << step;
    ASSERT_EQ(l->offEmpty, l->cbSize - 1) << step;
    const auto *offs = reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(l) + 24);
    for (size_t i = 0; i < m.items.size(); ++i) {
        ASSERT_EQ(offs[i] == l->offEmpty, !m.items[i]) << step << " item " << i;
        ASSERT_EQ(TLIBSzListGet(l, static_cast<int>(i)), m.items[i].value_or("")) << step << " item " << i;
    }
}

TEST(SzModel, ListOperations)
{
    const char *words[] = {"", "a", "b", "pear", "apple", "kiwi", "a longer string of text", "zz"};
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        // std::mt19937 output is fixed by the C++ standard, so each seed gives the same step
        // sequence on every platform.
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        auto word = [&] {
            std::string w = words[pick(8)];
            // One word in ten gets up to 299 extra bytes, which forces growth regularly.
            return pick(10) == 0 ? w + std::string(pick(300), 'x') : w;
        };
        PSZLIST l = PslTLIBSzListAlloc(0);
        ListModel m;
        for (int step = 0; step < 1500; ++step) {
            const int count = static_cast<int>(m.items.size());
            switch (pick(12)) {
            case 0:
            case 1: {
                std::string w = word();
                ASSERT_EQ(TLIBSzListPush(&l, w.c_str()), m.insert(count, w));
                break;
            }
            case 2: {
                std::string w = word();
                ASSERT_EQ(TLIBSzListUnshift(&l, w.c_str()), m.insert(0, w));
                break;
            }
            case 3: {
                std::string w = word();
                int at = pick(count + 4);
                ASSERT_EQ(TLIBSzListInsert(&l, at, w.c_str()), m.insert(at, w));
                break;
            }
            case 4:
                // Set is skipped on sorted lists, where it would move the item and the model would
                // not.
                if (count > 0 && m.mode == SZLIST_UNSORTED) {
                    std::string w = word();
                    int at = pick(count);
                    ASSERT_EQ(TLIBSzListSet(&l, at, w.c_str()), at);
                    m.set(at, w);
                }
                break;
            case 5:
                if (count > 0) {
                    int at = pick(count);
                    // Removal frees only the slot, as the unit tests show.
                    ASSERT_EQ(SzTLIBSzListRemove(l, at), m.items[at].value_or(""));
                    m.items.erase(m.items.begin() + at);
                    m.free += 4;
                }
                break;
            case 6:
                if (count > 0) {
                    ASSERT_EQ(SzTLIBSzListPop(l), m.items.back().value_or(""));
                    m.items.pop_back();
                    m.free += 4;
                }
                break;
            case 7:
                TLIBSzListCompact(l);
                m.compact();
                break;
            case 8:
                if (pick(3) == 0) {
                    TLIBSzListSort(l, SZLIST_SORT_STRCMP);
                    m.sort();
                } else {
                    TLIBSzListSort(l, SZLIST_UNSORTED);
                    m.mode = SZLIST_UNSORTED;
                }
                break;
            case 9: {
                std::string w = words[pick(8)];
                int got = TLIBSzListFind(l, w.c_str());
                // An unsorted find is the first exact match; a hole never equals the word. A
                // sorted find must agree with the model's bisection, including which of several
                // equal items it lands on.
                if (m.mode == SZLIST_UNSORTED) {
                    int want = -1;
                    for (int i = 0; i < count && want < 0; ++i)
                        if (m.items[i] == w)
                            want = i;
                    ASSERT_EQ(got, want) << step;
                } else {
                    int r = m.search(w);
                    ASSERT_EQ(got, r >= 0 ? r : -1) << step;
                }
                break;
            }
            case 10:
                // Clearing about once in 240 steps lets lists grow through several doublings.
                if (pick(20) == 0) {
                    TLIBSzListClear(l);
                    m.items.clear();
                    m.free = m.size - 24;
                    m.nothing_stored = true;
                }
                break;
            default: {
                // Every list packs and unpacks to itself.
                void *img = TAVOListDBPack(l, static_cast<int>(l->cbSize));
                PSZLIST back = TAVOListDBUnpack(img, static_cast<int>(l->cbSize));
                ASSERT_NE(back, nullptr);
                expect_same(back, m, step);
                free(img);
                TLIBSzListFree(back);
            }
            }
            expect_same(l, m, step);
            // Stops the seed at the first fatal mismatch, so one error does not repeat over the
            // remaining steps.
            if (HasFatalFailure())
                break;
        }
        // The stored form of where the steps led, for the comparison across processors.
        void *img = TAVOListDBPack(l, static_cast<int>(l->cbSize));
        ASSERT_NE(img, nullptr);
        tavo::test::keep_image("sz_list_seed" + std::to_string(seed) + ".bin",
                               std::string_view(static_cast<const char *>(img), l->cbSize));
        free(img);
        TLIBSzListFree(l);
    }
}

// ---- hashes ----

struct HashModel {
    // Starts out as TLIBSzHashAlloc(0).
    uint32_t capacity = 512, buckets = 31;
    // String-area bytes consumed since the last rebuild, including replaced values and removed
    // entries.
    uint64_t used = 0;
    std::map<std::string, std::string> live;

    // Called before storing n bytes, with the entry count as it is before the new key. It rebuilds
    // when free space does not exceed n or fewer than a quarter of buckets are free. Capacity
    // grows by n plus the free buckets times the average live entry, or times n when empty.
    // Buckets go 31, 119, 471. A rebuild counts only live strings again.
    void ensure(uint64_t n)
    {
        const uint32_t b = buckets, c = static_cast<uint32_t>(live.size());
        const bool more = static_cast<float>(b - c) / static_cast<float>(b) < 0.25f;
        const uint64_t free = capacity - used;
        if (free > n && !more)
            return;
        if (free <= n)
            capacity += static_cast<uint32_t>(n + uint64_t{b - c} * (c ? capacity / c : n));
        if (more)
            buckets = 4 * b - 5;
        used = 0;
        for (auto &[k, v] : live)
            used += k.size() + v.size() + 2;
    }
    // An existing key with a value no longer than the old one costs nothing. A longer value costs
    // its length plus a terminator. A new key costs both strings and two terminators.
    void set(const std::string &k, const std::string &v)
    {
        auto it = live.find(k);
        if (it != live.end()) {
            if (v.size() > it->second.size()) {
                ensure(v.size() + 1);
                used += v.size() + 1;
            }
            it->second = v;
            return;
        }
        ensure(k.size() + v.size() + 2);
        used += k.size() + v.size() + 2;
        live[k] = v;
    }
};

// which is 0 for the key offset and 1 for the value offset, after the 20-byte header.
uint32_t pair_at(const SZHASH *h, uint32_t i, int which)
{
    return reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(h) + 20)[2 * i + which];
}

void expect_same(const SZHASH *h, const HashModel &m, int step)
{
    ASSERT_EQ(h->nBucket, m.buckets) << step;
    ASSERT_EQ(h->cbCapacity, m.capacity) << step;
    ASSERT_EQ(h->cbFree, m.capacity - m.used) << step;
    ASSERT_EQ(h->nEntry, m.live.size()) << step;
    // Strings are packed right after the bucket array, so offNext follows from the used bytes
    // alone.
    ASSERT_EQ(h->offNext, 20 + 8 * h->nBucket + m.used) << step;
    for (auto &[k, v] : m.live)
        ASSERT_STREQ(SzTLIBSzHashGetValue(h, k.c_str()), v.c_str()) << step << " " << k;
    // The buckets hold exactly the live keys, each once.
    std::set<std::string> seen;
    for (uint32_t i = 0; i < h->nBucket; ++i) {
        // Empty buckets and tombstones both have key offset 0 and are skipped.
        if (!pair_at(h, i, 0))
            continue;
        const char *key = reinterpret_cast<const char *>(h) + pair_at(h, i, 0);
        ASSERT_TRUE(seen.insert(key).second) << step << " duplicate " << key;
        ASSERT_TRUE(m.live.count(key)) << step << " stray " << key;
    }
    ASSERT_EQ(seen.size(), m.live.size()) << step;
}

TEST(SzModel, HashOperations)
{
    for (unsigned seed : {7u, 8u, 9u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        // 400 possible keys make sets often replace values and removals often hit.
        auto key = [&] { return "k" + std::to_string(pick(400)); };
        PSZHASH h = TLIBSzHashAlloc(0);
        HashModel m;
        for (int step = 0; step < 3000; ++step) {
            switch (pick(8)) {
            case 0:
            case 1:
            case 2:
            case 3: {
                std::string k = key(), v(pick(40), 'v');
                // The returned slot must be the bucket that now holds the key.
                int slot = TLIBSzHashSetValue(&h, k.c_str(), v.c_str());
                ASSERT_GE(slot, 0);
                m.set(k, v);
                ASSERT_STREQ(reinterpret_cast<const char *>(h) + pair_at(h, slot, 0), k.c_str());
                break;
            }
            case 4:
            case 5: {
                std::string k = key();
                const char *got = SzTLIBSzHashRemoveKey(h, k.c_str());
                auto it = m.live.find(k);
                ASSERT_EQ(got != nullptr, it != m.live.end()) << step;
                // A removed key's bytes stay in used, matching the table until the next rebuild.
                if (got) {
                    ASSERT_EQ(got, it->second);
                    m.live.erase(it);
                }
                break;
            }
            case 6:
                // Clears happen in roughly one step in 400.
                if (pick(50) == 0) {
                    TLIBSzHashClear(h);
                    m.live.clear();
                    m.used = 0;
                }
                break;
            // A key that was never set must not be found, and enumeration must list exactly the
            // keys found by scanning the buckets in order.
            default: {
                ASSERT_EQ(SzTLIBSzHashGetValue(h, "absent"), nullptr);
                PSZLIST keys = PslTLIBSzListAlloc(0);
                ASSERT_EQ(TLIBSzHashEnumKey(h, &keys), static_cast<int>(m.live.size()));
                std::vector<std::string> listed, in_buckets;
                for (uint32_t i = 0; i < keys->nItem; ++i)
                    listed.emplace_back(TLIBSzListGet(keys, i));
                for (uint32_t i = 0; i < h->nBucket; ++i)
                    if (pair_at(h, i, 0))
                        in_buckets.emplace_back(reinterpret_cast<const char *>(h) + pair_at(h, i, 0));
                ASSERT_EQ(listed, in_buckets);
                TLIBSzListFree(keys);
            }
            }
            expect_same(h, m, step);
            if (HasFatalFailure())
                break;
        }
        // A hash is written in bucket order, which its big-endian hash function decides.
        char *text = nullptr;
        size_t len = 0;
        FILE *fp = open_memstream(&text, &len);
        ASSERT_NE(fp, nullptr);
        // The final table is written in bucket order; a negative result would mean the write was
        // refused.
        const int written = TLIBSzHashToFile(fp, "s", h, nullptr);
        fclose(fp);
        EXPECT_GE(written, 0);
        tavo::test::keep_image("sz_hash_seed" + std::to_string(seed) + ".txt", std::string_view(text, len));
        free(text);
        TLIBSzHashFree(h);
    }
}

}  // namespace
