// The readers and writers of the manifest, signature and key texts.
#include "updater/package_manifest.hpp"

#include <nettle/base64.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tavo::package {

namespace {

// The DER forms openssl gives an Ed25519 key, up to the 32 key bytes that end them.
constexpr uint8_t kPublicKeyDer[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr uint8_t kPrivateKeyDer[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                      0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::string_view kPublicBegin = "-----BEGIN PUBLIC KEY-----\n";
constexpr std::string_view kPublicEnd = "\n-----END PUBLIC KEY-----";
constexpr std::string_view kPrivateBegin = "-----BEGIN PRIVATE KEY-----\n";
constexpr std::string_view kPrivateEnd = "\n-----END PRIVATE KEY-----";

std::string base64(const uint8_t *data, size_t len)
{
    std::string out(BASE64_ENCODE_RAW_LENGTH(len), '\0');
    base64_encode_raw(out.data(), len, data);
    return out;
}

// Decodes text that must be the one base64 spelling of exactly out.size() bytes.
bool decode_base64(std::string_view text, uint8_t *out, size_t len)
{
    if (text.size() != BASE64_ENCODE_RAW_LENGTH(len))
        return false;
    constexpr size_t kLongest = 64;  // a signature
    uint8_t buf[BASE64_DECODE_LENGTH(BASE64_ENCODE_RAW_LENGTH(kLongest))];
    if (len > kLongest)
        return false;
    struct base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    size_t got = 0;
    if (!base64_decode_update(&ctx, &got, buf, text.size(), text.data()) || !base64_decode_final(&ctx) ||
        got != len)
        return false;
    // The decoder skips blanks and ignores the spare bits of the last group: only the
    // canonical spelling is taken.
    if (base64(buf, len) != text)
        return false;
    std::copy(buf, buf + len, out);
    return true;
}

// A PEM block of one base64 line between begin and end, with or without a final line
// feed, holding der_prefix followed by key.size() bytes.
template <size_t N, size_t P>
bool parse_pem(std::string_view pem, std::string_view begin, std::string_view end, const uint8_t (&der_prefix)[P],
               std::array<uint8_t, N> &key)
{
    if (!pem.empty() && pem.back() == '\n')
        pem.remove_suffix(1);
    if (pem.size() < begin.size() + end.size() || pem.substr(0, begin.size()) != begin ||
        pem.substr(pem.size() - end.size()) != end)
        return false;
    const std::string_view body = pem.substr(begin.size(), pem.size() - begin.size() - end.size());
    uint8_t der[P + N];
    if (!decode_base64(body, der, sizeof der) || !std::equal(der_prefix, der_prefix + P, der))
        return false;
    std::copy(der + P, der + P + N, key.begin());
    return true;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A name as it may appear in a diagnostic: control characters as \xNN.
std::string shown(std::string_view name)
{
    std::string out;
    for (char c : name) {
        if (is_control(c)) {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02X", static_cast<unsigned char>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// One "<digest> <size> <name>" line without its line feed.
bool parse_entry(std::string_view line, Entry &e, std::string &error)
{
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        error = "is not \"<sha256> <size> <name>\"";
        return false;
    }
    const std::string_view digest = line.substr(0, sp1), size = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view name = line.substr(sp2 + 1);
    if (digest.size() != 2 * e.sha256.size()) {
        error = "has a digest of " + std::to_string(digest.size()) + " characters, not 64";
        return false;
    }
    if (!std::all_of(digest.begin(), digest.end(), is_lower_hex)) {
        error = "has a digest that is not lowercase hex";
        return false;
    }
    for (size_t i = 0; i < e.sha256.size(); ++i)
        e.sha256[i] = static_cast<uint8_t>(hex_value(digest[2 * i]) << 4 | hex_value(digest[2 * i + 1]));
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), e.size);
    if (size.empty() || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (size.size() > 1 && size[0] == '0')) {
        error = "has a size [" + shown(size) + "] that is not a decimal number";
        return false;
    }
    if (ec != std::errc() || end != size.data() + size.size()) {
        error = "has a size [" + std::string(size) + "] that is too large";
        return false;
    }
    std::string why;
    if (!check_name(name, why)) {
        error = "names [" + shown(name) + "], which " + why;
        return false;
    }
    e.name = name;
    return true;
}

}  // namespace

bool check_name(std::string_view name, std::string &error)
{
    if (name.empty())
        error = "is empty";
    else if (name.size() > kMaxNameBytes)
        error = "is longer than " + std::to_string(kMaxNameBytes) + " bytes";
    else if (name.find('/') != std::string_view::npos)
        error = "holds a \"/\"";
    else if (name.find("..") != std::string_view::npos)
        error = "holds \"..\"";
    else if (name == ".")
        error = "is the directory itself";
    else if (std::any_of(name.begin(), name.end(), is_control))
        error = "holds a control character";
    else if (name.front() == ' ' || name.back() == ' ')
        error = "begins or ends with a blank";
    else
        return true;
    return false;
}

bool parse_manifest(std::string_view text, std::vector<Entry> &out, std::string &error)
{
    out.clear();
    if (text.empty()) {
        error = "is empty";
        return false;
    }
    if (text.size() > kMaxManifestBytes) {
        error = "is larger than " + std::to_string(kMaxManifestBytes) + " bytes";
        return false;
    }
    std::vector<Entry> entries;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        const std::string where = "line " + std::to_string(number) + " ";
        const size_t lf = text.find('\n');
        const size_t len = lf == std::string_view::npos ? text.size() : lf + 1;
        if (len > kMaxLineBytes) {
            error = where + "is longer than " + std::to_string(kMaxLineBytes) + " bytes";
            return false;
        }
        if (lf == std::string_view::npos) {
            error = where + "has no line feed at its end";
            return false;
        }
        const std::string_view line = text.substr(0, lf);
        text.remove_prefix(len);
        if (line.find('\r') != std::string_view::npos) {
            error = where + (line.back() == '\r' ? "ends in CR LF (lines end in a line feed only)" : "holds a CR");
            return false;
        }
        if (number == 1) {
            const std::string_view header = kManifestHeader.substr(0, kManifestHeader.size() - 1);
            if (line != header) {
                error = "does not begin with the line \"" + std::string(header) + "\"";
                return false;
            }
            continue;
        }
        if (entries.size() == kMaxEntries) {
            error = "lists more than " + std::to_string(kMaxEntries) + " files";
            return false;
        }
        Entry e;
        std::string why;
        if (!parse_entry(line, e, why)) {
            error = where + why;
            return false;
        }
        for (const Entry &seen : entries)
            if (seen.name == e.name) {
                error = where + "lists [" + e.name + "] a second time";
                return false;
            }
        entries.push_back(std::move(e));
    }
    if (entries.empty()) {
        error = "lists no file";
        return false;
    }
    out = std::move(entries);
    return true;
}

std::string format_manifest(const std::vector<Entry> &entries)
{
    std::string text(kManifestHeader);
    for (const Entry &e : entries)
        text += hex(e.sha256.data(), e.sha256.size()) + " " + std::to_string(e.size) + " " + e.name + "\n";
    return text;
}

bool parse_signature(std::string_view text, Signature &out, std::string &error)
{
    if (text.empty()) {
        error = "is empty";
        return false;
    }
    if (text.size() > kMaxSignatureFileBytes) {
        error = "is longer than " + std::to_string(kMaxSignatureFileBytes) + " bytes";
        return false;
    }
    if (text.back() == '\n')
        text.remove_suffix(1);
    if (!decode_base64(text, out.data(), out.size())) {
        error = "is not one line of base64 holding a 64-byte signature";
        return false;
    }
    return true;
}

std::string format_signature(const Signature &sig) { return base64(sig.data(), sig.size()) + "\n"; }

bool parse_public_key(std::string_view pem, PublicKey &out, std::string &error)
{
    if (!parse_pem(pem, kPublicBegin, kPublicEnd, kPublicKeyDer, out)) {
        error = "is not an Ed25519 public key in PEM form";
        return false;
    }
    return true;
}

std::string format_public_key(const PublicKey &key)
{
    uint8_t der[sizeof kPublicKeyDer + 32];
    std::copy(std::begin(kPublicKeyDer), std::end(kPublicKeyDer), der);
    std::copy(key.begin(), key.end(), der + sizeof kPublicKeyDer);
    return std::string(kPublicBegin) + base64(der, sizeof der) + std::string(kPublicEnd) + "\n";
}

bool parse_private_key(std::string_view pem, Seed &out, std::string &error)
{
    if (!parse_pem(pem, kPrivateBegin, kPrivateEnd, kPrivateKeyDer, out)) {
        error = "is not an Ed25519 private key in PEM form";
        return false;
    }
    return true;
}

std::string hex(const uint8_t *data, size_t len)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (size_t i = 0; i < len; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

}  // namespace tavo::package
