// The reversible scramble of network-backup secrets: the single-rotor machine of the old
// Unix crypt(1) command, keyed once from constants of this library.
#include <crypt.h>
#include <syslog.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sdk/accounts/passwd_hash.h"
#include "sdk/accounts/passwd_hash.hpp"
#include "sdk/core/tlib_internal.hpp"

namespace {

constexpr int kRotor = 256;
constexpr int kMask = 0xFF;
// The key material: every secret scrambled on an appliance is read back with it, so
// it never changes.
constexpr char kKeyText[] = "T4v0.bkp";
constexpr char kKeySalt[] = "Zq";
constexpr uint32_t kSeed = 123;

struct Rotor {
    std::array<unsigned char, kRotor> t1{};  // the shuffled wheel
    std::array<unsigned char, kRotor> t2{};  // the reflector: pairs of positions
    std::array<unsigned char, kRotor> t3{};  // the inverse of t1
};

// Hashes the key text with its salt through crypt_r and uses the first 12 characters of the hash,
// plus a zero thirteenth byte, to drive the seed. Returns false when crypt_r gives nothing, a
// result that starts with '*', or fewer than 12 characters.
bool make_rotor(Rotor &r)
{
    auto data = std::make_unique<crypt_data>();
    const char *hashed = crypt_r(kKeyText, kKeySalt, data.get());
    if (!hashed || hashed[0] == '*' || strlen(hashed) < 12)
        return false;
    unsigned char buf[13] = {};
    memcpy(buf, hashed, 12);
    uint32_t seed = kSeed;
    for (int i = 0; i < 13; ++i)
        seed = seed * buf[i] + static_cast<uint32_t>(i);
    std::array<bool, kRotor> paired{};
    for (int i = 0; i < kRotor; ++i)
        r.t1[i] = static_cast<unsigned char>(i);
    // Step i shuffles position k = 255 - i with a position 0..k (at i = 0, any of 0..255). It then
    // pairs k in t2 with a lower position that is not yet paired, writing both directions so t2
    // maps each pair onto itself.
    for (int i = 0; i < kRotor; ++i) {
        seed = 5 * seed + buf[i % 13];
        uint32_t random = seed % 65521;
        const int k = kRotor - 1 - i;
        int ic = static_cast<int>((random & kMask) % static_cast<uint32_t>(k + 1));
        random >>= 8;
        std::swap(r.t1[k], r.t1[ic]);
        // Position 0 has no lower partner, and a position already taken as a partner is not paired
        // again.
        if (paired[k] || k == 0)
            continue;
        ic = static_cast<int>((random & kMask) % static_cast<uint32_t>(k));
        // Probing wraps modulo k, so the partner always stays below k.
        while (paired[ic])
            ic = (ic + 1) % k;
        r.t2[k] = static_cast<unsigned char>(ic);
        r.t2[ic] = static_cast<unsigned char>(k);
        paired[k] = paired[ic] = true;
    }
    // Inverts t1: t3[t1[i]] = i for every i.
    for (int i = 0; i < kRotor; ++i)
        r.t3[r.t1[i] & kMask] = static_cast<unsigned char>(i);
    return true;
}

}  // namespace

namespace tavo::hash {

// The rotor is rebuilt on each call and both counters start at zero, so equal input always gives
// equal output. n1 moves on with each byte and n2 with each 256 bytes.
bool scramble(const unsigned char *in, size_t n, unsigned char *out)
{
    Rotor r;
    if (!make_rotor(r))
        return false;
    unsigned n1 = 0, n2 = 0;
    for (size_t i = 0; i < n; ++i) {
        // At the first byte (n1 = n2 = 0) this is t3[t2[t1[in]]].
        out[i] = static_cast<unsigned char>(r.t3[(r.t2[(r.t1[(in[i] + n1) & kMask] + n2) & kMask] - n2) & kMask] - n1);
        if (++n1 == kRotor) {
            n1 = 0;
            n2 = (n2 + 1) % kRotor;
        }
    }
    return true;
}

}  // namespace tavo::hash

extern "C" int TAVOStrCrypt(const char *text, char *out, int size)
{
    if (!text || !out) {
        syslog(LOG_ERR, "%s %s(%d): wrong parameters", __FILE_NAME__, "TAVOStrCrypt", __LINE__);
        TLIB_ERR(ERR_BAD_PARAMETERS);
        return -1;
    }
    const size_t len = strlen(text);
    // Room for the terminator is required: "abc" needs size 4. A negative size is refused before
    // the cast.
    if (size < 0 || len >= static_cast<size_t>(size)) {
        syslog(LOG_ERR, "%s %s(%d): iLen is not enough!!", __FILE_NAME__, "TAVOStrCrypt", __LINE__);
        TLIB_ERR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // Zeroing first leaves out[len] as the terminator after len scrambled bytes.
    memset(out, 0, static_cast<size_t>(size));
    if (!tavo::hash::scramble(reinterpret_cast<const unsigned char *>(text), len, reinterpret_cast<unsigned char *>(out))) {
        TLIB_LOG(LOG_ERR, "crypt() failed.");
        TLIB_ERR(ERR_UNKNOWN);
        return -1;
    }
    return 0;
}
