/*
 * Tests a string-to-string hash table that lives in one block: a 20-byte header, then nBucket
 * pairs of 32-bit key and value offsets, then the string bytes, with offNext marking the first
 * unused string byte. TLIBSzHashSetValue can move the table to a new block through its double
 * pointer, so the unique_ptr helpers give up ownership around each call and take it back
 * afterwards. key_off and value_off read the bucket pairs directly so placement, probing and
 * tombstones can be checked. to_text captures TLIBSzHashToFile output in memory, so whole outputs
 * can be compared or a refusal detected.
 */
#include "sdk/core/sz_hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/core/tlib_err.h"

namespace {

// Lets unique_ptr release a table with TLIBSzHashFree; ListDeleter does the same for key lists.
struct HashDeleter {
    void operator()(PSZHASH h) const { TLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<SZHASH, HashDeleter>;
struct ListDeleter {
    void operator()(PSZLIST l) const { TLIBSzListFree(l); }
};

// Returns whatever TLIBSzHashSetValue returns: the bucket the key ended in, or -1 on bad
// arguments. The raw pointer is released first so that a table moved to a larger block is the one
// h owns afterwards.
int set(Hash &h, const std::string &key, const std::string &value)
{
    PSZHASH p = h.release();
    int r = TLIBSzHashSetValue(&p, key.c_str(), value.c_str());
    h.reset(p);
    return r;
}

// The key offset of bucket i, as laid out after the header.
uint32_t key_off(const SZHASH *h, uint32_t i)
{
    // Bucket i's pair starts at word 2 * i past the header. A key offset of 0 marks a bucket with
    // no live key.
    return reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(h) + sizeof(SZHASH))[2 * i];
}
// Second word of the pair. A removed key leaves this nonzero while its key offset is 0.
uint32_t value_off(const SZHASH *h, uint32_t i)
{
    return reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(h) + sizeof(SZHASH))[2 * i + 1];
}

// A negative return maps to "<failed>", so refused sections, pairs and formats are detected by
// text alone. The buffer from open_memstream is only valid after fclose and must be released with
// free.
std::string to_text(const SZHASH *h, const char *section = nullptr, const char *format = nullptr)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    int r = TLIBSzHashToFile(fp, section, h, format);
    fclose(fp);
    std::string out = r < 0 ? "<failed>" : std::string(buf, len);
    free(buf);
    return out;
}

TEST(SzHash, NewTable)
{
    // Requests below 512, including 0 and -1, are raised to 512 and larger ones are kept. The
    // string area starts right after the 31 bucket pairs, at 20 + 248 = 268.
    for (int asked : {0, 100, -1, 512, 2000}) {
        Hash h(TLIBSzHashAlloc(asked));
        ASSERT_TRUE(h);
        const uint32_t cap = asked < 512 ? 512 : asked;
        EXPECT_EQ(h->cbCapacity, cap);
        EXPECT_EQ(h->cbFree, cap);
        EXPECT_EQ(h->nBucket, 31u);
        EXPECT_EQ(h->nEntry, 0u);
        EXPECT_EQ(h->offNext, 20u + 8 * 31);
    }
    // key_off and value_off, and the offNext checks, depend on this header size.
    EXPECT_EQ(sizeof(SZHASH), 20u);
}

TEST(SzHash, HomeBucketIsTheSumOfBigEndianWords)
{
    struct Case {
        const char *key;
        int bucket;
    } cases[] = {
        {"abc", 29},           // 0x61626300 % 31
        {"abcd", 5},           // one full word
        {"abcde", 9},          // 0x61626364 + 0x65000000
        {"\xff\xff\xff\xff\xff\xff\xff\xff", 2},  // the sum wraps at 2^32
        {"", 0},
        {"key", 30},
    };
    // A fresh table for each key, so nothing occupies the home bucket and the returned bucket is
    // the hash itself.
    for (auto c : cases) {
        Hash h(TLIBSzHashAlloc(0));
        EXPECT_EQ(set(h, c.key, "v"), c.bucket) << c.key;
    }
}

