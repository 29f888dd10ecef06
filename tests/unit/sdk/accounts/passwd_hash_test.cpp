/*
 * Checks the SMB LM and NT password hashes, MD5 crypt and the reversible byte scramble against
 * known answers, the system crypt library and MD4 over hand-built UTF-16LE. The LM hash depends on
 * the code page in /etc/tavoinfo.conf, so each LM test writes that file first through
 * set_codepage. keep_image stores outputs that a build for the appliance's processor must
 * reproduce byte for byte.
 */
#include "sdk/accounts/passwd_hash.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <nettle/md4.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk/accounts/passwd_hash.hpp"
#include "sdk/core/tlib_err.h"
#include "tests/support/fixture.hpp"

using namespace tavo::test;

namespace {

void set_codepage(const char *value)
{
    // Rewrites the whole file with only the codepage line, replacing any earlier setting.
    write_file(rooted("/etc/tavoinfo.conf"), std::string("codepage=\"") + value + "\"\n");
}

std::string lm(const std::string &password)
{
    // Returns "<failed>" instead of hex, so a failure never equals a real hash.
    unsigned char out[16];
    if (TLIBEncodingSmbLMHash(password.c_str(), out, sizeof out) != 0)
        return "<failed>";
    return tavo::hash::hex_upper(out, sizeof out);
}

std::string nt(const std::string &password)
{
    unsigned char out[16];
    if (TLIBEncodingSmbMD4Hash(password.c_str(), out, sizeof out) != 0)
        return "<failed>";
    return tavo::hash::hex_upper(out, sizeof out);
}

// MD4 of UTF-16LE code units, written out by hand.
std::string md4_units(const std::vector<uint16_t> &units)
{
    // Each unit is stored low byte first, so 0x20AC becomes AC 20.
    std::vector<uint8_t> le;
    for (uint16_t u : units) {
        le.push_back(static_cast<uint8_t>(u & 0xFF));
        le.push_back(static_cast<uint8_t>(u >> 8));
    }
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, le.size(), le.data());
    unsigned char out[16];
    md4_digest(&ctx, sizeof out, out);
    return tavo::hash::hex_upper(out, sizeof out);
}

TEST(LmHash, KnownAnswers)
{
    set_codepage("enu");
    EXPECT_EQ(lm(""), "AAD3B435B51404EEAAD3B435B51404EE");  // the weak all-zero DES key
    EXPECT_EQ(lm("password"), "E5991052A854EFB93B16FA52F622F879");
    EXPECT_EQ(lm("PassWord"), lm("password"));  // letter case does not count
    // An 18-character password hashes like its first 14 characters, while 13 characters give a
    // different hash.
    EXPECT_EQ(lm("passwordpassword99"), lm("passwordpasswo"));  // only 14 bytes count
    EXPECT_NE(lm("passwordpasswo"), lm("passwordpassw"));
    set_codepage("utf8");
    EXPECT_EQ(lm("password"), "E5991052A854EFB93B16FA52F622F879");
}

