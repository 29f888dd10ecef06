// Writing and reading the backup manifest, and the digest of a backup file.
#include "updater/flash/backup_manifest.hpp"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

namespace tavo::flash {

namespace {

constexpr std::string_view kHeader = "flash-backup 1";

// Splits off the next blank-separated word of s.
std::string_view next_word(std::string_view &s)
{
    // "0x10 0x20 x" yields "0x10" and leaves "0x20 x". Two blanks in a row yield an empty word,
    // which parse_number refuses. With no blank, the whole rest is returned and s is emptied.
    const size_t end = s.find(' ');
    const std::string_view word = s.substr(0, end);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    return word;
}

template <typename T>
bool parse_number(std::string_view word, T &out, int base)
{
    // Hex fields must carry the "0x" that hex() writes. from_chars takes either case of digit, has
    // no sign for unsigned types, and rejects an out-of-range value through ec. An empty word or
    // trailing text also fails.
    if (base == 16) {
        if (!word.starts_with("0x"))
            return false;
        word.remove_prefix(2);
    }
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out, base);
    return !word.empty() && ec == std::errc() && end == word.data() + word.size();
}

bool is_digest(std::string_view s)
{
    // Only lower case is accepted, which matches the %02x output of sha256_file.
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string hex(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

bool decode_part(std::string_view rest, BackupPart &p)
{
    // The fields are taken in order, and the digest and name are stored as they are parsed. NAME
    // is whatever follows the digest, so it may contain blanks but must not be empty.
    return parse_number(next_word(rest), p.base, 16) && parse_number(next_word(rest), p.size, 16) &&
           parse_number(next_word(rest), p.data_length, 16) && parse_number(next_word(rest), p.bytes, 10) &&
           is_digest(p.sha256 = next_word(rest)) && !(p.name = rest).empty();
}

}  // namespace

std::string encode_manifest(const BackupManifest &m)
{
    std::string out(kHeader);
    out += "\nbuilds " + m.old_build + " " + m.new_build + "\n";
    out += "layout " + std::to_string(m.layout_bytes) + " " + m.layout_sha256 + "\n";
    for (const BackupPart &p : m.parts)
        out += "part " + hex(p.base) + " " + hex(p.size) + " " + hex(p.data_length) + " " + std::to_string(p.bytes) +
               " " + p.sha256 + " " + p.name + "\n";
    return out;
}

bool decode_manifest(std::string_view text, BackupManifest &m, std::string &why)
{
    // m is cleared first. On failure it holds whatever was decoded before the bad line.
    m = BackupManifest();
    bool header = false, builds = false, layout = false;
    size_t line_no = 0;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // Every line, the last included, must end in '\n', as encode_manifest writes it.
        if (nl == std::string_view::npos) {
            why = "the last line has no end";
            return false;
        }
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        ++line_no;
        const std::string where = "line " + std::to_string(line_no);
        if (!header) {
            if (line != kHeader) {
                why = "not a flash backup manifest";
                return false;
            }
            header = true;
            continue;
        }
        const std::string_view key = next_word(line);
        bool ok;
        // builds and layout are accepted once each; a second occurrence falls to the invalid-entry
        // branch. part may repeat, but each name must be unique, compared with case.
        if (key == "builds" && !builds) {
            m.old_build = next_word(line);
            m.new_build = next_word(line);
            ok = builds = !m.old_build.empty() && !m.new_build.empty() && line.empty();
        } else if (key == "layout" && !layout) {
            ok = layout = parse_number(next_word(line), m.layout_bytes, 10) &&
                          is_digest(m.layout_sha256 = next_word(line)) && line.empty();
        } else if (key == "part") {
            BackupPart p;
            ok = decode_part(line, p);
            for (const BackupPart &q : m.parts)
                if (ok && q.name == p.name) {
                    why = where + ": partition [" + p.name + "] named twice";
                    return false;
                }
            m.parts.push_back(std::move(p));
        } else {
            ok = false;
        }
        if (!ok) {
            why = where + " is not a valid entry";
            return false;
        }
    }
    if (!builds || !layout || m.parts.empty()) {
        // "empty" can only mean empty text, because non-empty text without the header is refused
        // at its first line.
        why = !header ? "empty" : "the builds, the layout copy or the partitions are missing";
        return false;
    }
    return true;
}

bool sha256_file(const std::string &path, std::string &hex_out, uint64_t &bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    bytes = 0;
    unsigned char buf[16384];
    ssize_t n;
    // The file is read until read returns 0. A read error returns false after close, with bytes
    // holding only what was read.
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        sha256_update(&ctx, static_cast<size_t>(n), buf);
        bytes += static_cast<uint64_t>(n);
    }
    close(fd);
    if (n < 0)
        return false;
    unsigned char digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    hex_out.clear();
    // 32 digest bytes become 64 lower-case hex digits, the form is_digest accepts.
    for (unsigned char c : digest) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        hex_out += two;
    }
    return true;
}

}  // namespace tavo::flash
