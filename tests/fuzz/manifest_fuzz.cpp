// The package manifest reader against a plain reading of the manifest's rules: it
// accepts exactly the manifests the rules accept, with the same files, reads back what
// it writes, and never crashes on anything else. The same input also goes through the
// signature and key readers, which must read back what they write.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_support.hpp"
#include "updater/package_manifest.hpp"

namespace {

namespace pkg = tavo::package;

struct ModelEntry {
    std::string digest, name;
    unsigned long long size;
};

// The rules as written: the header line, then "<64 lowercase hex> <size> <name>" lines,
// every line ending in a line feed and at most 512 bytes long with it; sizes decimal
// without a leading zero and within 64 bits; names of 1 to 255 bytes without "/", "..",
// control characters or blanks at either end, not ".", each once; 1 to 64 files; at
// most 32768 bytes in all.
bool model(const std::string &text, std::vector<ModelEntry> &out)
{
    static const std::regex entry("([0-9a-f]{64}) (0|[1-9][0-9]*) ([^/\\x00-\\x1f\\x7f]+)");
    if (text.empty() || text.size() > 32768 || text.back() != '\n')
        return false;
    const std::vector<std::string_view> lines = fuzz::lines_of(text);
    for (std::string_view l : lines)
        if (l.size() > 512)
            return false;
    if (lines[0] != "tavo-package-manifest 1\n" || lines.size() < 2 || lines.size() > 65)
        return false;
    std::set<std::string> names;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string line(lines[i].substr(0, lines[i].size() - 1));
        std::smatch m;
        if (!std::regex_match(line, m, entry))
            return false;
        const std::string size = m[2], name = m[3];
        if (size.size() > 20 || (size.size() == 20 && size > "18446744073709551615"))
            return false;
        if (name.size() > 255 || name.find("..") != std::string::npos || name == "." || name.front() == ' ' ||
            name.back() == ' ' || !names.insert(name).second)
            return false;
        out.push_back({m[1], name, std::stoull(size)});
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    std::vector<pkg::Entry> entries;
    std::string error;
    const bool read = pkg::parse_manifest(text, entries, error);
    std::vector<ModelEntry> expected;
    FUZZ_CHECK(read == model(text, expected));
    if (!read)
        FUZZ_CHECK(!error.empty() && entries.empty());
    if (read) {
        FUZZ_CHECK(entries.size() == expected.size());
        for (size_t i = 0; i < entries.size(); ++i)
            FUZZ_CHECK(entries[i].name == expected[i].name && entries[i].size == expected[i].size &&
                       pkg::hex(entries[i].sha256.data(), entries[i].sha256.size()) == expected[i].digest);
        FUZZ_CHECK(pkg::format_manifest(entries) == text);
    }

    pkg::Signature sig;
    if (pkg::parse_signature(text, sig, error)) {
        const std::string written = pkg::format_signature(sig);
        FUZZ_CHECK(written == text || written == text + "\n");
    }
    pkg::PublicKey key;
    if (pkg::parse_public_key(text, key, error)) {
        const std::string written = pkg::format_public_key(key);
        FUZZ_CHECK(written == text || written == text + "\n");
    }
    pkg::Seed seed;
    pkg::parse_private_key(text, seed, error);
    return 0;
}
