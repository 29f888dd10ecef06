// The text forms of a signed package and its signatures: the manifest reader on good
// and hostile manifests, the signature and key readers, Ed25519 against the RFC 8032
// test vectors, and the forms as openssl reads and writes them.
#include "updater/package_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fixture.hpp"
#include "updater/package_crypto.hpp"

using namespace tavo::test;
namespace pkg = tavo::package;

namespace {

const std::string kHeader = "tavo-package-manifest 1\n";
const std::string kDigestA = std::string(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

template <size_t N>
std::array<uint8_t, N> bytes_of(const std::string &h)
{
    const std::vector<uint8_t> v = unhex(h);
    std::array<uint8_t, N> out{};
    EXPECT_EQ(v.size(), N) << h;
    std::copy(v.begin(), v.begin() + std::min(v.size(), N), out.begin());
    return out;
}

std::string text_of(const std::string &h)
{
    const std::vector<uint8_t> v = unhex(h);
    return std::string(v.begin(), v.end());
}

TEST(PackageManifestTest, ReadsWhatItWritesNamesWithBlanksIncluded)
{
    const std::string text = kHeader + kDigestA + " 620000 zImage\n" + kDigestB + " 0 RedBoot Config\n";
    std::vector<pkg::Entry> entries;
    std::string error;
    ASSERT_TRUE(pkg::parse_manifest(text, entries, error)) << error;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "zImage");
    EXPECT_EQ(entries[0].size, 620000u);
    EXPECT_EQ(entries[0].sha256, bytes_of<32>(kDigestA));
    EXPECT_EQ(entries[1].name, "RedBoot Config");
    EXPECT_EQ(entries[1].size, 0u);
    EXPECT_EQ(entries[1].sha256, bytes_of<32>(kDigestB));
    EXPECT_EQ(pkg::format_manifest(entries), text);
}

TEST(PackageManifestTest, RefusesEveryMalformedManifestWithItsReason)
{
    std::string many = kHeader;
    for (int i = 0; i <= 64; ++i)
        many += kDigestA + " 1 f" + std::to_string(i) + "\n";
    std::string huge = kHeader;
    while (huge.size() <= 32768)
        huge += kDigestA + " 1 " + std::string(200, 'x') + std::to_string(huge.size()) + "\n";
    const std::string line = kDigestA + " 10 ";
    struct Case {
        const char *what;
        std::string text;
        const char *error;
    } cases[] = {
        {"empty", "", "is empty"},
        {"header only", kHeader, "lists no file"},
        {"another header", "tavo-package-manifest 2\n" + line + "zImage\n",
         "does not begin with the line \"tavo-package-manifest 1\""},
        {"no header", line + "zImage\n", "does not begin with the line"},
        {"same name twice", kHeader + line + "zImage\n" + kDigestB + " 3 rd.bin\n" + line + "zImage\n",
         "line 4 lists [zImage] a second time"},
        {"name with a slash", kHeader + line + "boot/zImage\n", "line 2 names [boot/zImage], which holds a \"/\""},
        {"absolute name", kHeader + line + "/etc/passwd\n", "which holds a \"/\""},
        {"parent directory", kHeader + line + "..\n", "names [..], which holds \"..\""},
        {"dots inside a name", kHeader + line + "zImage..old\n", "which holds \"..\""},
        {"the directory itself", kHeader + line + ".\n", "names [.], which is the directory itself"},
        {"name with a tab", kHeader + line + "z\tImage\n", "names [z\\x09Image], which holds a control character"},
        {"name with an escape", kHeader + line + "z\x1b[2JImage\n", "names [z\\x1B[2JImage]"},
        {"blank after the name", kHeader + line + "zImage \n", "which begins or ends with a blank"},
        {"no name", kHeader + line + "\n", "names [], which is empty"},
        {"name of 256 bytes", kHeader + line + std::string(256, 'n') + "\n", "which is longer than 255 bytes"},
        {"fields missing", kHeader + kDigestA + " zImage\n", "line 2 is not \"<sha256> <size> <name>\""},
        {"two blanks", kHeader + kDigestA + "  10 zImage\n", "has a size [] that is not a decimal number"},
        {"negative size", kHeader + kDigestA + " -1 zImage\n", "has a size [-1] that is not a decimal number"},
        {"size with a sign", kHeader + kDigestA + " +1 zImage\n", "has a size [+1]"},
        {"size in hex", kHeader + kDigestA + " 0x10 zImage\n", "has a size [0x10]"},
        {"size with a leading zero", kHeader + kDigestA + " 010 zImage\n", "has a size [010]"},
        {"size beyond 64 bits", kHeader + kDigestA + " 18446744073709551616 zImage\n",
         "has a size [18446744073709551616] that is too large"},
        {"short digest", kHeader + kDigestA.substr(1) + " 10 zImage\n", "has a digest of 63 characters, not 64"},
        {"long digest", kHeader + kDigestA + "a 10 zImage\n", "has a digest of 65 characters, not 64"},
        {"uppercase digest", kHeader + std::string(64, 'A') + " 10 zImage\n", "digest that is not lowercase hex"},
        {"digest not hex", kHeader + std::string(63, 'a') + "g 10 zImage\n", "digest that is not lowercase hex"},
        {"CRLF lines", "tavo-package-manifest 1\r\n" + line + "zImage\r\n", "line 1 ends in CR LF"},
        {"CRLF in an entry", kHeader + line + "zImage\r\n", "line 2 ends in CR LF"},
        {"last line without its line feed", kHeader + line + "zImage", "line 2 has no line feed at its end"},
        {"line of 1 MiB", kHeader + line + std::string(1 << 20, 'x') + "\n", "is larger than 32768 bytes"},
        {"line of 513 bytes", kHeader + line + std::string(513 - line.size() - 1, 'x') + "\n",
         "line 2 is longer than 512 bytes"},
        {"65 files", many, "lists more than 64 files"},
        {"more than 32 KiB", huge, "is larger than 32768 bytes"},
        {"zero byte in a name", kHeader + line + std::string("z\0Image\n", 8), "names [z\\x00Image]"},
    };
    for (const Case &c : cases) {
        std::vector<pkg::Entry> entries = {{"left over", 1, {}}};
        std::string error;
        EXPECT_FALSE(pkg::parse_manifest(c.text, entries, error)) << c.what;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
        EXPECT_TRUE(entries.empty()) << c.what;
    }
}

TEST(PackageManifestTest, LongestLineAndMostFilesAreTaken)
{
    const std::string line = kDigestA + " 18446744073709551615 ";
    const std::string longest = kHeader + line + std::string(255, 'n') + "\n";
    std::vector<pkg::Entry> entries;
    std::string error;
    EXPECT_TRUE(pkg::parse_manifest(longest, entries, error)) << error;
    EXPECT_EQ(entries.at(0).size, UINT64_MAX);
    std::string most = kHeader;
    for (int i = 0; i < 64; ++i)
        most += kDigestA + " 1 f" + std::to_string(i) + "\n";
    EXPECT_TRUE(pkg::parse_manifest(most, entries, error)) << error;
    EXPECT_EQ(entries.size(), 64u);
}

// RFC 8032, section 7.1: TEST 1, 2, 3 and SHA(abc).
struct Vector {
    const char *name;
    std::string secret, pub, message, signature;
};
const Vector kVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

TEST(PackageSignatureTest, Rfc8032VectorsSignAndVerifyAndAnyChangeFails)
{
    for (size_t i = 0; i < std::size(kVectors); ++i) {
        const Vector &v = kVectors[i];
        const pkg::Seed seed = bytes_of<32>(v.secret);
        const pkg::PublicKey pub = bytes_of<32>(v.pub);
        const pkg::Signature sig = bytes_of<64>(v.signature);
        const std::string msg = text_of(v.message);
        EXPECT_EQ(pkg::public_key_of(seed), pub) << v.name;
        EXPECT_EQ(pkg::sign(seed, msg), sig) << v.name;
        EXPECT_TRUE(pkg::verify(pub, msg, sig)) << v.name;

        std::string longer = msg + "x";
        EXPECT_FALSE(pkg::verify(pub, longer, sig)) << v.name;
        if (!msg.empty()) {
            std::string flipped = msg;
            flipped.back() ^= 1;
            EXPECT_FALSE(pkg::verify(pub, flipped, sig)) << v.name;
        }
        for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
            pkg::Signature bad = sig;
            bad[at] ^= 0x80;
            EXPECT_FALSE(pkg::verify(pub, msg, bad)) << v.name << " byte " << at;
        }
        const Vector &other = kVectors[(i + 1) % std::size(kVectors)];
        EXPECT_FALSE(pkg::verify(bytes_of<32>(other.pub), msg, sig)) << v.name;
    }
}

