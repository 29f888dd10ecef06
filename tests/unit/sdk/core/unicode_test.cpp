/*
 * Exercises the UTF-8 and UTF-16 case, compare and count helpers and the code-page layer. Each
 * call is checked for its return value and for the error code it leaves through TLIBErrGet. Most
 * checks reset that code with TLIBErrSet(0) first, so a later ERR_BAD_PARAMETERS or ERR_UNKNOWN
 * can only come from the call under test. Code-page setting values map to converter indexes, the
 * settings file under the test root supplies the configured value, and TLIBUnicodeStrUTF8ToCP
 * converts UTF-8 into the code page at an index. The five malformed strings are shared by every
 * text check.
 */
#include "sdk/core/unicode.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

// "strasse" written with a sharp s: six characters, seven bytes.
const char kStrasse[] = "stra\xc3\x9f" "e";

// Not valid UTF-8: a stray continuation byte, a truncated sequence, an overlong '/',
// an encoded surrogate, a code point past U+10FFFF.
const char *const kInvalidUtf8[] = {"ab\x80", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80",
                                    "\xf4\x90\x80\x80"};

// The fit rule, as these cases show it: the return is always the byte length the upper-cased text
// needs, without its terminator. Size 0 leaves the buffer alone. A positive size that cannot also
// hold the terminator stores an empty string, and a large enough size stores the text. For the
// sharp-s word 7 bytes are needed, so size 7 gives "" and size 8 gives "STRASSE".
TEST(UnicodeUpper, FullMappingAndTheFitRule)
{
    struct Case {
        const char *src;
        // Capacity passed for buf, in bytes; no case exceeds 16, the size of buf, so no call is
        // allowed to write past it.
        int size;
        int result;
        const char *stored;  // nullptr: the buffer must be left alone
    } cases[] = {
        {kStrasse, 0, 7, nullptr},
        {kStrasse, 7, 7, ""},
        {kStrasse, 8, 7, "STRASSE"},
        {"", 4, 0, ""},
        {"admin", 6, 5, "ADMIN"},
        {"istanbul", 16, 8, "ISTANBUL"},                         // root locale: no dotted I
        {"\xef\xac\x83", 16, 3, "FFI"},                           // ligature ffi
        {"\xd0\xbf\xd1\x80\xd0\xb8", 16, 6, "\xd0\x9f\xd0\xa0\xd0\x98"},  // Cyrillic
        {"\xce\x90", 16, 6, "\xce\x99\xcc\x88\xcc\x81"},          // one letter becomes three
    };
    for (const Case &c : cases) {
        char buf[16];
        // Filling with 'x' makes an untouched buffer visible through buf[0], since no stored
        // result starts with 'x'.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(TLIBUnicodeUTF8StrUpper(c.src, buf, c.size), c.result) << c.src;
        if (c.stored)
            EXPECT_STREQ(buf, c.stored) << c.src;
        else
            EXPECT_EQ(buf[0], 'x') << c.src;
    }
    // A null buffer is accepted with size 0, so the needed length can be learnt without any
    // buffer, whereas a null buffer with size 1 is a bad parameter.
    EXPECT_EQ(TLIBUnicodeUTF8StrUpper(kStrasse, nullptr, 0), 7);
}

