// MD5-crypt (libxcrypt) and the LM and NT hashes of the SMB protocol (Nettle's DES and
// MD4). No password reaches a log line.
#include "sdk/accounts/passwd_hash.h"

#include <crypt.h>
#include <nettle/des.h>
#include <nettle/md4.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "sdk/accounts/passwd_hash.hpp"
#include "sdk/core/appliance_files.hpp"
#include "sdk/core/kv_file.hpp"
#include "sdk/core/sys_path.hpp"
#include "sdk/core/tlib_internal.hpp"
#include "sdk/core/unicode.h"
#include "sdk/core/unicode.hpp"

namespace {

constexpr char kMd5Prefix[] = "$1$";
// Buffers of the LM steps: upper-cased text, then the code-page form.
constexpr int kLmTextSize = 128;
constexpr size_t kLmPasswordBytes = 14;
constexpr size_t kNtMaxUnits = 127;
// A settings value of the code page ("enu", "chs", ...) and its terminator fit this.
constexpr int kCodepageSize = 8;

// Seven key bytes spread over the eight bytes of a DES key, seven bits each.
void lm_des_key(const unsigned char *s, uint8_t key[DES_KEY_SIZE])
{
    key[0] = s[0] >> 1;
    key[1] = static_cast<uint8_t>(((s[0] & 0x01) << 6) | (s[1] >> 2));
    key[2] = static_cast<uint8_t>(((s[1] & 0x03) << 5) | (s[2] >> 3));
    key[3] = static_cast<uint8_t>(((s[2] & 0x07) << 4) | (s[3] >> 4));
    key[4] = static_cast<uint8_t>(((s[3] & 0x0F) << 3) | (s[4] >> 5));
    key[5] = static_cast<uint8_t>(((s[4] & 0x1F) << 2) | (s[5] >> 6));
    key[6] = static_cast<uint8_t>(((s[5] & 0x3F) << 1) | (s[6] >> 7));
    key[7] = s[6] & 0x7F;
    for (int i = 0; i < DES_KEY_SIZE; ++i)
        key[i] = static_cast<uint8_t>(key[i] << 1);
}

void lm_half(const unsigned char *seven, unsigned char *out)
{
    static const uint8_t kMagic[DES_BLOCK_SIZE] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    uint8_t key[DES_KEY_SIZE];
    lm_des_key(seven, key);
    des_ctx ctx;
    // 0 only means a weak key: the all-zero half of a short password is one, and its
    // result is still the right hash.
    des_set_key(&ctx, key);
    des_encrypt(&ctx, DES_BLOCK_SIZE, out, kMagic);
}

bool valid_hash_args(const char *password, const unsigned char *out, int size)
{
    if (!password || !out) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return false;
    }
    if (size < TAVO_SMB_HASH_SIZE) {
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return false;
    }
    return true;
}

}  // namespace

