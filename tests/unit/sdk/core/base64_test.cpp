/*
 * Checks the one-line base64 encoder and the decoder against known vectors and edge cases.
 * SzBase64EncodeOneLine returns its text from a static buffer, stops where a group of three would
 * begin with a zero byte, and refuses input whose encoding would not fit. TLIBBase64Decode returns
 * 1 for fully valid text and 0 otherwise, keeps the bytes completed before a stop, and writes no
 * more bytes than the size it is given.
 */
#include "sdk/core/base64.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

namespace {

TEST(Base64Encode, PublishedVectors)
{
    // RFC 4648 section 10.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (auto c : cases)
        EXPECT_STREQ(SzBase64EncodeOneLine(c.in, static_cast<int>(strlen(c.in))), c.out) << c.in;
}

TEST(Base64Encode, StoppingRules)
{
    struct Case {
        const char *what;
        std::string in;
        int max_len;
        const char *out;
    } cases[] = {
        {"terminator counted", "ab", 3, "YWIA"},
        {"string length", "ab", 2, "YWI="},
        {"length a multiple of three", "abc", 4, "YWJj"},  // the group at the terminator ends it
        {"zero inside a group", std::string("a\0b", 3) + "d", 4, "YQBiZA=="},
        {"zero starting a group", std::string("abc\0ef", 6), 6, "YWJj"},
        {"negative length", "abc", -1, ""},
    };
    // Encoding covers up to max_len bytes but stops where a group of three would begin with a zero
    // byte, while a zero inside a group is encoded. So "abc\0ef" stops after "abc", and "a\0bd"
    // encodes all four bytes.
    for (auto &c : cases)
        EXPECT_STREQ(SzBase64EncodeOneLine(c.in.data(), c.max_len), c.out) << c.what;
}

TEST(Base64Encode, RefusesWhatTheStaticBufferCannotHold)
{
    const std::string fits(BASE64_MAX_INPUT, 'a');
    const char *out = SzBase64EncodeOneLine(fits.data(), static_cast<int>(fits.size()));
    ASSERT_NE(out, nullptr);
    // 1533 input bytes make 511 groups of four characters, 2044 in all.
    EXPECT_EQ(strlen(out), 2044u);

    const std::string too_long(BASE64_MAX_INPUT + 1, 'a');
    // The error is cleared first so that the check below sees only what this call set.
    TLIBErrSet(0);
    EXPECT_EQ(SzBase64EncodeOneLine(too_long.data(), static_cast<int>(too_long.size())), nullptr);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_TRUE(tavo::test::syslog_has(LOG_ERR, "1534 bytes do not fit the base64 buffer (at most 1533)"));
    // What matters is the encoded length: a long input ended early by a 0 byte fits.
    std::string stops = too_long;
    // The zero byte starts the second group, so only "aaa" is encoded.
    stops[3] = '\0';
    EXPECT_STREQ(SzBase64EncodeOneLine(stops.data(), static_cast<int>(stops.size())), "YWFh");
    EXPECT_EQ(SzBase64EncodeOneLine(nullptr, 3), nullptr);
}

TEST(Base64Decode, Rules)
{
    struct Case {
        const char *what;
        std::string text;
        int rc;
        std::string out;
    } cases[] = {
        {"full groups", "Zm9vYmFy", 1, "foobar"},
        {"one fill", "Zm9vYmE=", 1, "fooba"},
        {"two fills", "Zm9vYg==", 1, "foob"},
        {"empty", "", 1, ""},
        {"partial group of three", "Zm9", 0, "fo"},
        {"partial group of two", "Zm9vYg", 0, "foob"},
        {"one character left", "Zm9vY", 0, "foo"},
        // A stop keeps the bytes whose bits were all read before it.
        {"fill too early", "Zg==Zm8=", 0, "f"},
        {"fill in the middle of the last group", "Zm9vY=Fy", 0, "foo"},
        {"data after fill", "Zm9vYg=A", 0, "foob"},
        {"outside the alphabet", "Zm9v*mFy", 0, "foo"},
        {"line break", "Zm9v\nYmFy", 0, "foo"},
        {"zero bytes", "AAA=", 1, std::string(2, '\0')},
    };
    // size goes in as the room in out and comes back as the bytes kept. In "Zm9vY" the lone Y
    // gives only six bits, so no fourth byte is kept.
    for (auto &c : cases) {
        unsigned char out[16];
        int size = sizeof out;
        EXPECT_EQ(TLIBBase64Decode(c.text.data(), static_cast<int>(c.text.size()), out, &size), c.rc) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), c.out) << c.what;
    }
}

TEST(Base64Decode, DropsWhatTheOutputCannotHold)
{
    unsigned char out[8] = {};
    out[4] = 0x5A;
    int size = 4;
    // Four bytes fit and the rest are dropped; the call still returns 1, and out[4] keeps its
    // marker.
    EXPECT_EQ(TLIBBase64Decode("Zm9vYmFy", 8, out, &size), 1);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 4), "foob");
    EXPECT_EQ(out[4], 0x5A);

    size = 8;
    // A null text, a negative length or a null size returns 0.
    EXPECT_EQ(TLIBBase64Decode(nullptr, 8, out, &size), 0);
    EXPECT_EQ(TLIBBase64Decode("Zm9v", -4, out, &size), 0);
    EXPECT_EQ(TLIBBase64Decode("Zm9v", 4, out, nullptr), 0);
}

TEST(Base64, RoundTripOfEveryByteValue)
{
    std::vector<unsigned char> all;
    // Zero is left out because a zero byte starting a group would end the encoding; the 255 bytes
    // make 85 full groups.
    for (int i = 1; i < 256; ++i)
        all.push_back(static_cast<unsigned char>(i));
    const std::string text = SzBase64EncodeOneLine(all.data(), static_cast<int>(all.size()));
    std::vector<unsigned char> back(300);
    int size = static_cast<int>(back.size());
    EXPECT_EQ(TLIBBase64Decode(text.data(), static_cast<int>(text.size()), back.data(), &size), 1);
    back.resize(size);
    EXPECT_EQ(back, all);
}

}  // namespace
