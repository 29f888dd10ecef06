/*
 * Tests a string list kept in one block: a 24-byte header (size, free bytes, count, sort mode,
 * string top, empty marker), an array of 32-bit item offsets, and strings stored downward from the
 * end of the block. A hole is an item whose offset is the empty marker, the last byte of the
 * block, and it reads back as "". Calls that add strings take the list by address because growth
 * can move it to a doubled block. The tests also cover three sort modes, finding, union with
 * another list, and a big-endian packed image with its checked unpacking.
 */
#include "sdk/core/sz_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/sz_list.hpp"
#include "sdk/core/tlib_err.h"

namespace {

// Lets unique_ptr release a list with TLIBSzListFree.
struct ListDeleter {
    void operator()(PSZLIST l) const { TLIBSzListFree(l); }
};
using List = std::unique_ptr<SZLIST, ListDeleter>;

// Runs an operation that may move the list to a grown block.
template <class F>
auto grow_op(List &l, F f)
{
    // The list is released for the call and retaken afterwards, so l owns the block even if the
    // operation moved it. The operation's own result is passed back.
    PSZLIST p = l.release();
    auto r = f(&p);
    l.reset(p);
    return r;
}

// Every list built here starts as a 512-byte block. The final sort with SZLIST_UNSORTED leaves the
// push order as it is.
List make(std::vector<const char *> strings, int mode = SZLIST_UNSORTED)
{
    List l(PslTLIBSzListAlloc(512));
    for (const char *s : strings)
        EXPECT_GE(grow_op(l, [s](PSZLIST *p) { return TLIBSzListPush(p, s); }), 0);
    TLIBSzListSort(l.get(), mode);
    return l;
}

// Reads every item by index; holes come back as "".
std::vector<std::string> contents(const SZLIST *l)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < l->nItem; ++i)
        out.emplace_back(TLIBSzListGet(l, static_cast<int>(i)));
    return out;
}

// The offset array begins right after the 24-byte header.
const uint32_t *item_offsets(const SZLIST *l)
{
    return reinterpret_cast<const uint32_t *>(reinterpret_cast<const char *>(l) + sizeof(SZLIST));
}

using V = std::vector<std::string>;

// Requests below 512 are raised to 512. The free count excludes the header, offTop equal to the
// size means no string is stored yet, and the empty marker is the last byte.
TEST(SzList, NewListAccounting)
{
    struct Case {
        int asked;
        uint32_t size;
    } cases[] = {{100, 512}, {-5, 512}, {0, 512}, {512, 512}, {1000, 1000}};
    for (auto c : cases) {
        List l(PslTLIBSzListAlloc(c.asked));
        ASSERT_TRUE(l);
        EXPECT_EQ(l->cbSize, c.size);
        EXPECT_EQ(l->cbFree, c.size - 24);
        EXPECT_EQ(l->nItem, 0u);
        EXPECT_EQ(l->nSortMode, 0u);
        EXPECT_EQ(l->offTop, c.size);
        EXPECT_EQ(l->offEmpty, c.size - 1);
    }
    EXPECT_EQ(sizeof(SZLIST), 24u);
}

TEST(SzList, InsertBeyondTheEndLeavesHoles)
{
    List l(PslTLIBSzListAlloc(100));
    // Inserting at index 3 of an empty list pads indexes 0 to 2 with holes. The cost is 2 bytes of
    // "x\0", 4 for its slot and 12 for the three hole slots: 488 - 18 = 470 free.
    EXPECT_EQ(grow_op(l, [](PSZLIST *p) { return TLIBSzListInsert(p, 3, "x"); }), 3);
    EXPECT_EQ(l->nItem, 4u);
    EXPECT_EQ(l->cbFree, 488u - (2 + 4 + 12));
    EXPECT_EQ(contents(l.get()), (V{"", "", "", "x"}));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(item_offsets(l.get())[i], l->offEmpty) << i;
    // The first string's terminator shares the empty marker byte.
    EXPECT_EQ(item_offsets(l.get())[3], 510u);
    EXPECT_EQ(l->offTop, 510u);

    // Holes are absent for find and compact.
    EXPECT_EQ(TLIBSzListFind(l.get(), ""), -1);
    TLIBSzListCompact(l.get());
    EXPECT_EQ(contents(l.get()), V{"x"});
    EXPECT_EQ(l->cbFree, 470u + 12);
}