TEST(PackageSignatureTest, SignatureTextIsOneLineOfCanonicalBase64)
{
    const pkg::Signature sig = bytes_of<64>(kVectors[1].signature);
    const std::string text = pkg::format_signature(sig);
    EXPECT_EQ(text,
              "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==\n");
    pkg::Signature read{};
    std::string error;
    EXPECT_TRUE(pkg::parse_signature(text, read, error)) << error;
    EXPECT_EQ(read, sig);
    EXPECT_TRUE(pkg::parse_signature(text.substr(0, 88), read, error)) << "without the line feed";

    const std::string b64 = text.substr(0, 88);
    struct Case {
        const char *what;
        std::string text;
        const char *error;
    } cases[] = {
        {"empty", "", "is empty"},
        {"longer than 89 bytes", b64 + "\n\n", "is longer than 89 bytes"},
        {"a line feed alone", "\n", "is not one line of base64"},
        {"one character short", b64.substr(1) + "\n", "is not one line of base64"},
        {"CRLF", b64 + "\r\n", "is longer than 89 bytes"},
        {"CR at the end", b64 + "\r", "is not one line of base64"},
        {"two lines", b64.substr(0, 44) + "\n" + b64.substr(44, 43) + "\n", "is not one line of base64"},
        {"spare bits set", b64.substr(0, 85) + "B==", "is not one line of base64"},
        {"not base64", std::string(86, '*') + "==", "is not one line of base64"},
        {"63 bytes", std::string(84, 'A') + "\n", "is not one line of base64"},
        {"66 bytes", std::string(88, 'A') + "\n", "is not one line of base64"},
    };
    for (const Case &c : cases) {
        std::string why;
        EXPECT_FALSE(pkg::parse_signature(c.text, read, why)) << c.what;
        EXPECT_NE(why.find(c.error), std::string::npos) << c.what << ": " << why;
    }
}

