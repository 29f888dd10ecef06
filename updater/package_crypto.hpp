// The cryptography of a signed package, through Nettle: the SHA-256 of a file read in
// chunks (never the whole image in memory) and Ed25519 signatures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "updater/package_manifest.hpp"

namespace tavo::package {

// Reads fd to its end in chunks; gives the SHA-256 and the number of bytes read. False
// with the reason in error on a read error.
bool digest_stream(int fd, Digest &sha256, uint64_t &size, std::string &error);

PublicKey public_key_of(const Seed &seed);
Signature sign(const Seed &seed, std::string_view message);
bool verify(const PublicKey &key, std::string_view message, const Signature &sig);

}  // namespace tavo::package