// Growth doubles the block until what stays in it fits. In the 1024 block, header, two slots and
// "a" take 34 bytes, leaving 990, which is below the 1505 needed. 2048 leaves 2014.
TEST(SzList, GrowthDoublesAsOftenAsNeededAndKeepsHoles)
{
    List l(PslTLIBSzListAlloc(512));
    grow_op(l, [](PSZLIST *p) { return TLIBSzListInsert(p, 1, "a"); });
    const std::string big(1500, 'b');
    // 1501 + 4 bytes need two doublings: 1024 is still too small.
    EXPECT_EQ(grow_op(l, [&](PSZLIST *p) { return TLIBSzListPush(p, big.c_str()); }), 2);
    EXPECT_EQ(l->cbSize, 2048u);
    EXPECT_EQ(l->nItem, 3u);
    EXPECT_EQ(item_offsets(l.get())[0], l->offEmpty);
    EXPECT_EQ(contents(l.get()), (V{"", "a", big}));
    // Strings are copied in item order below the end: "a" first, then the big one.
    EXPECT_EQ(item_offsets(l.get())[1], 2048u - 2);
    EXPECT_EQ(l->offTop, 2048u - 2 - 1501);
    EXPECT_EQ(l->cbFree, l->offTop - 24 - 12);
}

// Forty pushes of 15 bytes (11 of string, 4 of slot) exceed 488, so the list already holds 1024
// bytes.
TEST(SzList, GrowthCollectsBytesOfRemovedAndOverwrittenStrings)
{
    List l(PslTLIBSzListAlloc(512));
    for (int i = 0; i < 40; ++i)
        grow_op(l, [](PSZLIST *p) { return TLIBSzListPush(p, "0123456789"); });
    EXPECT_EQ(l->cbSize, 1024u);
    while (l->nItem > 1)
        SzTLIBSzListPop(l.get());
    // Popping returns only the 4-byte slot; the string bytes stay used.
    EXPECT_EQ(l->cbFree, 1024u - 24 - 4 - 40 * 11);  // removal frees the slot only
    const std::string big(700, 'z');
    grow_op(l, [&](PSZLIST *p) { return TLIBSzListPush(p, big.c_str()); });
    // Only the live item is copied back, so 985 bytes would fit 1024, yet growth still doubles to
    // 2048 at least once.
    EXPECT_EQ(l->cbSize, 2048u);
    EXPECT_EQ(l->cbFree, 2048u - 24 - 8 - 11 - 701);
}

