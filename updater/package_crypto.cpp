// SHA-256 of package files and Ed25519 signatures of their manifest.
#include "updater/package_crypto.hpp"

#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavo::package {

namespace {

constexpr size_t kChunkBytes = 32768;

const uint8_t *bytes(std::string_view s) { return reinterpret_cast<const uint8_t *>(s.data()); }

}  // namespace

bool digest_stream(int fd, Digest &sha256, uint64_t &size, std::string &error)
{
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    size = 0;
    uint8_t buf[kChunkBytes];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("cannot be read: ") + strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        sha256_update(&ctx, static_cast<size_t>(n), buf);
        size += static_cast<uint64_t>(n);
    }
    sha256_digest(&ctx, sha256.size(), sha256.data());
    return true;
}

PublicKey public_key_of(const Seed &seed)
{
    PublicKey key;
    ed25519_sha512_public_key(key.data(), seed.data());
    return key;
}

Signature sign(const Seed &seed, std::string_view message)
{
    const PublicKey key = public_key_of(seed);
    Signature sig;
    ed25519_sha512_sign(key.data(), seed.data(), message.size(), bytes(message), sig.data());
    return sig;
}

bool verify(const PublicKey &key, std::string_view message, const Signature &sig)
{
    return ed25519_sha512_verify(key.data(), message.size(), bytes(message), sig.data()) == 1;
}

}  // namespace tavo::package