// The key files of RFC 8032's SHA(abc) key as openssl writes them.
const std::string kPublicPem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=\n-----END PUBLIC KEY-----\n";
const std::string kPrivatePem =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIIM/5iQJI3udYux3WHUgkR6adZzsHRl1W32pAbltyj1C\n"
    "-----END PRIVATE KEY-----\n";

TEST(PackageKeyTest, ReadsOpensslKeyFilesAndRefusesDamagedOnes)
{
    pkg::PublicKey pub{};
    pkg::Seed seed{};
    std::string error;
    ASSERT_TRUE(pkg::parse_public_key(kPublicPem, pub, error)) << error;
    EXPECT_EQ(pub, bytes_of<32>(kVectors[3].pub));
    EXPECT_EQ(pkg::format_public_key(pub), kPublicPem);
    EXPECT_TRUE(pkg::parse_public_key(kPublicPem.substr(0, kPublicPem.size() - 1), pub, error));
    ASSERT_TRUE(pkg::parse_private_key(kPrivatePem, seed, error)) << error;
    EXPECT_EQ(seed, bytes_of<32>(kVectors[3].secret));

    std::string crlf;
    for (char c : kPublicPem)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string body = "MCowBQYDK2VwAyEA7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=";
    const std::string begin = "-----BEGIN PUBLIC KEY-----\n", end = "\n-----END PUBLIC KEY-----\n";
    const std::string damaged[] = {
        "",
        "\n",
        crlf,
        begin + body.substr(0, 40) + end,                       // cut short
        begin + body.substr(0, 30) + "\n" + body.substr(30) + end,  // wrapped
        begin + "MCowBQYDK2VuAyEA7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=" + end,  // an X25519 key
        begin + body + end + begin + body + end,                // two keys
        kPrivatePem,                                            // the private half
        begin + body,                                           // no end line
    };
    for (const std::string &pem : damaged) {
        std::string why;
        EXPECT_FALSE(pkg::parse_public_key(pem, pub, why)) << pem;
        EXPECT_EQ(why, "is not an Ed25519 public key in PEM form") << pem;
    }
    EXPECT_FALSE(pkg::parse_private_key(kPublicPem, seed, error));
    EXPECT_EQ(error, "is not an Ed25519 private key in PEM form");
}

// The forms are openssl's own: a manifest signed by openssl verifies here, and one
// signed here verifies with openssl.
TEST(PackageKeyTest, OpensslAndThisCodeVerifyEachOthersSignatures)
{
    const std::string dir = rooted("/keys");
    write_file(dir + "/key.pem", kPrivatePem, 0600);
    write_file(dir + "/pub.pem", kPublicPem);
    const std::string manifest = kHeader + kDigestA + " 620000 zImage\n";
    write_file(dir + "/MANIFEST", manifest);

    const auto [sig_text, rc] = run_command("cd '" + dir +
                                            "' && openssl pkeyutl -sign -inkey key.pem -rawin -in MANIFEST "
                                            "| base64 -w0");
    ASSERT_EQ(rc, 0);
    pkg::Signature sig{};
    pkg::PublicKey pub{};
    std::string error;
    ASSERT_TRUE(pkg::parse_signature(sig_text, sig, error)) << error << ": " << sig_text;
    ASSERT_TRUE(pkg::parse_public_key(kPublicPem, pub, error));
    EXPECT_TRUE(pkg::verify(pub, manifest, sig));

    pkg::Seed seed{};
    ASSERT_TRUE(pkg::parse_private_key(kPrivatePem, seed, error));
    write_file(dir + "/MANIFEST.sig", pkg::format_signature(pkg::sign(seed, manifest)));
    const auto [out, verified] = run_command(
        "cd '" + dir + "' && base64 -d MANIFEST.sig >sig.bin && "
        "openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in MANIFEST -sigfile sig.bin");
    EXPECT_EQ(verified, 0) << out;
    write_file(dir + "/MANIFEST", manifest + kDigestB + " 1 rd.bin\n");
    EXPECT_NE(run_command("cd '" + dir +
                          "' && openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in MANIFEST -sigfile sig.bin")
                  .second,
              0);
}

}  // namespace