// Remove, Shift and Pop each return the removed string and give back 4 bytes. Unshift inserts at
// index 0.
TEST(SzList, RemoveShiftPopClear)
{
    List l = make({"a", "b", "c", "d"});
    const uint32_t free_before = l->cbFree;
    EXPECT_STREQ(SzTLIBSzListRemove(l.get(), 1), "b");
    EXPECT_EQ(l->cbFree, free_before + 4);
    EXPECT_STREQ(SzTLIBSzListShift(l.get()), "a");
    EXPECT_STREQ(SzTLIBSzListPop(l.get()), "d");
    EXPECT_EQ(contents(l.get()), V{"c"});
    EXPECT_EQ(grow_op(l, [](PSZLIST *p) { return TLIBSzListUnshift(p, "z"); }), 0);
    EXPECT_EQ(contents(l.get()), (V{"z", "c"}));

    // Clear resets the count, free space and top but keeps the sort mode that was set before.
    TLIBSzListSort(l.get(), SZLIST_SORT_STRCMP);
    TLIBSzListClear(l.get());
    EXPECT_EQ(l->nItem, 0u);
    EXPECT_EQ(l->cbFree, 512u - 24);
    EXPECT_EQ(l->offTop, 512u);
    EXPECT_EQ(l->nSortMode, unsigned{SZLIST_SORT_STRCMP});

    TLIBErrSet(0);
    EXPECT_EQ(SzTLIBSzListPop(l.get()), nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

// The calls run in order while the array is built. After all of them, the one-item list must be
// unchanged.
TEST(SzList, BadArguments)
{
    List l = make({"a"});
    PSZLIST null_list = nullptr;
    struct Case {
        const char *what;
        bool failed;
    } cases[] = {
        {"get -1", TLIBSzListGet(l.get(), -1) == nullptr},
        {"get count", TLIBSzListGet(l.get(), 1) == nullptr},
        {"get null", TLIBSzListGet(nullptr, 0) == nullptr},
        {"insert negative", grow_op(l, [](PSZLIST *p) { return TLIBSzListInsert(p, -1, "x"); }) == -1},
        {"insert null string", grow_op(l, [](PSZLIST *p) { return TLIBSzListInsert(p, 0, nullptr); }) == -1},
        {"push null list", TLIBSzListPush(&null_list, "x") == -1},
        {"push null ref", TLIBSzListPush(nullptr, "x") == -1},
        {"set out of range", grow_op(l, [](PSZLIST *p) { return TLIBSzListSet(p, 1, "x"); }) == -1},
        {"remove out of range", SzTLIBSzListRemove(l.get(), 5) == nullptr},
        {"sort bad mode", TLIBSzListSort(l.get(), 17) == nullptr},
        {"or null list", PslTLIBSzListOr(nullptr, l.get(), 0) == nullptr},
    };
    for (auto &c : cases) {
        EXPECT_TRUE(c.failed) << c.what;
    }
    TLIBErrSet(0);
    EXPECT_EQ(TLIBSzListGet(l.get(), 1), nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(contents(l.get()), V{"a"});
}

// An index this large cannot be laid out as holes in a 32-bit block. The insert fails with
// ERR_OUT_OF_MEMORY and leaves the list as it was.
TEST(SzList, HugeIndexFailsCleanly)
{
    List l = make({"a"});
    TLIBErrSet(0);
    EXPECT_EQ(grow_op(l, [](PSZLIST *p) { return TLIBSzListInsert(p, 0x7FFFFFFF, "x"); }), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(contents(l.get()), V{"a"});
}

TEST(SzList, SortModesAndFinds)
{
    List l = make({"b", "C", "a", "B"});
    // On an unsorted list both finds scan linearly; only CaseFind ignores case.
    EXPECT_EQ(TLIBSzListFind(l.get(), "a"), 2);
    EXPECT_EQ(TLIBSzListCaseFind(l.get(), "c"), 1);  // unsorted: linear, case-insensitive
    // Byte order puts uppercase before lowercase. Find then searches by bisection and returns -1
    // when nothing matches.
    TLIBSzListSort(l.get(), SZLIST_SORT_STRCMP);
    EXPECT_EQ(contents(l.get()), (V{"B", "C", "a", "b"}));
    EXPECT_EQ(TLIBSzListFind(l.get(), "b"), 3);
    EXPECT_EQ(TLIBSzListFind(l.get(), "c"), -1);

    TLIBErrSet(0);
    // CaseFind refuses a list sorted with SZLIST_SORT_STRCMP, and Find refuses one sorted with
    // SZLIST_SORT_NOCASE.
    EXPECT_EQ(TLIBSzListCaseFind(l.get(), "b"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);

    // A sorted list only changes its mode.
    TLIBSzListSort(l.get(), SZLIST_SORT_NOCASE);
    EXPECT_EQ(l->nSortMode, unsigned{SZLIST_SORT_NOCASE});
    EXPECT_EQ(contents(l.get()), (V{"B", "C", "a", "b"}));
    TLIBErrSet(0);
    EXPECT_EQ(TLIBSzListFind(l.get(), "B"), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);

    // Sorting an unsorted list with SZLIST_SORT_NOCASE orders it case-insensitively, and CaseFind
    // then bisects.
    List n = make({"b", "C", "a", "D"}, SZLIST_SORT_NOCASE);
    EXPECT_EQ(contents(n.get()), (V{"a", "b", "C", "D"}));
    EXPECT_EQ(TLIBSzListCaseFind(n.get(), "c"), 2);
    EXPECT_EQ(TLIBSzListCaseFind(n.get(), "A"), 0);
    EXPECT_EQ(TLIBSzListCaseFind(n.get(), "e"), -1);
}

// The insert at index 2 leaves two holes. Sorting compacts them away, and strings equal apart from
// case keep their push order.
TEST(SzList, SortCompactsAndIsStableForCaseEqualStrings)
{
    List l(PslTLIBSzListAlloc(512));
    grow_op(l, [](PSZLIST *p) { return TLIBSzListInsert(p, 2, "b"); });
    for (const char *s : {"Admin", "a", "ADMIN", "admin"})
        grow_op(l, [s](PSZLIST *p) { return TLIBSzListPush(p, s); });
    TLIBSzListSort(l.get(), SZLIST_SORT_NOCASE);
    EXPECT_EQ(contents(l.get()), (V{"a", "Admin", "ADMIN", "admin", "b"}));
}

// In a sorted list the index is ignored. Insert, Unshift and Push place the string in order and
// return where it went, before any equal string, so "BOB" lands ahead of "bob".
TEST(SzList, SortedInsertKeepsOrderAndGoesBeforeEquals)
{
    List l = make({"d", "b"}, SZLIST_SORT_STRCMP);
    EXPECT_EQ(grow_op(l, [](PSZLIST *p) { return TLIBSzListInsert(p, 99, "c"); }), 1);
    EXPECT_EQ(grow_op(l, [](PSZLIST *p) { return TLIBSzListUnshift(p, "e"); }), 3);
    EXPECT_EQ(grow_op(l, [](PSZLIST *p) { return TLIBSzListPush(p, "a"); }), 0);
    EXPECT_EQ(contents(l.get()), (V{"a", "b", "c", "d", "e"}));

    List n = make({"bob", "Carl"}, SZLIST_SORT_NOCASE);
    EXPECT_EQ(grow_op(n, [](PSZLIST *p) { return TLIBSzListPush(p, "BOB"); }), 0);
    EXPECT_EQ(contents(n.get()), (V{"BOB", "bob", "Carl"}));
}

// A string no longer than the old one is overwritten in place at no cost. A longer one is stored
// below the top, costing its length plus a terminator: 6 + 1 = 7 for "longer".
TEST(SzList, SetInPlaceOrBelowTheTop)
{
    List l = make({"hello", "x"});
    const uint32_t free0 = l->cbFree, off0 = item_offsets(l.get())[0];
    EXPECT_EQ(grow_op(l, [](PSZLIST *p) { return TLIBSzListSet(p, 0, "hi"); }), 0);
    EXPECT_EQ(item_offsets(l.get())[0], off0);  // shorter: overwritten in place
    EXPECT_EQ(l->cbFree, free0);
    EXPECT_EQ(grow_op(l, [](PSZLIST *p) { return TLIBSzListSet(p, 1, "longer"); }), 1);
    EXPECT_EQ(l->cbFree, free0 - 7);
    EXPECT_EQ(contents(l.get()), (V{"hi", "longer"}));

    // A string of the list itself survives the growth it causes.
    const std::string big(600, 'q');
    grow_op(l, [&](PSZLIST *p) { return TLIBSzListSet(p, 0, big.c_str()); });
    // The pushed string is read from inside the list while the push itself triggers growth.
    EXPECT_EQ(grow_op(l, [&](PSZLIST *p) { return TLIBSzListPush(p, TLIBSzListGet(*p, 0)); }), 2);
    EXPECT_EQ(contents(l.get()), (V{big, "longer", big}));

    // On a sorted list Set moves the item to keep the order and returns its new index, so "z" ends
    // at 2 and "B" at 1.
    List s = make({"a", "c", "e"}, SZLIST_SORT_STRCMP);
    EXPECT_EQ(grow_op(s, [](PSZLIST *p) { return TLIBSzListSet(p, 0, "z"); }), 2);
    EXPECT_EQ(contents(s.get()), (V{"c", "e", "z"}));
    List n = make({"a", "c", "e"}, SZLIST_SORT_NOCASE);
    EXPECT_EQ(grow_op(n, [](PSZLIST *p) { return TLIBSzListSet(p, 2, "B"); }), 1);
    EXPECT_EQ(contents(n.get()), (V{"a", "B", "c"}));
}

TEST(SzList, CaseComparisonFailureEndsTheSearch)
{
    // Invalid UTF-8 cannot be compared: the search stops and nothing is found.
    List n = make({"a", "b", "c"}, SZLIST_SORT_NOCASE);
    // Both calls get past the failed comparison: the find reports no match and the push still adds
    // an item.
    EXPECT_EQ(TLIBSzListCaseFind(n.get(), "\xff"), -1);
    EXPECT_GE(grow_op(n, [](PSZLIST *p) { return TLIBSzListPush(p, "\xff"); }), 0);
    EXPECT_EQ(n->nItem, 4u);
}

// Holds two input lists with their modes, and the expected result and mode both for a union made
// in place and for one made as a new list.
struct OrCase {
    const char *name;
    std::vector<const char *> a;
    int amode;
    std::vector<const char *> b;
    int bmode;
    V in_place;
    int in_place_mode;
    V fresh;
    int fresh_mode;
};

// With both lists sorted the same way, the union is merged in order and duplicates are dropped,
// keeping the first list's spelling. When only one list is sorted, or neither, the order depends
// on which list is which and on whether the result is new.
TEST(SzList, UnionInItsFourCases)
{
    const OrCase cases[] = {
        {"both sorted", {"c", "a", "e"}, SZLIST_SORT_STRCMP, {"d", "a", "b"}, SZLIST_SORT_STRCMP,
         {"a", "b", "c", "d", "e"}, SZLIST_SORT_STRCMP, {"a", "b", "c", "d", "e"}, SZLIST_SORT_STRCMP},
        {"both sorted ignoring case", {"Bob", "al"}, SZLIST_SORT_NOCASE, {"AL", "carl"}, SZLIST_SORT_NOCASE,
         {"al", "Bob", "carl"}, SZLIST_SORT_NOCASE, {"al", "Bob", "carl"}, SZLIST_SORT_NOCASE},
        {"list sorted", {"c", "a"}, SZLIST_SORT_STRCMP, {"z", "a", "b"}, SZLIST_UNSORTED,
         {"a", "b", "c", "z"}, SZLIST_SORT_STRCMP, {"a", "c", "z", "b"}, SZLIST_UNSORTED},
        {"other sorted", {"x", "b", "y"}, SZLIST_UNSORTED, {"c", "b", "a"}, SZLIST_SORT_STRCMP,
         {"x", "y", "a", "b", "c"}, SZLIST_UNSORTED, {"a", "b", "c", "x", "y"}, SZLIST_UNSORTED},
        {"other sorted ignoring case", {"x", "B"}, SZLIST_UNSORTED, {"b", "a"}, SZLIST_SORT_NOCASE,
         {"x", "a", "b"}, SZLIST_UNSORTED, {"a", "b", "x"}, SZLIST_UNSORTED},
        {"both unsorted", {"b", "a"}, SZLIST_UNSORTED, {"c", "a", "d"}, SZLIST_UNSORTED,
         {"b", "a", "c", "d"}, SZLIST_UNSORTED, {"b", "a", "c", "d"}, SZLIST_UNSORTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        List a = make(c.a, c.amode), b = make(c.b, c.bmode);
        const std::vector<std::string> a_before = contents(a.get()), b_before = contents(b.get());
        PSZLIST p = a.get();
        // With SZLIST_OR_NEW a new list is returned, and the first list, its pointer and the other
        // list are left as they were.
        List fresh(PslTLIBSzListOr(&p, b.get(), SZLIST_OR_NEW));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(p, a.get());
        EXPECT_EQ(contents(fresh.get()), c.fresh);
        EXPECT_EQ(fresh->nSortMode, unsigned(c.fresh_mode));
        EXPECT_EQ(contents(a.get()), a_before);
        EXPECT_EQ(contents(b.get()), b_before);

        // With flag 0 the first list is extended through its pointer, which may move, and that
        // list is returned.
        PSZLIST got = grow_op(a, [&](PSZLIST *pp) { return PslTLIBSzListOr(pp, b.get(), 0); });
        EXPECT_EQ(got, a.get());
        EXPECT_EQ(contents(a.get()), c.in_place);
        EXPECT_EQ(a->nSortMode, unsigned(c.in_place_mode));
    }
}

// The holes at 0 and 1 take no part in the union.
TEST(SzList, UnionIgnoresHolesSizesNewListsAndRejectsMixedModes)
{
    List a(PslTLIBSzListAlloc(512));
    grow_op(a, [](PSZLIST *p) { return TLIBSzListInsert(p, 2, "a"); });
    List b = make({"a", "b"});
    PSZLIST p = a.get();
    List fresh(PslTLIBSzListOr(&p, b.get(), SZLIST_OR_NEW));
    EXPECT_EQ(contents(fresh.get()), (V{"a", "b"}));

    // A new list starts with the used bytes of both.
    const std::string big(600, 'x');
    List c = make({big.c_str()}), d = make({"y"});
    p = c.get();
    List sized(PslTLIBSzListOr(&p, d.get(), SZLIST_OR_NEW));
    // The new list starts with the bytes used in both inputs. The 600-character list grew to 1024
    // with 395 free, so it uses 629; "y" uses 30 of 512. That gives 659.
    EXPECT_EQ(sized->cbSize, (1024u - 395) + (512u - 482));

    // Lists sorted in different modes cannot be joined, and the call fails with
    // ERR_BAD_PARAMETERS.
    List s1 = make({"a"}, SZLIST_SORT_STRCMP), s16 = make({"b"}, SZLIST_SORT_NOCASE);
    TLIBErrSet(0);
    p = s1.get();
    EXPECT_EQ(PslTLIBSzListOr(&p, s16.get(), 0), nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);

    // A list joined with itself stays as it was.
    List self = make({"a", "b"});
    EXPECT_TRUE(grow_op(self, [&](PSZLIST *pp) { return PslTLIBSzListOr(pp, *pp, 0); }));
    EXPECT_EQ(contents(self.get()), (V{"a", "b"}));
}

// Sorting drops the hole, so the image holds one item. The free count is 488 - (3 + 4 + 4) + 4 =
// 481: the string, two slots, and the hole's slot given back. Every byte between the header and
// the top is zero.
TEST(SzList, PackedImageIsBigEndianWithOffsets)
{
    List l(PslTLIBSzListAlloc(512));
    grow_op(l, [](PSZLIST *p) { return TLIBSzListInsert(p, 1, "ab"); });
    TLIBSzListSort(l.get(), SZLIST_SORT_NOCASE);
    std::unique_ptr<unsigned char, decltype(&free)> img(
        static_cast<unsigned char *>(TAVOListDBPack(l.get(), 512)), &free);
    ASSERT_TRUE(img);
    const unsigned char head[] = {
        0, 0, 2, 0,      // size
        0, 0, 0, 1,      // count: the hole went with sorting
        0, 0, 1, 0xE1,   // free 481
        0, 0, 0, 0x10,   // sort mode
        0, 0, 1, 0xFD,   // string top 509
        0, 0, 1, 0xFF,   // empty marker 511
        0, 0, 1, 0xFD,   // item 0
    };
    EXPECT_EQ(memcmp(img.get(), head, sizeof head), 0);
    for (size_t i = sizeof head; i < 509; ++i)
        ASSERT_EQ(img.get()[i], 0) << i;
    EXPECT_EQ(memcmp(img.get() + 509, "ab", 3), 0);

    List back(TAVOListDBUnpack(img.get(), 512));
    ASSERT_TRUE(back);
    // Unpacking restores the header and slot to the same in-memory values, and the sort mode still
    // allows CaseFind.
    EXPECT_EQ(memcmp(back.get(), l.get(), 28), 0);
    EXPECT_STREQ(TLIBSzListGet(back.get(), 0), "ab");
    EXPECT_EQ(TLIBSzListCaseFind(back.get(), "AB"), 0);
}

// Each case corrupts one byte of a good image or gives a size that disagrees with the size word.
// Unpacking checks each header field against the block, and each one must fail with
// ERR_BAD_FORMAT.
TEST(SzList, UnpackRefusesMalformedImages)
{
    List l = make({"one", "two"});
    std::unique_ptr<unsigned char, decltype(&free)> good(
        static_cast<unsigned char *>(TAVOListDBPack(l.get(), 512)), &free);
    struct Case {
        const char *what;
        size_t at;
        unsigned char value;
        int size;
    } cases[] = {
        {"size word differs", 2, 4, 512},       {"shorter than its size word", 0, 0, 500},
        {"count past the block", 4, 0x7F, 512}, {"free does not add up", 11, 0, 512},
        {"bad sort mode", 15, 2, 512},          {"top past the end", 17, 0x7F, 512},
        {"marker not last", 23, 0, 512},        {"item before the top", 26, 0, 512},
        {"last byte not 0", 511, 'x', 512},
    };
    for (auto &c : cases) {
        std::vector<unsigned char> img(good.get(), good.get() + 512);
        img[c.at] = c.value;
        TLIBErrSet(0);
        EXPECT_EQ(TAVOListDBUnpack(img.data(), c.size), nullptr) << c.what;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_FORMAT) << c.what;
    }
    TLIBErrSet(0);
    // The pack size must equal the list's size; 0 and 1024 are both refused.
    EXPECT_EQ(TAVOListDBPack(l.get(), 0), nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TAVOListDBPack(l.get(), 1024), nullptr);
    EXPECT_EQ(TAVOListDBUnpack(nullptr, 512), nullptr);
}

// The key is "#" followed by the name with ASCII letters lowered. Bytes of multibyte characters
// pass through unchanged.
TEST(SzList, RecordKeyIsLowerCasedWithHash)
{
    EXPECT_EQ(tavo::list_db_key("Global"), "#global");
    EXPECT_EQ(tavo::list_db_key("HOMES-2"), "#homes-2");
    EXPECT_EQ(tavo::list_db_key("\xc3\x84x"), "#\xc3\x84x");  // only ASCII letters change
}

}  // namespace
