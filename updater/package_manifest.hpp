// The text forms of a signed package: the manifest that lists every file of the package
// with its size and SHA-256, its detached Ed25519 signature, and the key files. Each
// form is one that standard tools write (a shell loop over sha256sum and stat, base64,
// openssl's PEM keys), and each reader accepts only the one canonical spelling, so
// that what was signed is exactly what is read.
//
// Manifest ("MANIFEST"): the header line, then one line per file, every line ending in
// a line feed:
//   tavo-package-manifest 1
//   <SHA-256, 64 lowercase hex digits> <size in bytes, decimal> <name>
// Signature ("MANIFEST.sig"): the 64-byte Ed25519 signature of the manifest's bytes in
// base64 on one line (a final line feed is optional).
// Keys: PEM as openssl writes them, "PUBLIC KEY" (SubjectPublicKeyInfo) for the trusted
// keys and "PRIVATE KEY" (PKCS #8) for the key that signs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::package {

inline constexpr const char *kManifestFile = "MANIFEST";
inline constexpr const char *kSignatureFile = "MANIFEST.sig";
inline constexpr std::string_view kManifestHeader = "tavo-package-manifest 1\n";

// Bounds of what the readers take in: a package holds about a dozen files.
inline constexpr size_t kMaxManifestBytes = 32768;
inline constexpr size_t kMaxLineBytes = 512;
inline constexpr size_t kMaxEntries = 64;
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxSignatureFileBytes = 89;  // 88 base64 characters and a line feed
inline constexpr size_t kMaxKeyFileBytes = 1024;

using Digest = std::array<uint8_t, 32>;     // SHA-256
using PublicKey = std::array<uint8_t, 32>;  // Ed25519
using Seed = std::array<uint8_t, 32>;       // Ed25519 private key
using Signature = std::array<uint8_t, 64>;  // Ed25519

struct Entry {
    std::string name;
    uint64_t size = 0;
    Digest sha256{};
};

// Parses a whole manifest. False with the reason (and the line it is on) in error for
// an empty manifest, a wrong header, a line without its line feed, a CR, a line longer
// than kMaxLineBytes, a bad digest or size, a name check_name refuses, a name given
// twice, no file at all, or more than kMaxEntries files.
bool parse_manifest(std::string_view text, std::vector<Entry> &out, std::string &error);
// The manifest text of entries, in their order.
std::string format_manifest(const std::vector<Entry> &entries);

// A file name of the package directory itself: 1 to kMaxNameBytes bytes, no "/", no
// "..", no control character, no blank at either end. False with the reason in error.
bool check_name(std::string_view name, std::string &error);

bool parse_signature(std::string_view text, Signature &out, std::string &error);
std::string format_signature(const Signature &sig);

bool parse_public_key(std::string_view pem, PublicKey &out, std::string &error);
std::string format_public_key(const PublicKey &key);
bool parse_private_key(std::string_view pem, Seed &out, std::string &error);

std::string hex(const uint8_t *data, size_t len);

}  // namespace tavo::package