// Collisions probe forward one bucket at a time: "an" stays home in 5 while "bf" and "du" move to
// 6 and 7.
TEST(SzHash, ProbingTombstonesAndReuse)
{
    // "an", "bf", "du" and "em" all start at bucket 5.
    Hash h(TLIBSzHashAlloc(0));
    EXPECT_EQ(set(h, "an", "1"), 5);
    EXPECT_EQ(set(h, "bf", "2"), 6);
    EXPECT_EQ(set(h, "du", "3"), 7);
    // Removal returns the stored value and lowers nEntry, but leaves bucket 6 as a tombstone. That
    // keeps lookups for "du" probing past it.
    EXPECT_STREQ(SzTLIBSzHashRemoveKey(h.get(), "bf"), "2");
    EXPECT_EQ(h->nEntry, 2u);
    EXPECT_EQ(key_off(h.get(), 6), 0u);
    EXPECT_NE(value_off(h.get(), 6), 0u);  // a tombstone keeps its value
    EXPECT_EQ(SzTLIBSzHashGetValue(h.get(), "bf"), nullptr);
    EXPECT_STREQ(SzTLIBSzHashGetValue(h.get(), "du"), "3");  // found past the tombstone
    // The probe checks for the existing key before it reuses a tombstone, so "du" is not
    // duplicated in bucket 6.
    EXPECT_EQ(set(h, "du", "x"), 7);  // an existing key keeps its bucket
    EXPECT_EQ(set(h, "em", "4"), 6);  // a new key takes the tombstone
    EXPECT_EQ(SzTLIBSzHashRemoveKey(h.get(), "zz"), nullptr);
    // Output follows bucket order, so "em" in bucket 6 comes before "du" in bucket 7.
    EXPECT_EQ(to_text(h.get()), "an=1\nem=4\ndu=x\n");
}

// A value that is not longer than the old one overwrites its bytes. A longer value is appended,
// costing its length plus a terminator: 14 + 1 = 15 bytes for "a longer value". The old bytes are
// not reclaimed.
TEST(SzHash, ValuesAreReplacedInPlaceOrAppended)
{
    Hash h(TLIBSzHashAlloc(0));
    set(h, "k", "long value");
    const uint32_t free0 = h->cbFree, off0 = value_off(h.get(), 7);  // "k" is bucket 7
    ASSERT_STREQ(reinterpret_cast<const char *>(h.get()) + off0, "long value");
    set(h, "k", "short");
    EXPECT_EQ(h->cbFree, free0);
    EXPECT_EQ(value_off(h.get(), 7), off0);
    set(h, "k", "a longer value");
    EXPECT_EQ(h->cbFree, free0 - 15);
    EXPECT_STREQ(SzTLIBSzHashGetValue(h.get(), "k"), "a longer value");
    EXPECT_EQ(h->nEntry, 1u);
}

// Buckets grow when fewer than a quarter are free before an insert. 24 of 31 leaves 7/31 ≈ 0.23,
// so the 25th set grows to 4 * 31 - 5 = 119. 90 of 119 leaves 29/119 ≈ 0.24, giving 471.
TEST(SzHash, BucketsGrowAtThreeQuarters)
{
    Hash h(TLIBSzHashAlloc(100000));
    int n = 0;
    auto add = [&] { return set(h, "key" + std::to_string(n++), "v"); };
    while (n < 24)
        ASSERT_GE(add(), 0);
    EXPECT_EQ(h->nBucket, 31u);
    add();  // set while holding 24 entries
    EXPECT_EQ(h->nBucket, 119u);
    while (n < 90)
        add();
    EXPECT_EQ(h->nBucket, 119u);
    add();
    EXPECT_EQ(h->nBucket, 471u);
    EXPECT_EQ(h->cbCapacity, 100000u);  // the string area had room: same capacity
    EXPECT_EQ(h->nEntry, 91u);
    // Every key is still found after the two rebuilds.
    for (int i = 0; i < n; ++i)
        ASSERT_STREQ(SzTLIBSzHashGetValue(h.get(), ("key" + std::to_string(i)).c_str()), "v") << i;
}

