/*
 * Tests the string helpers through their return values, the error code and syslog. Covered are
 * joining into a caller-owned buffer that can grow, splitting into PSZLIST lists, trimming, single
 * replacement, colon escaping, and TAVOCheckAndRealloc. split_with turns every split into a return
 * code plus a std::vector of plain strings, so the cases compare ordinary values. Bad input is
 * expected to give -1, with ERR_BAD_PARAMETERS or ERR_BUFFER_TOO_SMALL where the test reads
 * TLIBErrGet.
 */
#include "sdk/core/str_util.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/base64.h"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

namespace {

using V = std::vector<std::string>;

struct Split {
    int rc;
    V items;
};

// f gets the list's address, so the items are read from, and the list freed through, whatever
// pointer it leaves there.
template <class F>
Split split_with(F f)
{
    PSZLIST list = PslTLIBSzListAlloc(0);
    Split out{f(&list), {}};
    for (uint32_t i = 0; i < list->nItem; ++i)
        out.items.emplace_back(TLIBSzListGet(list, i));
    TLIBSzListFree(list);
    return out;
}

TEST(StrJoin, JoinsSkippingNullsAndGrowsTheBuffer)
{
    const char *parts[] = {"a", nullptr, "bc", "", "d"};
    char *buf = nullptr;
    int size = 0;
    // Null entries are skipped, but empty strings still take a separator, which gives "a, bc, ,
    // d".
    ASSERT_EQ(TLIBStrJoin(parts, 5, ", ", &buf, &size), 0);
    EXPECT_STREQ(buf, "a, bc, , d");
    EXPECT_EQ(size, (1 + 2) + (2 + 2) + (0 + 2) + (1 + 2) + 1);  // entries with separators, terminator

    // A large enough buffer is kept (and zeroed), a small one grows.
    ASSERT_EQ(TLIBStrJoin(parts, 1, "-", &buf, &size), 0);
    EXPECT_STREQ(buf, "a");
    // The 13 bytes from the first call already fit "a", so buffer and size are kept.
    EXPECT_EQ(size, 13);
    const char *longer[] = {"0123456789", "0123456789"};
    ASSERT_EQ(TLIBStrJoin(longer, 2, "+", &buf, &size), 0);
    EXPECT_STREQ(buf, "0123456789+0123456789");
    // The text is 21 characters, yet size is 23: (10+1) + (10+1) + 1, each entry counted with a
    // separator, plus the terminator.
    EXPECT_EQ(size, 23);
    free(buf);
}

TEST(StrJoin, RefusesBadAndEmptyInput)
{
    const char *parts[] = {"a"};
    const char *nulls[] = {nullptr, nullptr};
    const char *empties[] = {"", ""};
    char fixed[8];
    char *buf = fixed;
    char *none = nullptr;
    int size = 0, good = 8;
    struct Case {
        const char *what;
        int rc;
        const char *log;
    } cases[] = {
        {"null array", TLIBStrJoin(nullptr, 1, ",", &none, &size), "Bad parameters!!"},
        {"count 0", TLIBStrJoin(parts, 0, ",", &none, &size), "Bad parameters!!"},
        {"null separator", TLIBStrJoin(parts, 1, nullptr, &none, &size), "Bad parameters!!"},
        {"null buffer ref", TLIBStrJoin(parts, 1, ",", nullptr, &good), "Bad parameters!!"},
        {"buffer with size 0", TLIBStrJoin(parts, 1, ",", &buf, &size), "Bad parameters!!"},
        {"all null", TLIBStrJoin(nulls, 2, ",", &none, &size), "The input array is empty!!"},
        {"nothing to join", TLIBStrJoin(empties, 2, "", &none, &size), "The input array is empty!!"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.rc, -1) << c.what;
        EXPECT_TRUE(tavo::test::syslog_has(LOG_ERR, c.log)) << c.what;
    }
    // No refused call may allocate into the null buffer pointer.
    EXPECT_EQ(none, nullptr);
}

TEST(StrSplit, TokSepAndPair)
{
    struct Case {
        const char *what;
        Split got;
        Split want;
    } cases[] = {
        {"sep keeps empty tokens", split_with([](PSZLIST *l) { return TLIBStrSep("a,,b", ",", l); }),
         {3, {"a", "", "b"}}},
        {"tok drops them", split_with([](PSZLIST *l) { return TLIBStrTok("a,,b", ",", l); }), {2, {"a", "b"}}},
        {"several delimiters", split_with([](PSZLIST *l) { return TLIBStrTok(",a; b,", ",; ", l); }),
         {2, {"a", "b"}}},
        {"sep of empty string", split_with([](PSZLIST *l) { return TLIBStrSep("", ",", l); }), {1, {""}}},
        {"sep at the ends", split_with([](PSZLIST *l) { return TLIBStrSep(":a:", ":", l); }), {3, {"", "a", ""}}},
        {"pair", split_with([](PSZLIST *l) { return TLIBStrSepPair("  key = \"v=1\" ", l); }),
         {0, {"key", "v=1"}}},
        {"pair with empty value", split_with([](PSZLIST *l) { return TLIBStrSepPair("#k=", l); }), {0, {"#k", ""}}},
        {"pair without =", split_with([](PSZLIST *l) { return TLIBStrSepPair(" lone ", l); }), {-1, {"lone"}}},
        {"pair with empty key", split_with([](PSZLIST *l) { return TLIBStrSepPair(" = v", l); }), {-1, {}}},
    };
    // Sep keeps empty fields and Tok drops them, each returning the item count. SepPair returns 0
    // or -1, trims spaces and strips the value's quotes; without '=' it keeps the key, and with an
    // empty key it yields no items.
    for (auto &c : cases) {
        EXPECT_EQ(c.got.rc, c.want.rc) << c.what;
        EXPECT_EQ(c.got.items, c.want.items) << c.what;
    }
    PSZLIST none = nullptr;
    // A null list pointer is refused even for valid text.
    EXPECT_EQ(TLIBStrTok("a", ",", &none), -1);
    EXPECT_EQ(TLIBStrSep(nullptr, ",", &none), -1);
}

TEST(StrSplit, TokensOfAListGrowingUnderThem)
{
    std::string text;
    // 300 tokens with a trailing comma; the final empty field is dropped, so the count is exactly
    // 300.
    for (int i = 0; i < 300; ++i)
        text += "token" + std::to_string(i) + ",";
    Split s = split_with([&](PSZLIST *l) { return TLIBStrTok(text.c_str(), ",", l); });
    ASSERT_EQ(s.rc, 300);
    EXPECT_EQ(s.items.back(), "token299");
}

TEST(StrTrimSpace, Cases)
{
    // Only spaces, tabs, CR and LF are trimmed, while \v and \f stay. Then one pair of quotes is
    // removed, but only when the text both starts and ends with one, so a lone quote is kept.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"  \"abc\" \t", "abc"}, {"\"\"", ""},         {"\"", "\""},         {"a\"b\"", "a\"b\""},
        {"\"a\"b\"", "a\"b"},     {" \r\n", ""},        {"\vx\f", "\vx\f"},   {"\" in \"", " in "},
        {"", ""},                 {"\"\"\"\"", "\"\""},
    };
    for (auto c : cases) {
        std::string in = c.in;
        char out[64];
        EXPECT_EQ(TLIBStrTrimSpace(in.data(), out), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
        // A null output trims in place; the return is the new length either way.
        EXPECT_EQ(TLIBStrTrimSpace(in.data(), nullptr), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(in.c_str(), c.out) << c.in;
    }
    char text[] = "  ab  ";
    TLIBErrSet(0);
    // An output pointing inside the input is refused.
    EXPECT_EQ(TLIBStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBStrTrimSpace(nullptr, text), -1);
}

TEST(StrReplace, FirstOccurrenceWithSizeCheckedFirst)
{
    char out[16];
    // Only the first match changes; the return is the number of replacements, 1 or 0.
    EXPECT_EQ(TLIBStrReplace(const_cast<char *>("a-b-c"), "-", "+", out, sizeof out), 1);
    EXPECT_STREQ(out, "a+b-c");
    char in_place[16] = "hello world";
    // A null output means in place: "hello there!" is 12 characters and fits in 16 bytes.
    EXPECT_EQ(TLIBStrReplace(in_place, "world", "there!", nullptr, sizeof in_place), 1);
    EXPECT_STREQ(in_place, "hello there!");
    EXPECT_EQ(TLIBStrReplace(in_place, "zz", "", nullptr, sizeof in_place), 0);
    EXPECT_STREQ(in_place, "hello there!");

    // 12 - 5 + 9 = 16 characters need 17 bytes: refused even though "world" is absent.
    TLIBErrSet(0);
    EXPECT_EQ(TLIBStrReplace(in_place, "there", "everybody", nullptr, sizeof in_place), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_STREQ(in_place, "hello there!");
    EXPECT_EQ(TLIBStrReplace(in_place, "xxxxx", "everybody", nullptr, sizeof in_place), -1);
    EXPECT_EQ(TLIBStrReplace(in_place, "o", "0", out, -1), -1);
    EXPECT_EQ(TLIBStrReplace(in_place, nullptr, "0", out, 16), -1);
}

TEST(StrColon, EncodeAndDecode)
{
    char out[32];
    // ':' becomes ";," and ';' becomes ";;", so "a:b;c" grows from 5 to 7 characters and needs 8
    // bytes; size 7 is refused.
    EXPECT_EQ(TLIBStrEncodeColon("a:b;c", out, sizeof out), 7);
    EXPECT_STREQ(out, "a;,b;;c");
    EXPECT_EQ(TLIBStrEncodeColon("a:b;c", out, 8), 7);
    TLIBErrSet(0);
    EXPECT_EQ(TLIBStrEncodeColon("a:b;c", out, 7), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);

    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"a;,b;;c", "a:b;c"}, {"a;xb", "a"}, {"ab;", "ab"}, {"plain", "plain"}, {";;;,", ";:"}};
    for (auto c : cases) {
        EXPECT_EQ(TLIBStrDecodeColon(c.in, out, sizeof out), static_cast<int>(strlen(c.out))) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // The size must cover the input and the decoded text's terminator.
    EXPECT_EQ(TLIBStrDecodeColon("a;;", out, 3), 2);
    TLIBErrSet(0);
    EXPECT_EQ(TLIBStrDecodeColon("a;;", out, 2), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
    char guarded[4] = {'x', 'x', 'x', '#'};
    // "abc" needs 4 bytes; with size 3 the call fails without writing the fourth byte, which the
    // '#' guard shows.
    EXPECT_EQ(TLIBStrDecodeColon("abc", guarded, 3), -1);
    EXPECT_EQ(guarded[3], '#');

    char same[8] = "a:b";
    TLIBErrSet(0);
    // One buffer as both input and output is refused in both directions.
    EXPECT_EQ(TLIBStrEncodeColon(same, same, 8), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(TLIBStrDecodeColon(same, same, 8), -1);
    EXPECT_EQ(TLIBStrDecodeColon(nullptr, out, 8), -1);
}

TEST(CheckAndRealloc, AllocatesGrowsAndRefuses)
{
    void *p = nullptr;
    int allocated = 0;
    // From a null pointer it allocates exactly the bytes needed, all zero.
    ASSERT_EQ(TAVOCheckAndRealloc(&p, &allocated, 16), 0);
    EXPECT_EQ(allocated, 16);
    EXPECT_EQ(memcmp(p, std::string(16, '\0').data(), 16), 0);
    memcpy(p, "keep", 5);
    void *before = p;
    // A smaller need keeps both the pointer and the size.
    ASSERT_EQ(TAVOCheckAndRealloc(&p, &allocated, 8), 0);
    EXPECT_EQ(p, before);
    EXPECT_EQ(allocated, 16);
    // Growing to 4096 keeps the old contents, so "keep" survives.
    ASSERT_EQ(TAVOCheckAndRealloc(&p, &allocated, 4096), 0);
    EXPECT_EQ(allocated, 4096);
    EXPECT_STREQ(static_cast<char *>(p), "keep");

    int zero = 0;
    struct Case {
        const char *what;
        int rc;
    } cases[] = {
        {"need 0", TAVOCheckAndRealloc(&p, &allocated, 0)},
        {"negative need", TAVOCheckAndRealloc(&p, &allocated, -1)},
        {"null allocated", TAVOCheckAndRealloc(&p, nullptr, 8)},
        {"buffer with allocated 0", TAVOCheckAndRealloc(&p, &zero, 8)},
        {"null reference", TAVOCheckAndRealloc(nullptr, &allocated, 8)},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.rc, -1) << c.what;
    // None of the refused calls changed allocated.
    EXPECT_EQ(allocated, 4096);
    free(p);

}

}  // namespace