TEST(LmHash, NeedsACodePageAndRoom)
{
    unsigned char out[16];
    // An unknown code page fails. A 15-byte buffer is one short of the 16-byte hash.
    set_codepage("xyz");
    EXPECT_EQ(TLIBEncodingSmbLMHash("password", out, sizeof out), -1);
    set_codepage("enu");
    EXPECT_EQ(TLIBEncodingSmbLMHash("password", out, 15), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(TLIBEncodingSmbLMHash(nullptr, out, 16), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST(NtHash, KnownAnswersAndUnicode)
{
    EXPECT_EQ(nt(""), "31D6CFE0D16AE931B73C59D7E0C089C0");
    EXPECT_EQ(nt("password"), "88710D362516B0F75D6E48043025A8D9");
    EXPECT_NE(nt("Password"), nt("password"));  // case counts
    // The two bytes C3 A9 decode to the single unit 0xE9, the same unit a code point below 0x10000
    // always takes.
    EXPECT_EQ(nt("caf\xC3\xA9"), md4_units({'c', 'a', 'f', 0xE9}));  // two bytes, one unit
    EXPECT_EQ(nt("\xE2\x82\xAC"), md4_units({0x20AC}));            // three bytes
    EXPECT_EQ(nt("a\xF0\x9F\x98\x80"), md4_units({'a', 0xD83D, 0xDE00}));  // four bytes: a surrogate pair
    // At most 127 units, and never half of a pair.
    EXPECT_EQ(nt(std::string(130, 'x')), md4_units(std::vector<uint16_t>(127, 'x')));
    std::vector<uint16_t> units(126, 'x');
    EXPECT_EQ(nt(std::string(126, 'x') + "\xF0\x9F\x98\x80"), md4_units(units));

    // Code-page and UTF-16 conversions give the same hashes on the appliance's processor.
    set_codepage("fre");
    ASSERT_NE(lm("caf\xC3\xA9"), "<failed>");
    keep_image("smb_hashes.txt", lm("caf\xC3\xA9") + "\n" + nt("caf\xC3\xA9") + "\n" +
                                     nt("a\xF0\x9F\x98\x80") + "\n");
}

TEST(NtHash, TextThatIsNotUtf8FailsWithoutLoggingIt)
{
    // The 0xFF byte is not valid UTF-8. The syslog is cleared first so any line carrying the
    // password text would be caught.
    clear_syslog();
    unsigned char out[16];
    EXPECT_EQ(TLIBEncodingSmbMD4Hash("secret\xFFtail", out, sizeof out), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_UNKNOWN);
    for (const LogLine &l : captured_syslog())
        EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
    EXPECT_EQ(TLIBEncodingSmbMD4Hash("x", out, 15), -1);
    EXPECT_EQ(TLIBErrGet(), ERR_BUFFER_TOO_SMALL);
}

TEST(Md5Crypt, MatchesTheCryptLibraryAndUsesFreshSalts)
{
    std::string hash;
    // Hashing with the same salt must agree with crypt_r, and the full stored hash used as the
    // setting gives itself back.
    ASSERT_TRUE(tavo::hash::md5_crypt("password", "$1$saltsalt", hash));
    EXPECT_EQ(hash, "$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/");
    // A stored hash serves as its own setting.
    std::string again;
    ASSERT_TRUE(tavo::hash::md5_crypt("password", hash, again));
    EXPECT_EQ(again, hash);
    auto data = std::make_unique<crypt_data>();
    EXPECT_EQ(hash, crypt_r("password", "$1$saltsalt$", data.get()));

    std::string a, b;
    ASSERT_TRUE(tavo::hash::new_md5_salt(a));
    ASSERT_TRUE(tavo::hash::new_md5_salt(b));
    EXPECT_NE(a, b);
    // A salt is "$1$" plus 8 characters from the crypt alphabet, 11 in all, and two calls differ.
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a.substr(0, 3), "$1$");
    EXPECT_EQ(a.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 3),
              std::string::npos);
}

TEST(Md5Crypt, RecognisesStoredHashes)
{
    struct Case {
        const char *text;
        int md5;
    } cases[] = {
        {"$1$saltsalt$qjXMvbEw8oaL.CzflDtaK/", 1},
        {"$1$123456789012", 0},  // 12 characters after the prefix
        {"$1$1234567890123", 1},
        {"x$1$1234567890123", 1},
        {"password", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TAVOUserIsPasswdMD5Encrypt(c.text), c.md5) << c.text;
    EXPECT_EQ(TAVOUserIsPasswdMD5Encrypt(nullptr), 0);
    EXPECT_EQ(TLIBErrGet(), ERR_BAD_PARAMETERS);
}

TEST(StrCrypt, ScrambleIsItsOwnInverse)
{
    // Long enough for the wrap counter to move; every byte value.
    std::vector<unsigned char> in(700);
    // Since 7 is odd, i*7 runs through all 256 byte values once in every 256 bytes.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> once(in.size()), twice(in.size());
    ASSERT_TRUE(tavo::hash::scramble(in.data(), in.size(), once.data()));
    ASSERT_TRUE(tavo::hash::scramble(once.data(), once.size(), twice.data()));
    EXPECT_EQ(twice, in);
    EXPECT_NE(once, in);
    keep_image("scramble_700.bin", std::string(once.begin(), once.end()));
    // A reflector without a fixed point never maps a byte to itself.
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_NE(once[i], in[i]) << i;
}

TEST(StrCrypt, OutputNeedsRoomForTheTerminator)
{
    char out[9];
    memset(out, 'z', sizeof out);
    // The output must hold the text plus a terminator: 8 bytes are refused for 8 characters, and 9
    // succeed with out[8] set to NUL.
    EXPECT_EQ(TAVOStrCrypt("12345678", out, 8), -1);
    ASSERT_EQ(TAVOStrCrypt("12345678", out, 9), 0);
    EXPECT_EQ(out[8], '\0');
    unsigned char expect[8];
    ASSERT_TRUE(tavo::hash::scramble(reinterpret_cast<const unsigned char *>("12345678"), 8, expect));
    EXPECT_EQ(memcmp(out, expect, 8), 0);
    EXPECT_EQ(TAVOStrCrypt(nullptr, out, 9), -1);
}

}  // namespace