// Growth happens when free space does not exceed the need, so a need of 5 with 5 free grows. It
// adds the need plus free buckets times the average entry: 5 + 29 * 256 = 7429, so 7941 in all.
// Only live strings are copied back (503 + 4 = 507), and then the 5 new bytes are added.
TEST(SzHash, StringAreaGrowsByTheAverageEntryPerFreeBucket)
{
    Hash h(TLIBSzHashAlloc(512));
    set(h, "k", std::string(500, 'v'));  // 503 bytes, free 9
    set(h, "a", "b");                     // 4 bytes, free 5
    EXPECT_EQ(h->cbFree, 5u);
    set(h, "c", "dd");  // needs 5: 512 + 5 + 29 * (512 / 2)
    EXPECT_EQ(h->cbCapacity, 7941u);
    EXPECT_EQ(h->cbFree, 7941u - 512);
    EXPECT_EQ(h->nBucket, 31u);

    Hash empty(TLIBSzHashAlloc(512));
    set(empty, "k", std::string(600, 'v'));  // 603 bytes into an empty table: 512 + 603 + 31 * 603
    // With no entries there is no average, so each free bucket is credited with the need itself.
    EXPECT_EQ(empty->cbCapacity, 19808u);
}

// Removing "an" leaves a tombstone in bucket 5. The oversized value for "x" forces a rebuild that
// re-inserts only live keys, in their old bucket order.
TEST(SzHash, RebuildKeepsOldBucketOrderAndDropsTombstones)
{
    Hash h(TLIBSzHashAlloc(0));
    for (const char *k : {"an", "bf", "du"})
        set(h, k, k);
    SzTLIBSzHashRemoveKey(h.get(), "an");
    // A string of the table itself survives the rebuild it causes.
    set(h, "x", std::string(600, 'z'));
    EXPECT_EQ(set(h, "copy", SzTLIBSzHashGetValue(h.get(), "x")), 2);
    EXPECT_GT(h->cbCapacity, 512u);
    // Re-inserted in old bucket order: "bf" (was 6) lands in its home 5, "du" in 6.
    EXPECT_NE(key_off(h.get(), 5), 0u);
    EXPECT_STREQ(reinterpret_cast<const char *>(h.get()) + key_off(h.get(), 5), "bf");
    EXPECT_STREQ(reinterpret_cast<const char *>(h.get()) + key_off(h.get(), 6), "du");
    // Bucket 7 keeps no value offset, so the rebuilt table has no tombstones.
    EXPECT_EQ(value_off(h.get(), 7), 0u);  // no tombstone survives
    EXPECT_EQ(SzTLIBSzHashGetValue(h.get(), "copy"), std::string(600, 'z'));
}

// Clearing resets the counts and the string area but not the buckets used before. In this test a
// key whose home held an entry lands in the next bucket, while a key whose home was never used
// lands at home.
TEST(SzHash, ClearLeavesTombstonesThatDivertHomeBuckets)
{
    Hash h(TLIBSzHashAlloc(0));
    set(h, "key", "1");  // bucket 30
    set(h, "a", "2");    // bucket 2
    TLIBSzHashClear(h.get());
    EXPECT_EQ(h->nEntry, 0u);
    EXPECT_EQ(h->cbFree, 512u);
    EXPECT_EQ(h->offNext, 20u + 8 * 31);
    EXPECT_EQ(SzTLIBSzHashGetValue(h.get(), "key"), nullptr);
    EXPECT_EQ(set(h, "key", "3"), 0);  // home 30 is a tombstone: the next bucket, wrapping
    EXPECT_EQ(set(h, "b", "4"), 18);   // home 18 was never used
    EXPECT_EQ(to_text(h.get()), "key=3\nb=4\n");
}

