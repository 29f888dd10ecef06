/*
 * Checks that a backup manifest survives encode_manifest and decode_manifest unchanged, that
 * decode_manifest refuses anything short of a whole well-formed manifest and always gives a
 * reason, and that sha256_file returns the hex digest and byte count of a file.
 */
#include "updater/flash/backup_manifest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fixture.hpp"

using namespace tavo::flash;
using namespace tavo::test;

namespace {

// 64 hex characters, the length of a SHA-256 digest in hex.
const std::string kDigest(64, 'a');

BackupManifest sample()
{
    BackupManifest m;
    m.old_build = "900";
    m.new_build = "1000";
    m.layout_bytes = 2304;
    m.layout_sha256 = std::string(64, 'b');
    // The second part's name contains a space, which is why the name is written last on its line.
    m.parts = {{"zImage", 0xFFE00000, 0xA0000, 0x95000, 0xA0000, kDigest},
               {"RedBoot Config", 0xFFFE0000, 0x10000, 0x1000, 0x10000, std::string(64, 'c')}};
    return m;
}

TEST(BackupManifestTest, ReadsBackWhatItWrites)
{
    // Pins the exact text: the header, hex fields padded to eight digits, the fourth number in
    // decimal (0xA0000 is 655360 and 0x10000 is 65536), the digest, then the name.
    const std::string text = encode_manifest(sample());
    EXPECT_EQ(text, "flash-backup 1\nbuilds 900 1000\nlayout 2304 " + std::string(64, 'b') +
                        "\npart 0xFFE00000 0x000A0000 0x00095000 655360 " + kDigest +
                        " zImage\npart 0xFFFE0000 0x00010000 0x00001000 65536 " + std::string(64, 'c') +
                        " RedBoot Config\n");
    BackupManifest back;
    std::string why;
    ASSERT_TRUE(decode_manifest(text, back, why)) << why;
    EXPECT_EQ(back, sample());
}

TEST(BackupManifestTest, RefusesWhatIsNotAWholeManifest)
{
    const std::string good = encode_manifest(sample());
    const std::string part = "part 0xFFE00000 0x000A0000 0x00095000 655360 " + kDigest + " zImage\n";
    struct Case {
        const char *what;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another header", "flash-backup 2\n" + good.substr(good.find('\n') + 1)},
        {"last line cut", good.substr(0, good.size() - 1)},
        {"no partition", good.substr(0, good.find("part "))},
        {"no layout", "flash-backup 1\nbuilds 900 1000\n" + part},
        {"name given twice", good + part},
        {"digest too short", "flash-backup 1\nbuilds 900 1000\nlayout 2304 " + std::string(64, 'b') +
                                 "\npart 0xFFE00000 0x000A0000 0x00095000 655360 abc zImage\n"},
        {"extent not hex", "flash-backup 1\nbuilds 900 1000\nlayout 2304 " + std::string(64, 'b') +
                               "\npart FFE00000 0x000A0000 0x00095000 655360 " + kDigest + " zImage\n"},
        {"no name", "flash-backup 1\nbuilds 900 1000\nlayout 2304 " + std::string(64, 'b') +
                        "\npart 0xFFE00000 0x000A0000 0x00095000 655360 " + kDigest + "\n"},
        {"unknown line", good + "note x\n"},
    };
    // Every case must fail and also fill in why.
    for (const Case &c : cases) {
        BackupManifest m;
        std::string why;
        EXPECT_FALSE(decode_manifest(c.text, m, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

TEST(BackupManifestTest, DigestIsTheFilesSha256)
{
    const std::string path = rooted("/abc");
    write_file(path, "abc");
    std::string hex;
    uint64_t bytes = 0;
    ASSERT_TRUE(sha256_file(path, hex, bytes));
    // The published test vector of "abc".
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bytes, 3u);
    // A file that does not exist returns false.
    EXPECT_FALSE(sha256_file(rooted("/missing"), hex, bytes));
}

}  // namespace