TEST(UnicodeUpper, BadArgumentsAndBadText)
{
    // Holds "keep" so the malformed-text loop can show that a failed conversion writes nothing.
    char buf[16] = "keep";
    struct Case {
        const char *src;
        char *dst;
        int size;
    } bad[] = {{nullptr, buf, 16}, {"a", buf, -1}, {"a", nullptr, 1}};
    for (const Case &c : bad) {
        TLIBErrSet(0);
        // A null source, a negative size and a null buffer with a nonzero size each fail with -1
        // and ERR_BAD_PARAMETERS.
        EXPECT_EQ(TLIBUnicodeUTF8StrUpper(c.src, c.dst, c.size), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    for (const char *text : kInvalidUtf8) {
        TLIBErrSet(0);
        EXPECT_EQ(TLIBUnicodeUTF8StrUpper(text, buf, sizeof buf), -1) << text;
        // Malformed UTF-8 is told apart from bad arguments by ERR_UNKNOWN, and the buffer still
        // reads "keep" even though 16 bytes were offered.
        EXPECT_EQ(TLIBErrGet(), ERR_UNKNOWN);
        EXPECT_STREQ(buf, "keep");
    }
}

TEST(UnicodeUpper, Utf16BufferGrowsToTheExactSize)
{
    const UChar src[] = u"stra\u00dfe";
    auto *buf = static_cast<UChar *>(malloc(2 * sizeof(UChar)));
    ASSERT_NE(buf, nullptr);
    // Size counts UChars: a 2-unit buffer cannot hold 7 units plus a terminator, so the call puts
    // a larger block in *buf and returns 7, and the test reads the result through the updated buf.
    EXPECT_EQ(TLIBUnicodeUTF16StrUpper(src, &buf, 2), 7);
    EXPECT_EQ(std::u16string(buf), u"STRASSE");
    // A buffer that is large enough is used as it is.
    UChar *const same = buf;
    // With room for 8 units, "ABC" and its terminator fit, so the pointer is kept.
    EXPECT_EQ(TLIBUnicodeUTF16StrUpper(u"abc", &buf, 8), 3);
    EXPECT_EQ(buf, same);
    EXPECT_EQ(std::u16string(buf), u"ABC");

    // One reset covers all three calls, so the final check sees the code left by the last failing
    // call; size 0 is rejected here, while the UTF-8 variant accepts size 0 with a null buffer.
    TLIBErrSet(0);
    EXPECT_EQ(TLIBUnicodeUTF16StrUpper(nullptr, &buf, 8), -1);
    EXPECT_EQ(TLIBUnicodeUTF16StrUpper(src, nullptr, 8), -1);
    EXPECT_EQ(TLIBUnicodeUTF16StrUpper(src, &buf, 0), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    // buf may have been replaced by the function, so the current pointer is the one freed, with
    // free to match the malloc above.
    free(buf);
}

TEST(UnicodeCaseCmp, IgnoresCaseAndFollowsCollationOrder)
{
    struct Case {
        const char *a;
        const char *b;
        int result;
    } cases[] = {
        {"admin", "ADMIN", 0},
        {kStrasse, "STRASSE", 0},
        {"a", "B", -1},
        {"B", "a", 1},
        {"\xc3\xa9", "F", -1},           // e acute sorts with e, before F (bytes would say after)
        {"Zebra", "\xc3\xa4pfel", 1},    // a umlaut sorts with a
        {"", "a", -1},
    };
    // Results are compared exactly, so real comparisons return -1, 0 or 1; the sharp-s word equals
    // "STRASSE", so one character can match two.
    for (const Case &c : cases)
        EXPECT_EQ(TLIBUnicodeUTF8StrCaseCmp(c.a, c.b), c.result) << c.a << " / " << c.b;

    TLIBErrSet(0);
    // -2 marks failure, outside the -1..1 range of real comparisons.
    EXPECT_EQ(TLIBUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(TLIBUnicodeUTF8StrCaseCmp("a", nullptr), -2);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    for (const char *text : kInvalidUtf8) {
        TLIBErrSet(0);
        // Malformed text in the second argument fails with ERR_UNKNOWN, as in the upper-case
        // helper.
        EXPECT_EQ(TLIBUnicodeUTF8StrCaseCmp("a", text), -2) << text;
        EXPECT_EQ(TLIBErrGet(), ERR_UNKNOWN);
    }
}

TEST(UnicodeCountChar, CountsCodePoints)
{
    struct Case {
        const char *text;
        int count;
    } cases[] = {
        {"", 0}, {"abc", 3}, {kStrasse, 6}, {"\xe6\x97\xa5\xe6\x9c\xac", 2},
        {"\xf0\x9f\x98\x80", 1},  // outside the BMP: one surrogate pair
    };
    // Counts code points, not bytes or UTF-16 units: the sharp-s word has 7 bytes but 6
    // characters, and the four-byte character counts once though UTF-16 needs two units for it.
    for (const Case &c : cases)
        EXPECT_EQ(TLIBUnicodeUTF8StrCountChar(c.text), c.count) << c.text;

    TLIBErrSet(0);
    EXPECT_EQ(TLIBUnicodeUTF8StrCountChar(nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    for (const char *text : kInvalidUtf8) {
        TLIBErrSet(0);
        EXPECT_EQ(TLIBUnicodeUTF8StrCountChar(text), -1) << text;
        EXPECT_EQ(TLIBErrGet(), ERR_UNKNOWN);
    }
}

TEST(UnicodeCodepage, SettingValuesSelectConverters)
{
    struct Case {
        int kind;
        const char *value;
        int index;
    } cases[] = {
        {TLIB_CODEPAGE_WIN, "ENU", 15},   {TLIB_CODEPAGE_DOS, "enu", 2},
        {TLIB_CODEPAGE_WIN, "enu", 15},   {TLIB_CODEPAGE_DOS, "ENU", 2},
        {TLIB_CODEPAGE_DOS, "Ger", 4},    {TLIB_CODEPAGE_MAC, "fre", 31},
        {TLIB_CODEPAGE_DOS, "rus", 8},    {TLIB_CODEPAGE_WIN, "rus", 14},
        {TLIB_CODEPAGE_DOS, "csy", 5},    {TLIB_CODEPAGE_MAC, "trk", 33},
        {TLIB_CODEPAGE_MEDIA, "jpn", 9},  {TLIB_CODEPAGE_MAC, "cht", 28},
        {TLIB_CODEPAGE_WIN, "utf8", 0},   {TLIB_CODEPAGE_MAC, "UTF8", 0},
    };
    // Values match without regard to case, and one value maps to a different index per kind: "enu"
    // gives 15 for the Windows kind and 2 for the DOS kind, while "utf8" gives 0 for every kind
    // tried.
    for (const Case &c : cases)
        EXPECT_EQ(TLIBUnicodeCodepageValueParse(c.kind, c.value), c.index)
            << c.kind << " " << c.value;

    // An unknown value is no error of the caller's.
    for (const char *value : {"", "en", "enus", "utf-8"}) {
        // Presetting ERR_DB_END and finding it unchanged shows that an unknown value returns -1
        // without setting any error code.
        TLIBErrSet(ERR_DB_END);
        EXPECT_EQ(TLIBUnicodeCodepageValueParse(TLIB_CODEPAGE_WIN, value), -1) << value;
        EXPECT_EQ(TLIBErrGet(), ERR_DB_END);
    }
    for (int kind : {0, 5, -1}) {
        TLIBErrSet(0);
        // Kinds 0, 5 and -1 are rejected as the caller's error, unlike unknown values.
        EXPECT_EQ(TLIBUnicodeCodepageValueParse(kind, "enu"), -1);
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    TLIBErrSet(0);
    EXPECT_EQ(TLIBUnicodeCodepageValueParse(TLIB_CODEPAGE_WIN, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST(UnicodeCodepage, BadKindIsLogged)
{
    // Emptying the captured log first means the message found can only come from this call; the
    // bad kind is logged with its number.
    clear_syslog();
    TLIBUnicodeCodepageValueParse(7, "enu");
    EXPECT_TRUE(syslog_has(LOG_ERR, "Bad parameter (7)."));
}

TEST(UnicodeCodepage, ConfiguredCodepageIsReadFromTheSettingsFile)
{
    // rooted places the file under the test's system root, where TAVOConfCodePageGet reads it.
    const std::string conf = rooted("/etc/tavoinfo.conf");
    write_file(conf, "codepage=\"ENU\"\ncodepage_mediaservice=\"jpn\"\n");
    int index = -1;
    // The Windows and DOS kinds both read the codepage key, so the same "ENU" yields 15 and then
    // 2, while the media kind reads codepage_mediaservice.
    EXPECT_EQ(TAVOConfCodePageGet(TLIB_CODEPAGE_WIN, &index), 0);
    EXPECT_EQ(index, 15);
    EXPECT_EQ(TAVOConfCodePageGet(TLIB_CODEPAGE_DOS, &index), 0);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(TAVOConfCodePageGet(TLIB_CODEPAGE_MEDIA, &index), 0);
    EXPECT_EQ(index, 9);

    // Each of these leaves the index alone.
    for (const char *content : {"other=\"enu\"\n", "codepage=\"abcdefgh\"\n", "codepage=\"xyz\"\n",
                                "codepage=\n"}) {
        write_file(conf, content);
        index = 77;
        // A missing key, an over-long value, an unknown value and an empty value each return -1
        // and keep index at its preset 77.
        EXPECT_EQ(TAVOConfCodePageGet(TLIB_CODEPAGE_WIN, &index), -1) << content;
        EXPECT_EQ(index, 77);
    }
    remove_tree(conf);
    // With the file gone the call still returns -1; no error code is checked for this case.
    EXPECT_EQ(TAVOConfCodePageGet(TLIB_CODEPAGE_WIN, &index), -1);
    TLIBErrSet(0);
    EXPECT_EQ(TAVOConfCodePageGet(TLIB_CODEPAGE_WIN, nullptr), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST(UnicodeCodepage, Utf8SettingMakesThePasswordAPlainCopy)
{
    write_file(rooted("/etc/tavoinfo.conf"), "codepage=\"utf8\"\n");
    int index = -1;
    ASSERT_EQ(TAVOConfCodePageGet(TLIB_CODEPAGE_WIN, &index), 0);
    const char pw[] = "Gr\xc3\xbc\xc3\x9f" "e!";
    char out[32];
    // Index 0 copies the bytes unchanged: 8 is the byte length of pw without its terminator.
    EXPECT_EQ(TLIBUnicodeStrUTF8ToCP(index, pw, out, sizeof out), 8);
    EXPECT_STREQ(out, pw);
}

TEST(UnicodeToCodepage, ConvertsIntoEachFamilyOfCodePages)
{
    struct Case {
        int index;
        const char *src;
        std::string expected;
    } cases[] = {
        {0, "M\xc3\xbcller", "M\xc3\xbcller"},
        {2, "\xc3\xa9", "\x82"},                 // DOS 437
        {3, "\xce\xa9", "\x97"},                 // DOS 737
        {4, "M\xc3\xbcller", "M\x81ller"},       // DOS 850
        {5, "\xc5\x82", "\x88"},                 // DOS 852
        {6, "\xc5\x9e", "\x9e"},                 // DOS 857
        {7, "\xc3\xb0", "\x8c"},                 // DOS 861
        {8, "\xd0\x9f", "\x8f"},                 // DOS 866
        {9, "\xe6\x97\xa5\xe6\x9c\xac", "\x93\xfa\x96\x7b"},  // Shift-JIS
        {10, "\xe4\xb8\xad", "\xd6\xd0"},        // GBK
        {11, "\xed\x95\x9c", "\xc7\xd1"},        // Korean
        {12, "\xe4\xb8\xad", "\xa4\xa4"},        // Big5
        {13, "\xc5\x82", "\xb3"},                // Windows 1250
        {14, "\xd0\x9f\xd1\x80", "\xcf\xf0"},    // Windows 1251
        {15, "M\xc3\xbcller \xe2\x82\xac", "M\xfcller \x80"},  // Windows 1252
        {16, "\xce\xa9", "\xd9"},                // Windows 1253
        {17, "\xc5\x9e", "\xde"},                // Windows 1254
        {18, "\xc3\xa9", "\x8e"},                // Mac Roman
        {19, "\xce\xa9", "\xbf"},                // Mac Greek
        {22, "\xc5\x9e", "\xde"},                // Mac Turkish
        {24, "\xd0\x9f", "\x8f"},                // Mac Cyrillic
        {2, "\xe6\x97\xa5", "\x7f"},             // not in the code page: the IBM substitute
        {15, "", ""},
    };
    for (const Case &c : cases) {
        char out[16];
        memset(out, 'x', sizeof out);
        // The return counts bytes in the target code page: the Windows 1252 case takes 11 source
        // bytes and yields 8. The 'x' fill lets the out[size] check prove that a terminator was
        // written right after the result.
        int n = TLIBUnicodeStrUTF8ToCP(c.index, c.src, out, sizeof out);
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.index;
        // Clamping n keeps a -1 from reaching the std::string length, so a failed call shows up as
        // a plain mismatch.
        EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.expected) << c.index;
        EXPECT_EQ(out[c.expected.size()], '\0') << c.index;
    }

    // UTF-16 carries a byte-order mark in the host's order.
    char out[8];
    // Index 1 produces UTF-16: one character takes 2 bytes plus a 2-byte mark, hence 4, and either
    // byte order is accepted.
    ASSERT_EQ(TLIBUnicodeStrUTF8ToCP(1, "A", out, sizeof out), 4);
    const std::string u16(out, 4);
    EXPECT_TRUE(u16 == std::string("\xff\xfe" "A\0", 4) || u16 == std::string("\xfe\xff\0A", 4));
}

TEST(UnicodeToCodepage, FitRuleAndFailures)
{
    for (int index : {0, 15}) {
        char out[8];
        memset(out, 'x', sizeof out);
        // The plain copy (0) and a converted page (15) follow the upper-case helper's fit rule:
        // null with size 0 gives the length, 3 bytes store an empty string, and 4 bytes hold
        // "abc".
        EXPECT_EQ(TLIBUnicodeStrUTF8ToCP(index, "abc", nullptr, 0), 3);
        EXPECT_EQ(TLIBUnicodeStrUTF8ToCP(index, "abc", out, 3), 3);
        EXPECT_STREQ(out, "");
        EXPECT_EQ(TLIBUnicodeStrUTF8ToCP(index, "abc", out, 4), 3);
        EXPECT_STREQ(out, "abc");
    }

    // The Macintosh CJK code pages have no ICU converter.
    for (int index = 25; index <= 28; ++index) {
        TLIBErrSet(0);
        char out[8] = "keep";
        // Indexes 25 to 28 fail with ERR_OPEN_FAILED and leave out untouched, unlike out-of-range
        // indexes, which are bad parameters.
        EXPECT_EQ(TLIBUnicodeStrUTF8ToCP(index, "abc", out, sizeof out), -1) << index;
        EXPECT_EQ(TLIBErrGet(), ERR_OPEN_FAILED);
        EXPECT_STREQ(out, "keep");
    }

    char out[8];
    struct Bad {
        int index;
        const char *src;
        char *dst;
        int size;
    } bad[] = {{34, "a", out, 8}, {-1, "a", out, 8}, {1000, "a", out, 8}, {15, nullptr, out, 8},
               {15, "a", out, -1}, {15, "a", nullptr, 8}, {0, "a", nullptr, 8}};
    for (const Bad &b : bad) {
        TLIBErrSet(0);
        // 34 is rejected while 33 is a valid parse result, and a null output with size 8 is
        // refused even for the plain-copy index 0.
        EXPECT_EQ(TLIBUnicodeStrUTF8ToCP(b.index, b.src, b.dst, b.size), -1) << b.index;
        EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
    }
    for (const char *text : kInvalidUtf8) {
        TLIBErrSet(0);
        EXPECT_EQ(TLIBUnicodeStrUTF8ToCP(15, text, out, sizeof out), -1) << text;
        EXPECT_EQ(TLIBErrGet(), ERR_UNKNOWN);
    }
}

}  // namespace