// The key list is passed by address because appending may move it. The call returns the number of
// keys added, 0 for an empty table, and -1 for a null table or a null list.
TEST(SzHash, EnumKeysInBucketOrder)
{
    Hash h(TLIBSzHashAlloc(0));
    std::unique_ptr<SZLIST, ListDeleter> list(PslTLIBSzListAlloc(0));
    PSZLIST p = list.release();
    EXPECT_EQ(TLIBSzHashEnumKey(h.get(), &p), 0);
    for (const char *k : {"key", "b", "a", "abc"})
        set(h, k, "v");
    EXPECT_EQ(TLIBSzHashEnumKey(h.get(), &p), 4);
    list.reset(p);
    std::vector<std::string> keys;
    for (uint32_t i = 0; i < list->nItem; ++i)
        keys.emplace_back(TLIBSzListGet(list.get(), i));
    // Keys come out in bucket order: "a" in 2, "abc" in 29 and "key" in 30.
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "abc", "key"}));
    EXPECT_EQ(TLIBSzHashEnumKey(nullptr, &p), -1);
    PSZLIST none = nullptr;
    EXPECT_EQ(TLIBSzHashEnumKey(h.get(), &none), -1);
}

// The section header is written first, and then one line per pair in bucket order. An empty table
// writes only the header.
TEST(SzHash, WritesSectionsWithCheckedFormats)
{
    Hash h(TLIBSzHashAlloc(0));
    set(h, "b", "2");
    set(h, "a", "1");
    EXPECT_EQ(to_text(h.get(), "sec"), "[sec]\na=1\nb=2\n");
    EXPECT_EQ(to_text(h.get(), nullptr, "%s = \"%s\"\n"), "a = \"1\"\nb = \"2\"\n");
    Hash empty(TLIBSzHashAlloc(0));
    EXPECT_EQ(to_text(empty.get(), "s"), "[s]\n");

    // Each refused format breaks a rule that the accepted ones keep: exactly two %s conversions
    // with an '=' between them, and a single newline that ends the format.
    const char *bad_formats[] = {"%s %s\n", "%s=%s", "%s=%d\n", "%s=%s%s\n", "%s\n=%s", "%n=%s\n", "=%s%s\n"};
    for (const char *f : bad_formats) {
        TLIBErrSet(0);
        EXPECT_EQ(to_text(h.get(), nullptr, f), "<failed>") << f;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS) << f;
    }
    // Names and pairs that would not read back are refused before anything is written:
    // readers strip blanks and quotes off a key, take "#" or ";" first for a comment and
    // "[" first for the end of the section.
    EXPECT_EQ(to_text(h.get(), "a]b"), "<failed>");
    EXPECT_EQ(to_text(h.get(), "a\nb"), "<failed>");
    const std::pair<const char *, const char *> bad_pairs[] = {
        {"a=b", "1"}, {"a", "1\nb=2"}, {" a", "1"}, {"a\t", "1"}, {"#a", "1"},
        {";a", "1"},  {"\"a\"", "1"}, {"[a", "]"},
    };
    // Each bad pair is added next to a valid "ok" entry, so the refusal comes from that pair
    // alone.
    for (const auto &[k, v] : bad_pairs) {
        Hash bad(TLIBSzHashAlloc(0));
        set(bad, "ok", "1");
        set(bad, k, v);
        EXPECT_EQ(to_text(bad.get(), "s"), "<failed>") << k;
    }
    EXPECT_EQ(TLIBSzHashToFile(nullptr, nullptr, h.get(), nullptr), -1);
}

// Each null key, value, table or table pointer makes the call fail with -1 or null. The first
// failure also sets ERR_BAD_PARAMETERS.
TEST(SzHash, NullArguments)
{
    Hash h(TLIBSzHashAlloc(0));
    PSZHASH p = h.get(), none = nullptr;
    TLIBErrSet(0);
    EXPECT_EQ(TLIBSzHashSetValue(&p, nullptr, "v"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBSzHashSetValue(&p, "k", nullptr), -1);
    EXPECT_EQ(TLIBSzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(TLIBSzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(SzTLIBSzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(SzTLIBSzHashGetValue(h.get(), nullptr), nullptr);
    EXPECT_EQ(SzTLIBSzHashRemoveKey(nullptr, "k"), nullptr);
}

}  // namespace