namespace tavo::hash {

bool new_md5_salt(std::string &salt)
{
    char buf[CRYPT_GENSALT_OUTPUT_SIZE];
    // No random bytes given: the library takes them from the system.
    if (!crypt_gensalt_rn(kMd5Prefix, 0, nullptr, 0, buf, sizeof buf)) {
        TLIB_LOG(LOG_ERR, "crypt_gensalt failed. errno=%d/%m", errno);
        TLIB_ERR(ERR_UNKNOWN);
        return false;
    }
    salt = buf;
    return true;
}

bool md5_crypt(const char *password, std::string_view setting, std::string &out)
{
    const size_t at = setting.find(kMd5Prefix);
    auto data = std::make_unique<crypt_data>();
    const std::string from(at == std::string_view::npos ? setting : setting.substr(at));
    // Failure is a null result or a "*" token, depending on the library's settings.
    const char *hashed = crypt_r(password, from.c_str(), data.get());
    if (!hashed || hashed[0] == '*' || strncmp(hashed, kMd5Prefix, 3) != 0) {
        TLIB_LOG(LOG_ERR, "crypt() failed.");
        TLIB_ERR(ERR_UNKNOWN);
        return false;
    }
    out = hashed;
    return true;
}

std::string hex_upper(const unsigned char *bytes, size_t n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

int lm_hash_text(const char *password, std::string &out)
{
    out.clear();
    std::string value;
    const int n = tavo::search_key_value(tavo::sys_path(tavo::files::kInfo).c_str(), "codepage", false,
                                         [&](std::string_view v) { value = v; });
    if (n < 0)
        return -1;
    // A value longer than any code page name is no code page either.
    if (n == 0 || n > kCodepageSize || TLIBUnicodeCodepageValueParse(TLIB_CODEPAGE_WIN, value.c_str()) < 0)
        return 0;
    unsigned char bytes[TAVO_SMB_HASH_SIZE];
    if (TLIBEncodingSmbLMHash(password, bytes, sizeof bytes) != 0)
        return -1;
    out = hex_upper(bytes, sizeof bytes);
    return 0;
}

}  // namespace tavo::hash

extern "C" {

int TAVOUserIsPasswdMD5Encrypt(const char *text)
{
    if (!text) {
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return 0;
    }
    const char *p = strstr(text, kMd5Prefix);
    return p && strlen(p + 3) > 12 ? 1 : 0;
}

int TLIBEncodingSmbLMHash(const char *password, unsigned char *out, int size)
{
    if (!valid_hash_args(password, out, size))
        return -1;
    char upper[kLmTextSize];
    const int ulen = TLIBUnicodeUTF8StrUpper(password, upper, sizeof upper);
    if (ulen < 0 || ulen >= kLmTextSize || (ulen == 0 && *password)) {
        TLIB_LOG(LOG_ERR, "TLIBUnicodeUTF8StrUpper failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    int index = 0;
    if (TAVOConfCodePageGet(TLIB_CODEPAGE_WIN, &index) != 0) {
        TLIB_LOG(LOG_ERR, "TAVOConfCodePageGet failed. tavoerr=0x%04X", TLIBErrGet());
        return -1;
    }
    char converted[kLmTextSize];
    const int clen = TLIBUnicodeStrUTF8ToCP(index, upper, converted, sizeof converted);
    if (clen < 0 || clen >= kLmTextSize || (clen == 0 && ulen > 0)) {
        TLIB_LOG(LOG_ERR, "TLIBUnicodeStrUTF8ToCP(%d) failed. tavoerr=0x%04X", index, TLIBErrGet());
        return -1;
    }
    unsigned char fourteen[kLmPasswordBytes] = {};
    memcpy(fourteen, converted, std::min(static_cast<size_t>(clen), kLmPasswordBytes));
    lm_half(fourteen, out);
    lm_half(fourteen + 7, out + 8);
    return 0;
}

int TLIBEncodingSmbMD4Hash(const char *password, unsigned char *out, int size)
{
    if (!valid_hash_args(password, out, size))
        return -1;
    std::u16string units;
    int code;
    try {
        code = tavo::utf8_to_utf16(password, units);
    } catch (const std::bad_alloc &) {
        code = ERR_OUT_OF_MEMORY;
    }
    if (code != 0) {
        // Hashing what came before a bad byte would give a weaker password than the
        // one typed; the password itself is never logged.
        TLIB_LOG(LOG_ERR, "password is not valid UTF-8, no NT hash.");
        TLIB_ERR(code);
        return -1;
    }
    size_t n = std::min(units.size(), kNtMaxUnits);
    if (n > 0 && n < units.size() && units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF)
        --n;  // never half a surrogate pair
    unsigned char le[2 * kNtMaxUnits];
    for (size_t i = 0; i < n; ++i) {
        le[2 * i] = static_cast<unsigned char>(units[i] & 0xFF);
        le[2 * i + 1] = static_cast<unsigned char>(units[i] >> 8);
    }
    md4_ctx ctx;
    md4_init(&ctx);
    md4_update(&ctx, 2 * n, le);
    md4_digest(&ctx, TAVO_SMB_HASH_SIZE, out);
    return 0;
}

}  // extern "C"
